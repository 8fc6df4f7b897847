#pragma once
// The minimise button: one teal bar. 21 x 21.

#include "graphics/GraphicsButton.h"

class MinimizeButton : public GraphicsButton {
public:
    explicit MinimizeButton(QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
};
