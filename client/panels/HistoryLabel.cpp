#include "panels/HistoryLabel.h"
#include "GuiThread.h"

#include "panels/PanelLook.h"

#include <QGraphicsSceneMouseEvent>

namespace {
constexpr qreal kTextWidth = 280;
}  // namespace

HistoryLabel::HistoryLabel(int index, const QString& text, QGraphicsItem* parent)
    : QGraphicsWidget(parent), m_index(index), m_text(text) {
    TC_ASSERT_GUI_THREAD();
    panel_look::shapeRow(this);
    // No info picture on these rows: the text may run to the right margin.
    if (panel_look::rowTextCut(text, kTextWidth)) setToolTip(text);
}

void HistoryLabel::mousePressEvent(QGraphicsSceneMouseEvent*) {
    TC_ASSERT_GUI_THREAD();
    // Accepted: this row grabs the mouse and gets the release.
}

void HistoryLabel::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    if (shape().contains(event->pos())) emit clicked(m_index);
}

void HistoryLabel::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    panel_look::paintRowText(painter, m_text, kTextWidth);
}
