/*
 * Loads the menu picture as a child item and takes the button's fixed size from it.
 */
#include "graphics/MenuButton.h"

#include <QGraphicsPixmapItem>

MenuButton::MenuButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    auto* picture = new QGraphicsPixmapItem(QPixmap(QStringLiteral(":/windows/menu.png")), this);
    setFixedSize(picture->pixmap().size());
}
