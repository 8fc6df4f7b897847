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
    // Set by the owner (then update()) while mirroring and a lost call is
    // being got back: the disc says "正在重新连接…" in place of "正在投屏".
    bool reconnecting = false;

    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

private:
    QPainterPath m_shape;
};
