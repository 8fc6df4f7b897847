/*
 * Paints one remembered box's name and reports a click by the index given at construction, on
 * release rather than on press.
 */
#include "panels/HistoryLabel.h"

#include "panels/PanelLook.h"

#include <QGraphicsSceneMouseEvent>

HistoryLabel::HistoryLabel(int index, const QString& text, QGraphicsItem* parent)
    : QGraphicsWidget(parent), m_index(index), m_text(text) {
    panel_look::shapeRow(this);
}

void HistoryLabel::mousePressEvent(QGraphicsSceneMouseEvent*) {
    // Accepted: this row grabs the mouse and gets the release.
}

void HistoryLabel::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    // The grab delivers the release even when the pointer has left the row; letting go outside
    // cancels the click.
    if (shape().contains(event->pos())) emit clicked(m_index);
}

void HistoryLabel::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    panel_look::paintRowText(painter, m_text);
}
