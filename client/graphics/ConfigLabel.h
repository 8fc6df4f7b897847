#pragma once
// One row of a settings list: a grey circle, or the check picture when checked, and
// its owner's text. 34 high; its width comes from the list's layout.

#include "graphics/GraphicsButton.h"

class ConfigLabel : public GraphicsButton {
public:
    explicit ConfigLabel(const QString& text, QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

    QString text() const { return m_text; }

private:
    QString m_text;
};
