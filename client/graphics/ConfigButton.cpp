/*
 * Draws the settings button from the theme's picture and a right-aligned text in one fixed
 * rectangle; the two share its 70 pixels, so a longer translation would run into the picture.
 */
#include "graphics/ConfigButton.h"
#include "GuiThread.h"

#include <QPainter>

#include "graphics/GraphicsTheme.h"

ConfigButton::ConfigButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(70, 36));
}

void ConfigButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    painter->drawPixmap(0, 0, graphicsTheme().configPicture);
    painter->setPen(QColor(152, 146, 254));
    painter->setFont(buttonFont("Microsoft YaHei", 10, 63));
    painter->drawText(rect(), Qt::AlignRight | Qt::AlignVCenter, GraphicsButton::tr("设置"));
}
