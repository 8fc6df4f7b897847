#include "graphics/GraphicsWidget.h"
#include "GuiThread.h"

GraphicsWidget::GraphicsWidget(QGraphicsItem* parent) : QGraphicsWidget(parent) {
    TC_ASSERT_GUI_THREAD();
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

void GraphicsWidget::mousePressEvent(QGraphicsSceneMouseEvent*) {
    TC_ASSERT_GUI_THREAD();
    // The scene accepted the event before delivering it; leaving it so is the point.
}
