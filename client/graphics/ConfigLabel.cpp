#include "graphics/ConfigLabel.h"

#include <QFontMetricsF>
#include <QPainter>

#include "graphics/GraphicsTheme.h"

namespace {
QFont labelFont() { return buttonFont("Microsoft YaHei", 10, 63); }
}  // namespace

ConfigLabel::ConfigLabel(const QString& text, QGraphicsItem* parent)
    : GraphicsButton(parent), m_text(text) {
    setMinimumHeight(34);
    setPreferredHeight(34);
    setMaximumHeight(34);
    // Without a layout the row is as wide as its circle and text.
    setPreferredWidth(36 + QFontMetricsF(labelFont()).horizontalAdvance(m_text));
    resize(preferredSize());
}

void ConfigLabel::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    const GraphicsTheme& theme = graphicsTheme();
    painter->setPen(theme.textGrey);
    if (checked) {
        painter->drawPixmap(5, 5, theme.checkPicture);
    } else {
        // A 1-pixel outline centred on pixel centres covers the pixels 5 to 28.
        painter->drawEllipse(QRectF(5.5, 5.5, 23, 23));
    }
    painter->setFont(labelFont());
    painter->drawText(QPointF(36, 21), m_text);
}
