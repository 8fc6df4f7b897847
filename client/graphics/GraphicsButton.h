#pragma once
// A painted button with one state flag. The owner writes `checked` and calls update();
// the button never changes it itself. A click is a press on the button followed by a
// release inside its shape(); it reports the state the button showed. Owned by its
// parent item; GUI thread only.

#include "graphics/GraphicsWidget.h"

class GraphicsButton : public GraphicsWidget {
    Q_OBJECT
public:
    explicit GraphicsButton(QGraphicsItem* parent = nullptr);

    bool checked = false;

signals:
    void clicked(bool checked = false);

protected:
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    // A button its owner made focusable is clicked with Return, Enter or Space
    // while it has the focus.
    void keyPressEvent(QKeyEvent* event) override;
    // Fixes minimum, preferred and maximum size and resizes to it.
    void setFixedSize(const QSizeF& size);
};

// Fonts of the items: the family with its default size and weight, then the point
// size and weight set.
QFont buttonFont(const char* family, int pointSize, int weight);
