// A one-field text editor on the scene: selectable and editable text that sends
// returnPressed() for Return and Enter instead of starting a new line. Owned by
// its dialog; GUI thread only.
#pragma once

#include <QGraphicsTextItem>

class GraphicsLineEditItem : public QGraphicsTextItem {
    Q_OBJECT
public:
    explicit GraphicsLineEditItem(QGraphicsItem* parent = nullptr);

    // Painted without the dashed outline text items draw while focused: the
    // field has a frame of its own.
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

signals:
    void returnPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
