#pragma once
// The big round button: a light ring inviting to start mirroring when unchecked, a
// filled teal disc announcing that mirroring runs when checked. 244 x 244.

#include <QPainterPath>

#include "graphics/GraphicsButton.h"

class MainButton : public GraphicsButton {
public:
    explicit MainButton(QGraphicsItem* parent = nullptr);

    // Set by the owner (then update()) while a connection is being made: the
    // light ring with "正在连接…" in place of the invitation.
    bool connecting = false;

    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

private:
    QPainterPath m_shape;
};
