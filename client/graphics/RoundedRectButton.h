#pragma once
// A pill-shaped button of any size with a text given by its owner. Checked, its shape
// is filled with `brush` and the text drawn with `pen`; unchecked, only the text is
// drawn, in white. The owner writes text, pen and brush, then calls update(). A
// text wider than the button is cut with an ellipsis inside it (textCut()).

#include <QBrush>
#include <QPainterPath>
#include <QPen>

#include "graphics/GraphicsButton.h"

class RoundedRectButton : public GraphicsButton {
public:
    explicit RoundedRectButton(const QSizeF& size, QGraphicsItem* parent = nullptr);

    QPainterPath shape() const override;
    // Whether `text` is cut to fit.
    bool textCut() const;
    // How wide `text` is in the buttons' font, and the room kept clear of the
    // rounded ends on either side.
    static qreal textWidth(const QString& text);
    static constexpr qreal kTextMargin = 6;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

    QString text;
    QPen pen;
    QBrush brush;

private:
    static QFont font();
    QRectF textRect() const;

    QPainterPath m_shape;
};
