#pragma once
// The round full-screen switch shown while mirroring: white with orange text when the
// box shows the stream in a window, orange with white text when it shows it full
// screen. 75 x 75.

#include <QPainterPath>

#include "graphics/GraphicsButton.h"

class FullscreenButton : public GraphicsButton {
public:
    explicit FullscreenButton(QGraphicsItem* parent = nullptr);

    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

private:
    QPainterPath m_shape;
};
