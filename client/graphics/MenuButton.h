#pragma once
// The menu button of the server panel: the menu picture as a child item, the size of
// the picture (20 x 15); it paints nothing itself.

#include "graphics/GraphicsButton.h"

class MenuButton : public GraphicsButton {
public:
    explicit MenuButton(QGraphicsItem* parent = nullptr);
};
