/*
 * Takes the button's fixed size from the loaded picture; a picture that fails to load leaves it
 * empty.
 */
#include "graphics/MenuButton.h"
#include "GuiThread.h"

#include <QGraphicsPixmapItem>

MenuButton::MenuButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    auto* picture = new QGraphicsPixmapItem(QPixmap(QStringLiteral(":/windows/menu.png")), this);
    setFixedSize(picture->pixmap().size());
}
