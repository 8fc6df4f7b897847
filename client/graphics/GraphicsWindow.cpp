#include "graphics/GraphicsWindow.h"

#include <QMouseEvent>

GraphicsWindow::GraphicsWindow(QGraphicsScene* scene, QWidget* parent)
    : QGraphicsView(scene, parent) {
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setFrameShape(QFrame::NoFrame);
}

GraphicsWindow::~GraphicsWindow() { delete scene(); }

void GraphicsWindow::mousePressEvent(QMouseEvent* event) {
    // The view accepts a press only when an item of the scene kept it.
    QGraphicsView::mousePressEvent(event);
    m_dragging = !event->isAccepted();
    if (m_dragging) {
        m_lastX = event->globalX();
        m_lastY = event->globalY();
    }
}

void GraphicsWindow::mouseReleaseEvent(QMouseEvent* event) {
    QGraphicsView::mouseReleaseEvent(event);
    m_dragging = false;
}

void GraphicsWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) return;
    QWidget* window = parentWidget() ? parentWidget() : this;
    window->move(window->pos() + QPoint(event->globalX() - m_lastX, event->globalY() - m_lastY));
    m_lastX = event->globalX();
    m_lastY = event->globalY();
}
