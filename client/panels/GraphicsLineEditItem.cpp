#include "panels/GraphicsLineEditItem.h"

#include <QKeyEvent>
#include <QStyle>
#include <QStyleOptionGraphicsItem>

GraphicsLineEditItem::GraphicsLineEditItem(QGraphicsItem* parent) : QGraphicsTextItem(parent) {
    setTextInteractionFlags(Qt::TextEditorInteraction);
}

void GraphicsLineEditItem::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit returnPressed();
        return;
    }
    QGraphicsTextItem::keyPressEvent(event);
}

void GraphicsLineEditItem::paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
                                 QWidget* widget) {
    QStyleOptionGraphicsItem plain(*option);
    plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
    QGraphicsTextItem::paint(painter, &plain, widget);
}
