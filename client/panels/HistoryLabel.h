// One row of the history page: a remembered box's name. Owned by the page's row
// list; GUI thread only. Any click on the row reports its index.
#pragma once

#include <QGraphicsWidget>
#include <QString>

class HistoryLabel : public QGraphicsWidget {
    Q_OBJECT
public:
    HistoryLabel(int index, const QString& text, QGraphicsItem* parent = nullptr);

    int index() const { return m_index; }
    QString text() const { return m_text; }

signals:
    void clicked(int index);

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    int m_index;
    QString m_text;
};
