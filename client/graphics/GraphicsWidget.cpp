#include "graphics/GraphicsWidget.h"

GraphicsWidget::GraphicsWidget(QGraphicsItem* parent) : QGraphicsWidget(parent) {
    setCacheMode(QGraphicsItem::DeviceCoordinateCache);
}

void GraphicsWidget::mousePressEvent(QGraphicsSceneMouseEvent*) {
    // The scene accepted the event before delivering it; leaving it so is the point.
}
