/*
 * Builds the dialog once with three empty value texts; each setInfo call then refills them for
 * another box. Both the shown texts and m_values come from the same strings, but only the shown
 * ones pass through setValue, so values() still gives the full texts when the dialog cuts them.
 */
#include "panels/ServerInfoWindow.h"
#include "GuiThread.h"

#include "graphics/ConfigCloseButton.h"
#include "graphics/GraphicsTheme.h"
#include "panels/PanelLook.h"
#include "graphics/RoundedRectButton.h"

#include <QFontMetricsF>
#include <QGraphicsSimpleTextItem>

namespace {

// Values start at x 80; what does not fit before the frame's right edge is elided.
constexpr qreal kValueWidth = 190;

QGraphicsSimpleTextItem* addText(QGraphicsItem* parent, const QString& text, QPointF pos) {
    auto* item = new QGraphicsSimpleTextItem(text, parent);
    item->setFont(buttonFont("Microsoft YaHei", 11, QFont::Normal));
    item->setPos(pos);
    return item;
}

void setValue(QGraphicsSimpleTextItem* item, const QString& text) {
    // elidedText returns the text unchanged when it fits in 190, and the comparison below relies
    // on that to tell whether anything was cut.
    const QString shown = QFontMetricsF(item->font()).elidedText(text, Qt::ElideRight, kValueWidth);
    item->setText(shown);
    // The empty tooltip matters too: it clears one left by an earlier box with a longer value.
    item->setToolTip(shown == text ? QString() : text);
}

}  // namespace

ServerInfoWindow::ServerInfoWindow(bool withDelete, QGraphicsItem* parent)
    : GraphicsWidget(parent) {
    TC_ASSERT_GUI_THREAD();
    // The extra 35 of height makes room for the delete button, which starts at y 125 and would
    // otherwise run into the bottom edge at 130.
    const QSizeF size(280, withDelete ? 165 : 130);
    resize(size);
    panel_look::addFrame(this, size);
    panel_look::addTitle(this, tr("主机详细信息"), QPointF(15, 15));
    auto* cross = new ConfigCloseButton(graphicsTheme().primaryColor, this);
    cross->setPos(245, 15);
    connect(cross, &GraphicsButton::clicked, this, &ServerInfoWindow::close);

    addText(this, tr("主机名:"), QPointF(20, 45));
    addText(this, tr("IP地址:"), QPointF(20, 70));
    addText(this, tr("序列号:"), QPointF(20, 95));
    m_name = addText(this, QString(), QPointF(80, 45));
    m_ipv4 = addText(this, QString(), QPointF(80, 70));
    m_serial = addText(this, QString(), QPointF(80, 95));

    if (withDelete) {
        auto* remove = panel_look::addActionButton(this, tr("删除主机"), QPointF(100, 125));
        connect(remove, &GraphicsButton::clicked, this, &ServerInfoWindow::accept);
    }
}

void ServerInfoWindow::setInfo(const ServerList::ServerInfo& info) {
    TC_ASSERT_GUI_THREAD();
    // A box that answered from several addresses (two networks, localhost) is
    // one row; its addresses are told here.
    const QString addresses = info.addresses.size() > 1 ? info.addresses.join(QStringLiteral(", ")) : info.ipv4;
    m_values = QStringList{info.name, addresses, info.serial};
    setValue(m_name, info.name);
    setValue(m_ipv4, addresses);
    setValue(m_serial, info.serial);
}
