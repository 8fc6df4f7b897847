#include "graphics/ConfigCloseButton.h"
#include "GuiThread.h"

#include <QPainter>

// Paints a fixed-size cross as two diagonals. They run from 3 to 17, and the round caps of the
// 2-wide pen add 1 at each end, which stays within the 21 pixels.
ConfigCloseButton::ConfigCloseButton(const QColor& colour, QGraphicsItem* parent)
    : GraphicsButton(parent), m_colour(colour) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(21, 21));
}

void ConfigCloseButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    painter->setPen(QPen(m_colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    painter->drawLine(QPointF(3, 3), QPointF(17, 17));
    painter->drawLine(QPointF(3, 17), QPointF(17, 3));
}
