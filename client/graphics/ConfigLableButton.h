#pragma once
// A tab of the settings window: its owner's text in grey, on a teal band when it is
// the current tab. 230 x 53.

#include "graphics/GraphicsButton.h"

class ConfigLableButton : public GraphicsButton {
public:
    explicit ConfigLableButton(const QString& text, QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

    QString text() const { return m_text; }

private:
    QString m_text;
};
