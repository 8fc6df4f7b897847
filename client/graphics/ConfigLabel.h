#pragma once
// One row of a settings list: a grey circle, or the check picture when checked, and
// its owner's text, with a smaller line under it that says what the choice does
// when there is one. 34 high (52 with that line); its width comes from the
// list's layout.

#include "graphics/GraphicsButton.h"

class ConfigLabel : public GraphicsButton {
public:
    explicit ConfigLabel(const QString& text, const QString& detail = QString(), QGraphicsItem* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option,
               QWidget* widget = nullptr) override;

    QString text() const { return m_text; }
    QString detail() const { return m_detail; }

private:
    QString m_text;
    QString m_detail;
};
