#include "graphics/GraphicsWindow.h"
#include "GuiThread.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWindow>

namespace {

// Wayland clients cannot place their windows (the compositor ignores a move); the
// compositor moves them itself when asked during the press.
bool platformPlacesWindows() {
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace

GraphicsWindow::GraphicsWindow(QGraphicsScene* scene, QWidget* parent)
    : QGraphicsView(scene, parent) {
    TC_ASSERT_GUI_THREAD();
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setFrameShape(QFrame::NoFrame);
}

GraphicsWindow::~GraphicsWindow() {
    TC_ASSERT_GUI_THREAD();
    delete scene();
}

void GraphicsWindow::mousePressEvent(QMouseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    // The view accepts a press only when an item of the scene kept it.
    QGraphicsView::mousePressEvent(event);
    m_dragging = !event->isAccepted();
    if (!m_dragging) return;
    if (!platformPlacesWindows()) {
        // The compositor takes the pointer until the button is released.
        m_dragging = false;
        QWindow* handle = window()->windowHandle();
        if (handle && event->button() == Qt::LeftButton) handle->startSystemMove();
        return;
    }
    m_lastX = event->globalX();
    m_lastY = event->globalY();
}

void GraphicsWindow::mouseReleaseEvent(QMouseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    QGraphicsView::mouseReleaseEvent(event);
    m_dragging = false;
}

void GraphicsWindow::mouseMoveEvent(QMouseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    if (!m_dragging) return;
    QWidget* window = parentWidget() ? parentWidget() : this;
    window->move(window->pos() + QPoint(event->globalX() - m_lastX, event->globalY() - m_lastY));
    m_lastX = event->globalX();
    m_lastY = event->globalY();
}
