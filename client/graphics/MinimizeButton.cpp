/*
 * Draws a horizontal bar across a small fixed-size button, in the theme's colour as it stands at
 * each paint.
 */
#include "graphics/MinimizeButton.h"
#include "GuiThread.h"

#include <QPainter>

#include "graphics/GraphicsTheme.h"

MinimizeButton::MinimizeButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(21, 21));
}

void MinimizeButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    painter->setPen(
        QPen(graphicsTheme().primaryColor, 2, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    // The round caps add half the pen width at either end, so the bar spans x 1 to 20 of 21.
    painter->drawLine(QPointF(2, 11), QPointF(19, 11));
}
