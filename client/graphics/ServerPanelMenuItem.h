#pragma once
// One row of the server panel's menu: its owner's text centred in teal, as a child
// text item. 134 x 42; it paints nothing itself.

#include "graphics/GraphicsButton.h"

class ServerPanelMenuItem : public GraphicsButton {
public:
    explicit ServerPanelMenuItem(const QString& text, QGraphicsItem* parent = nullptr);
};
