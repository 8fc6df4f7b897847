/*
 * Lays out and paints one settings row whose height is fixed at construction by whether it has a
 * detail line, while its width is left for a layout to stretch.
 */
#include "graphics/ConfigLabel.h"
#include "GuiThread.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

#include "graphics/GraphicsTheme.h"

namespace {
// Measuring and painting both take their fonts from these two helpers; with different fonts the
// preferred width would no longer fit the drawn texts.
QFont labelFont() { return buttonFont("Microsoft YaHei", 10, 63); }
QFont detailFont() { return buttonFont("Microsoft YaHei", 9, QFont::Normal); }
}  // namespace

ConfigLabel::ConfigLabel(const QString& text, const QString& detail, QGraphicsItem* parent)
    : GraphicsButton(parent), m_text(text), m_detail(detail) {
    TC_ASSERT_GUI_THREAD();
    // The second text line has its baseline at 41, which a 34-high row would not hold.
    const qreal height = m_detail.isEmpty() ? 34 : 52;
    setMinimumHeight(height);
    setPreferredHeight(height);
    setMaximumHeight(height);
    // Without a layout the row is as wide as its circle and texts.
    setPreferredWidth(36 + std::max(QFontMetricsF(labelFont()).horizontalAdvance(m_text),
                                    QFontMetricsF(detailFont()).horizontalAdvance(m_detail)));
    resize(preferredSize());
}

void ConfigLabel::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) {
    TC_ASSERT_GUI_THREAD();
    const GraphicsTheme& theme = graphicsTheme();
    painter->setPen(theme.textGrey);
    if (checked) {
        painter->drawPixmap(5, 5, theme.checkPicture);
    } else {
        // A 1-pixel outline centred on pixel centres covers the pixels 5 to 28.
        painter->drawEllipse(QRectF(5.5, 5.5, 23, 23));
    }
    // The point given to drawText is the start of the baseline. Its x of 36 is also the 36 in the
    // preferred width.
    painter->setFont(labelFont());
    painter->drawText(QPointF(36, 21), m_text);
    if (m_detail.isEmpty()) return;
    painter->setFont(detailFont());
    painter->setPen(QColor(128, 128, 128));
    painter->drawText(QPointF(36, 41), m_detail);
}
