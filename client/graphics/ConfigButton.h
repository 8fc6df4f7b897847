#pragma once
// The settings button of the main window: a gear with the text "设置" beside it. 70 x 36.

#include "graphics/GraphicsButton.h"

class ConfigButton : public GraphicsButton {
public:
    explicit ConfigButton(QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
};
