/*
 * Draws an optional rounded fill and a centred, elided text. paint() and textCut() measure with
 * the same font() and textRect(), so textCut() reports exactly what the painting shows; a change
 * to one must reach the other.
 */
#include "graphics/RoundedRectButton.h"
#include "GuiThread.h"

#include <QFontMetricsF>
#include <QPainter>


#include "graphics/GraphicsTheme.h"

// The pen is copied from the theme here, so a theme must be published before a button is made.
RoundedRectButton::RoundedRectButton(const QSizeF& size, QGraphicsItem* parent)
    : GraphicsButton(parent), pen(graphicsTheme().linePen), brush(Qt::white, Qt::SolidPattern) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(size);
    m_shape.addRoundedRect(rect(), 5, 5, Qt::AbsoluteSize);
}

QPainterPath RoundedRectButton::shape() const {
    TC_ASSERT_GUI_THREAD();
    return m_shape;
}

void RoundedRectButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    if (checked) {
        painter->fillPath(m_shape, brush);
        painter->setPen(pen);
    } else {
        painter->setPen(Qt::white);
    }
    painter->setFont(font());
    painter->drawText(textRect(), Qt::AlignCenter,
                      QFontMetricsF(font()).elidedText(text, Qt::ElideRight, textRect().width()));
}

QFont RoundedRectButton::font() { return buttonFont("Microsoft YaHei", 13, 63); }

QRectF RoundedRectButton::textRect() const {
    TC_ASSERT_GUI_THREAD();
    // Clear of the rounded ends.
    return rect().adjusted(kTextMargin, 0, -kTextMargin, 0);
}

// Static, so that a caller can measure a text before choosing the button's size.
qreal RoundedRectButton::textWidth(const QString& text) { return QFontMetricsF(font()).horizontalAdvance(text); }

bool RoundedRectButton::textCut() const {
    TC_ASSERT_GUI_THREAD();
    // A text that fits comes back from elidedText() unchanged. A button 80 wide leaves 80 - 2 * 6
    // = 68 pixels for it.
    return QFontMetricsF(font()).elidedText(text, Qt::ElideRight, textRect().width()) != text;
}
