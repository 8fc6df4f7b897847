/*
 * Builds a small fixed-size button around a picture that, as a child item, is deleted with it.
 */
#include "graphics/ReturnButton.h"
#include "GuiThread.h"

#include <QGraphicsPixmapItem>

ReturnButton::ReturnButton(QGraphicsItem* parent) : GraphicsButton(parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(QSizeF(21, 21));
    auto* picture = new QGraphicsPixmapItem(QPixmap(QStringLiteral(":/windows/return.png")), this);
    picture->setPos(1, 2);
}
