/*
 * Turns mouse releases and keys into one clicked signal that carries the current `checked` value,
 * which neither handler changes.
 */
#include "graphics/GraphicsButton.h"
#include "GuiThread.h"

#include <QKeyEvent>

#include <QFont>
#include <QGraphicsSceneMouseEvent>

GraphicsButton::GraphicsButton(QGraphicsItem* parent) : GraphicsWidget(parent) {
    TC_ASSERT_GUI_THREAD();
}

// Qt sends the release to the item that took the press, even when the pointer has left it, so
// dragging off the button cancels the click.
void GraphicsButton::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    if (shape().contains(event->pos())) emit clicked(checked);
}

void GraphicsButton::setFixedSize(const QSizeF& size) {
    TC_ASSERT_GUI_THREAD();
    // The limits come before resize(), which is held within them; old limits could otherwise cut
    // the new size.
    setMinimumSize(size);
    setPreferredSize(size);
    setMaximumSize(size);
    resize(size);
}

QFont buttonFont(const char* family, int pointSize, int weight) {
    QFont font(QString::fromLatin1(family));
    font.setPointSize(pointSize);
    font.setWeight(weight);
    return font;
}

void GraphicsButton::keyPressEvent(QKeyEvent* event) {
    TC_ASSERT_GUI_THREAD();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        event->accept();
        emit clicked(checked);
        return;
    default: GraphicsWidget::keyPressEvent(event);
    }
}
