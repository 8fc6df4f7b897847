/*
 * Builds a fixed-size row and centres its label once, at construction.
 */
#include "graphics/ServerPanelMenuItem.h"
#include "GuiThread.h"

#include <QGraphicsSimpleTextItem>

#include "graphics/GraphicsTheme.h"

ServerPanelMenuItem::ServerPanelMenuItem(const QString& text, QGraphicsItem* parent)
    : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(134, 42));
    auto* label = new QGraphicsSimpleTextItem(text, this);
    label->setFont(buttonFont("Microsoft YaHei", 11, QFont::Medium));
    label->setBrush(graphicsTheme().primaryColor);
    // Measured after the font is set, since the bounds depend on it: a label 60 wide lands at x
    // (134 - 60) / 2 = 37.
    const QRectF bounds = label->boundingRect();
    label->setPos((134 - bounds.width()) / 2, (42 - bounds.height()) / 2);
}
