/*
 * Paints a round two-state switch and limits its clicks to the circle through shape(), which the
 * base class tests on release.
 */
#include "graphics/FullscreenButton.h"
#include "GuiThread.h"

#include <QPainter>

FullscreenButton::FullscreenButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(75, 75));
    // Must follow setFixedSize, because rect() has its final size only then. A release at (2, 2)
    // lies in the square but outside this circle, so it is no click.
    m_shape.addEllipse(rect());
}

QPainterPath FullscreenButton::shape() const {
    TC_ASSERT_GUI_THREAD();
    return m_shape;
}

void FullscreenButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    const QColor orange(251, 176, 59);
    painter->setPen(Qt::gray);
    painter->setBrush(checked ? orange : QColor(Qt::white));
    // Half a pixel in, so that the outline stays inside the cached item rect.
    painter->drawEllipse(rect().adjusted(0.5, 0.5, -0.5, -0.5));

    painter->setPen(checked ? QColor(Qt::white) : orange);
    painter->setFont(buttonFont("Microsoft YaHei", 11, QFont::Normal));
    painter->drawText(
        rect(), Qt::AlignCenter,
        checked ? GraphicsButton::tr("退出\n全屏") : GraphicsButton::tr("开启\n全屏"));
}
