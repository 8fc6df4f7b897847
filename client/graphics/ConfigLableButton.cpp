/*
 * Paints a fixed-size tab with centred text. The band is filled before the text, which it would
 * otherwise cover; an unchecked tab paints no background, so whatever lies behind it shows
 * through.
 */
#include "graphics/ConfigLableButton.h"
#include "GuiThread.h"

#include <QPainter>

#include "graphics/GraphicsTheme.h"

ConfigLableButton::ConfigLableButton(const QString& text, QGraphicsItem* parent)
    : GraphicsButton(parent), m_text(text) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(230, 53));
}

void ConfigLableButton::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    const GraphicsTheme& theme = graphicsTheme();
    if (checked) painter->fillRect(rect(), theme.primaryColor);
    painter->setPen(theme.textGrey);
    painter->setFont(buttonFont("Microsoft YaHei", 13, 63));
    painter->drawText(rect(), Qt::AlignCenter, m_text);
}
