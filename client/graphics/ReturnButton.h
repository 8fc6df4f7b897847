#pragma once
// The back button of the history panel: the return picture as a child item at (1, 2).
// 21 x 21; it paints nothing itself.

#include "graphics/GraphicsButton.h"

class ReturnButton : public GraphicsButton {
public:
    explicit ReturnButton(QGraphicsItem* parent = nullptr);
};
