/*
 * Draws a text button whose rounded outline serves both as its fill and as its shape().
 */
#include "graphics/RoundedRectButton.h"

#include <QPainter>

#include "graphics/GraphicsTheme.h"

RoundedRectButton::RoundedRectButton(const QSizeF& size, QGraphicsItem* parent)
    : GraphicsButton(parent), pen(graphicsTheme().linePen), brush(Qt::white, Qt::SolidPattern) {
    setFixedSize(size);
    // Built once from rect(), so the size must be fixed first; the 5-unit corner radius does not
    // scale with it.
    m_shape.addRoundedRect(rect(), 5, 5, Qt::AbsoluteSize);
}

QPainterPath RoundedRectButton::shape() const { return m_shape; }

void RoundedRectButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    if (checked) {
        painter->fillPath(m_shape, brush);
        // fillPath() ignores the pen, so the pen colours the text alone.
        painter->setPen(pen);
    } else {
        painter->setPen(Qt::white);
    }
    painter->setFont(buttonFont("Microsoft YaHei", 13, 63));
    painter->drawText(rect(), Qt::AlignCenter, text);
}
