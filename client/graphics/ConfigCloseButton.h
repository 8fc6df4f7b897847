#pragma once
// A close button: a cross in the colour its owner gives. 21 x 21.

#include <QColor>

#include "graphics/GraphicsButton.h"

class ConfigCloseButton : public GraphicsButton {
public:
    explicit ConfigCloseButton(const QColor& colour, QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

private:
    QColor m_colour;
};
