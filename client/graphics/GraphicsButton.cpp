/*
 * Turns mouse releases and three keys into one clicked signal for the derived buttons, which
 * supply the painting and, where not rectangular, the shape.
 */
#include "graphics/GraphicsButton.h"

#include <QKeyEvent>

#include <QFont>
#include <QGraphicsSceneMouseEvent>

GraphicsButton::GraphicsButton(QGraphicsItem* parent) : GraphicsWidget(parent) {}

void GraphicsButton::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    // pos() is in item coordinates, as is shape(), so dragging off the button before releasing
    // cancels the click.
    if (shape().contains(event->pos())) emit clicked(checked);
}

void GraphicsButton::setFixedSize(const QSizeF& size) {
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
