#pragma once
// Base of every custom item: caches its painting in device coordinates and keeps
// every mouse press it receives, so that it becomes the mouse grabber (and gets the
// release) and a press on it never starts a window drag. Owned by its parent item or
// scene; GUI thread only.

#include <QGraphicsWidget>

class GraphicsWidget : public QGraphicsWidget {
    Q_OBJECT
public:
    explicit GraphicsWidget(QGraphicsItem* parent = nullptr);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
};
