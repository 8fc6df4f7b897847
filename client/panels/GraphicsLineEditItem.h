// A one-field text editor on the scene: selectable and editable text that sends
// returnPressed() for Return and Enter instead of starting a new line. It stays
// one line however the text arrives (typed, pasted or dropped): line breaks are
// taken out and, with a maximum length set, characters past it are cut, so the
// text never runs out of the field's frame. Owned by its dialog; GUI thread only.
#pragma once

#include <QGraphicsTextItem>

class GraphicsLineEditItem : public QGraphicsTextItem {
    Q_OBJECT
public:
    explicit GraphicsLineEditItem(QGraphicsItem* parent = nullptr);

    // Most characters the field holds; 0 (the default) for no limit.
    void setMaxLength(int length);
    int maxLength() const { return m_maxLength; }

    // Painted without the dashed outline text items draw while focused: the
    // field has a frame of its own.
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

signals:
    void returnPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void keepOneLine();

    int m_maxLength = 0;
    bool m_mending = false;
};
