/*
 * Draws a round button in layers: an outer ring, then a disc or a thinner ring inside it, then the
 * picture and text of the current state. The constructor builds the circular path once; paint()
 * starts from it and shape() returns it, so the clickable area matches the drawn circle and the
 * corners of the square take no press.
 */
#include "graphics/MainButton.h"
#include "GuiThread.h"

#include <QPainter>

#include "graphics/GraphicsTheme.h"

MainButton::MainButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    // The size comes first, because the ellipse is taken from rect().
    setFixedSize(QSizeF(244, 244));
    m_shape.addEllipse(rect());
}

QPainterPath MainButton::shape() const {
    TC_ASSERT_GUI_THREAD();
    return m_shape;
}

void MainButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    const GraphicsTheme& theme = graphicsTheme();
    const QRectF inner = rect().adjusted(6, 6, -6, -6);

    // Odd-even fill: the outer ellipse minus the inner one is a 6-pixel ring.
    QPainterPath ring = m_shape;
    ring.addEllipse(inner);
    painter->fillPath(ring, QColor(108, 235, 220));

    QPainterPath disc;
    disc.addEllipse(inner);
    // Unchecked, a second ellipse 3 pixels further in turns the disc into a ring: the outer one is
    // 232 wide (244 - 12), the inner one 226. Checked, the disc stays solid and lies behind the
    // white text.
    if (!checked) disc.addEllipse(inner.adjusted(3, 3, -3, -3));
    painter->fillPath(disc, QColor(79, 210, 194));

    // `checked` decides first: `connecting` counts only while unchecked and `reconnecting` only
    // while checked, so a flag left over from the other state changes nothing.
    if (!checked && connecting) {
        painter->setPen(QColor(79, 210, 194));
        painter->setFont(buttonFont("Microsoft YaHei", 13, 63));
        painter->drawText(rect(), Qt::AlignCenter, GraphicsButton::tr("正在连接…"));
    } else if (!checked) {
        painter->drawPixmap(56, 100, theme.blueHand);
        painter->setPen(QColor(108, 235, 220));
        painter->setFont(buttonFont("Microsoft YaHei", 11, 63));
        painter->drawText(QPointF(90, 126), GraphicsButton::tr("点击开始投屏"));
    } else if (reconnecting) {
        painter->drawPixmap(56, 134, theme.whiteHand);
        painter->setPen(Qt::white);
        painter->setFont(buttonFont("Microsoft YaHei", 13, 63));
        painter->drawText(QRectF(0, 70, rect().width(), 50), Qt::AlignCenter, GraphicsButton::tr("正在重新连接…"));
        painter->setFont(buttonFont("Microsoft YaHei", 11, 63));
        painter->drawText(QPointF(90, 160), GraphicsButton::tr("点击结束投屏"));
    } else {
        painter->drawPixmap(56, 134, theme.whiteHand);
        painter->setPen(Qt::white);
        painter->setFont(buttonFont("SimSun", 30, QFont::Normal));
        painter->drawText(QPointF(44, 112), GraphicsButton::tr("正在投屏"));
        painter->setFont(buttonFont("Microsoft YaHei", 11, 63));
        painter->drawText(QPointF(90, 160), GraphicsButton::tr("点击结束投屏"));
    }
}
