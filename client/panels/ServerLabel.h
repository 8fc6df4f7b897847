// One row of the server panel: a found box's name with the info picture at the
// right. Owned by the panel's row list; GUI thread only. A click on the info
// corner asks for the details (info), anywhere else on the row chooses the box
// (clicked).
#pragma once

#include <QGraphicsWidget>
#include <QString>

class ServerLabel : public QGraphicsWidget {
    Q_OBJECT
public:
    ServerLabel(int index, const QString& text, QGraphicsItem* parent = nullptr);

    int index() const { return m_index; }
    QString text() const { return m_text; }

signals:
    void clicked(int index);
    void info(int index);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    int m_index;
    QString m_text;
};
