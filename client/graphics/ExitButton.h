#pragma once
// The exit button of the main window: the text "退出" with the exit arrow after it.
// 70 x 26.

#include "graphics/GraphicsButton.h"

class ExitButton : public GraphicsButton {
public:
    explicit ExitButton(QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;
};
