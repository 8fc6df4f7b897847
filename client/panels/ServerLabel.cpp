/*
 * Shows one row and turns a mouse release on it into one of two signals, each carrying the index
 * given at construction. The press is taken only so that the release arrives here; the place of
 * the release alone decides the signal.
 */
#include "panels/ServerLabel.h"
#include "GuiThread.h"

#include "panels/PanelLook.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsSceneMouseEvent>
#include <QPixmap>

ServerLabel::ServerLabel(int index, const QString& text, QGraphicsItem* parent)
    : QGraphicsWidget(parent), m_index(index), m_text(text) {
    TC_ASSERT_GUI_THREAD();
    panel_look::shapeRow(this);
    if (panel_look::rowTextCut(text)) setToolTip(text);
    auto* infoPicture = new QGraphicsPixmapItem(QPixmap(":/windows/info.png"), this);
    infoPicture->setPos(280, 12);
}

void ServerLabel::mousePressEvent(QGraphicsSceneMouseEvent*) {
    TC_ASSERT_GUI_THREAD();
    // Accepted: this row grabs the mouse and gets the release.
}

void ServerLabel::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    const QPointF pos = event->pos();
    // The grab delivers the release even after the pointer has left the row, so dragging off it
    // cancels the click.
    if (!shape().contains(pos)) return;
    // Row coordinates: a release at (290, 20) asks for details, one at (100, 20) chooses the box.
    if (QRectF(280, 0, 50, 50).contains(pos))
        emit info(m_index);
    else
        emit clicked(m_index);
}

void ServerLabel::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    panel_look::paintRowText(painter, m_text);
}
