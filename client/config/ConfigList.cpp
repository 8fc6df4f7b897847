#include "config/ConfigList.h"
#include "GuiThread.h"

#include "graphics/ConfigLabel.h"

#include <QGraphicsLinearLayout>

ConfigList::ConfigList(QGraphicsItem* parent) : GraphicsWidget(parent) {
    TC_ASSERT_GUI_THREAD();
    // A floor rather than a plain resize: the layout would shrink the list to
    // its rows, and the empty part below them belongs to the list too.
    setMinimumSize(571, 527);
    resize(571, 527);
    m_layout = new QGraphicsLinearLayout(Qt::Vertical, this);
    m_layout->setContentsMargins(25, 15, 10, 10);
    m_layout->setSpacing(3);
}

void ConfigList::addItem(const QString& text, const QString& detail) {
    TC_ASSERT_GUI_THREAD();
    auto* label = new ConfigLabel(text, detail, this);
    connect(label, &GraphicsButton::clicked, this, &ConfigList::clicked);
    m_layout->addItem(label);
}

int ConfigList::count() const {
    TC_ASSERT_GUI_THREAD();
    return m_layout->count();
}

ConfigLabel* ConfigList::row(int index) const {
    TC_ASSERT_GUI_THREAD();
    if (index < 0 || index >= m_layout->count()) return nullptr;
    return static_cast<ConfigLabel*>(m_layout->itemAt(index));
}

int ConfigList::checkedIndex() const {
    TC_ASSERT_GUI_THREAD();
    for (int i = 0; i < count(); ++i)
        if (row(i)->checked) return i;
    return -1;
}

void ConfigList::setChecked(int index) {
    TC_ASSERT_GUI_THREAD();
    if (ConfigLabel* label = row(index)) {
        label->checked = true;
        label->update(QRectF());
    }
}

void ConfigList::checkOnly(int index) {
    TC_ASSERT_GUI_THREAD();
    for (int i = 0; i < count(); ++i) {
        ConfigLabel* label = row(i);
        if (label->checked != (i == index)) {
            label->checked = i == index;
            label->update(QRectF());
        }
    }
}

void ConfigList::clicked() {
    TC_ASSERT_GUI_THREAD();
    for (int i = 0; i < count(); ++i) {
        if (row(i) == sender()) {
            // The rows are settled before the choice is reported, so that a
            // receiver may put the check back where it was.
            checkOnly(i);
            emit selected(i);
            return;
        }
    }
}
