/*
 * Builds and paints the parts that several pages share, and runs their scrolling row list. It
 * keeps no state: the list, layout, scroll position and limit live in the calling page and are
 * passed in. A page calls addRowContainer() once, then resetRows(), then appendRow() for each row;
 * scrollRows() works on the values these leave behind.
 */
#include "panels/PanelLook.h"

#include "graphics/GraphicsButton.h"
#include "graphics/GraphicsTheme.h"
#include "graphics/RoundedRectButton.h"

#include <QBrush>
#include <QGraphicsLinearLayout>
#include <QGraphicsRectItem>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace panel_look {

QGraphicsSimpleTextItem* addTitle(QGraphicsItem* parent, const QString& text, QPointF pos) {
    auto* title = new QGraphicsSimpleTextItem(text, parent);
    title->setBrush(graphicsTheme().primaryColor);
    title->setFont(buttonFont("Microsoft YaHei", 12, 63));
    title->setPos(pos);
    return title;
}

void addTitleLine(QGraphicsItem* parent) {
    auto* line = new QGraphicsLineItem(0, 57, 322, 57, parent);
    line->setPen(QPen(QColor(79, 210, 194), 1));
}

QGraphicsRectItem* addFrame(QGraphicsItem* parent, QSizeF size) {
    auto* frame = new QGraphicsRectItem(QRectF(QPointF(0, 0), size), parent);
    frame->setPen(graphicsTheme().linePen);
    frame->setBrush(Qt::white);
    frame->setZValue(-1);
    return frame;
}

RoundedRectButton* addActionButton(QGraphicsItem* parent, const QString& text, QPointF pos, qreal minWidth) {
    // As wide as its text needs (a translation may be longer), about the same centre.
    const qreal needed = RoundedRectButton::textWidth(text) + 2 * RoundedRectButton::kTextMargin;
    // Rounded up to whole pixels so that the text is not elided for a fraction. With a minimum of
    // 80, a text 83.5 wide needs 95.5, so the button becomes 96 wide and moves (96 - 80) / 2 = 8
    // pixels left.
    const qreal width = std::max(minWidth, std::ceil(needed));
    auto* button = new RoundedRectButton(QSizeF(width, 26), parent);
    pos.rx() -= (width - minWidth) / 2;
    button->text = text;
    // Checked is the state that fills the shape; without the fill the white text would be lost on
    // a white frame.
    button->checked = true;
    button->pen = QPen(Qt::white);
    button->brush = QBrush(graphicsTheme().primaryColor);
    button->setPos(pos);
    button->update(QRectF());
    return button;
}

void paintWhite(QGraphicsWidget* page) {
    QPalette palette = page->palette();
    palette.setBrush(QPalette::All, QPalette::Window, QBrush(Qt::white));
    page->setPalette(palette);
    // Without this the widget would not paint its palette's window brush at all.
    page->setAutoFillBackground(true);
}

QFont rowFont() {
    QFont font;
    font.setPointSize(11);
    font.setWeight(63);
    return font;
}

void paintRowText(QPainter* painter, const QString& text, qreal width) {
    painter->setPen(QColor(102, 102, 102));
    painter->setFont(rowFont());
    const QString shown = QFontMetricsF(rowFont()).elidedText(text, Qt::ElideRight, width);
    // The height of 49 stops short of the separator that shapeRow() draws at y 49.
    painter->drawText(QRectF(25, 0, width, 49), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

bool rowTextCut(const QString& text, qreal width) {
    return QFontMetricsF(rowFont()).elidedText(text, Qt::ElideRight, width) != text;
}

void shapeRow(QGraphicsWidget* row) {
    // The three equal heights keep the layout from choosing another one, so a row takes up just
    // what appendRow() adds to the limit.
    row->setMinimumHeight(kRowHeight);
    row->setPreferredHeight(kRowHeight);
    row->setMaximumHeight(kRowHeight);
    auto* line = new QGraphicsLineItem(0, 49, 322, 49, row);
    line->setPen(QPen(QColor(212, 212, 212), 1));
}

QGraphicsWidget* addRowContainer(QGraphicsWidget* page) {
    auto* container = new QGraphicsWidget(page);
    container->setPos(0, 60);
    container->resize(322, 500);
    // The list is taller than this window and moves under it; clipping keeps scrolled rows off the
    // title.
    container->setFlag(QGraphicsItem::ItemClipsChildrenToShape);
    return container;
}

void resetRows(QGraphicsWidget* container, QGraphicsWidget*& list, QGraphicsLinearLayout*& layout,
               int& scroll, int& scrollLimit) {
    // `list` must be null or a live list on entry, so a page initialises it to null before the
    // first call. The old layout and rows belong to the old list and go with it.
    if (list) {
        list->hide();
        list->deleteLater();
    }
    list = new QGraphicsWidget(container);
    list->setPos(0, 0);
    list->resize(322, 1000);
    layout = new QGraphicsLinearLayout(Qt::Vertical, list);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll = 0;
    // Each row adds 50, so eight rows give -40 and nothing scrolls; the ninth gives 10 and allows
    // the first step.
    scrollLimit = -440;
}

void appendRow(QGraphicsLinearLayout* layout, QGraphicsWidget* row, int& scrollLimit) {
    layout->addItem(row);
    layout->activate();
    scrollLimit += kRowHeight;
}

void scrollRows(QGraphicsWidget* list, int delta, int& scroll, int scrollLimit) {
    const int step = delta >> 2;  // arithmetic: -120 gives -30
    // The room is checked before the move, so the last step may pass the limit. Twelve rows give a
    // limit of 160: turns of -120 take `scroll` from 0 in steps of 30 to 180, where it stops.
    if ((delta > 0 && scroll > 0) || (delta < 0 && scroll < scrollLimit)) {
        list->moveBy(0, step);
        scroll -= step;
    }
}

}  // namespace panel_look
