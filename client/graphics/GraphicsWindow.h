#pragma once
// A frameless view that the user drags by any spot no item took the press on. It
// owns the scene it shows. Mouse moves reach the scene never: items get no move or
// hover events through this view. GUI thread only.

#include <QGraphicsView>

class GraphicsWindow : public QGraphicsView {
    Q_OBJECT
public:
    GraphicsWindow(QGraphicsScene* scene, QWidget* parent);
    ~GraphicsWindow() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    bool m_dragging = false;
    int m_lastX = 0;
    int m_lastY = 0;
};
