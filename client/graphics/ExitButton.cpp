/*
 * Draws the exit button as left-aligned text with the theme's picture at x 37; the text has to end
 * before that, or it overlaps the picture.
 */
#include "graphics/ExitButton.h"
#include "GuiThread.h"

#include <QPainter>

#include "graphics/GraphicsTheme.h"

ExitButton::ExitButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(70, 26));
}

void ExitButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    painter->drawPixmap(37, 0, graphicsTheme().exitPicture);
    painter->setPen(QColor(253, 177, 93));
    painter->setFont(buttonFont("Microsoft YaHei", 10, 63));
    painter->drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, GraphicsButton::tr("退出"));
}
