// The look the server panel's pages and dialogs share: fonts, titles, frames,
// row painting and the scrolling row list. Helpers only; every item they make is
// owned by the parent passed in. GUI thread only.
#pragma once

#include <QFont>
#include <QPointF>
#include <QSizeF>
#include <QString>

class QGraphicsItem;
class QGraphicsLinearLayout;
class QGraphicsRectItem;
class QGraphicsSimpleTextItem;
class QGraphicsWidget;
class QPainter;
class RoundedRectButton;

namespace panel_look {

// Height of one row; each row added raises a page's scroll limit by this much.
constexpr int kRowHeight = 50;

// A page or dialog title: simple text in the theme's primary colour, YaHei 12, 63.
QGraphicsSimpleTextItem* addTitle(QGraphicsItem* parent, const QString& text, QPointF pos);

// The teal line under a page title, (0, 57) to (322, 57).
void addTitleLine(QGraphicsItem* parent);

// A dialog's frame: the rectangle (0, 0, size) with the theme's line pen and a
// white fill, below every other child.
QGraphicsRectItem* addFrame(QGraphicsItem* parent, QSizeF size);

// The dialogs' action button: `minWidth` x 26 at `pos`, wider about the same
// centre when its text needs it, white text on the primary colour.
RoundedRectButton* addActionButton(QGraphicsItem* parent, const QString& text, QPointF pos, qreal minWidth = 80);

// Gives a page the solid white background of its palette's window brush.
void paintWhite(QGraphicsWidget* page);

// The rows' font: the default family, 11, weight 63.
QFont rowFont();

// How wide a row's text may be: up to the info picture at x 280.
constexpr qreal kRowTextWidth = 245;
// Row text of the found and remembered boxes: grey, default family 11 weight 63,
// left-aligned and vertically centred right of the 25-pixel indent, cut with an
// ellipsis at `width` pixels.
void paintRowText(QPainter* painter, const QString& text, qreal width = kRowTextWidth);
// Whether `text` is cut in a row `width` pixels wide (its tooltip then holds it).
bool rowTextCut(const QString& text, qreal width = kRowTextWidth);

// Makes `row` one row high (minimum, preferred and maximum) and draws the light
// grey line at its bottom edge.
void shapeRow(QGraphicsWidget* row);

// The 322 x 500 clipping window at (0, 60) through which the rows are seen.
QGraphicsWidget* addRowContainer(QGraphicsWidget* page);

// Drops the old row list with its rows and starts an empty one in `container`
// (322 x 1000 at its origin, vertical layout without spacing or margins),
// scrolled to the top: scroll 0, scrollLimit -440. The old list is hidden at once
// and deleted when control returns to the event loop, so a row may end up
// clearing its own list from a click.
void resetRows(QGraphicsWidget* container, QGraphicsWidget*& list, QGraphicsLinearLayout*& layout,
               int& scroll, int& scrollLimit);

// Appends `row` to the list and raises the limit by one row. The layout is
// settled at once, so the row stands in its place (and takes clicks) as soon as
// it has been added, not only after the next pass of the event loop.
void appendRow(QGraphicsLinearLayout* layout, QGraphicsWidget* row, int& scrollLimit);

// One wheel turn of `delta` (eighths of a degree): moves `list` by delta / 4
// while there is room (up while scroll > 0, down while scroll < scrollLimit).
void scrollRows(QGraphicsWidget* list, int delta, int& scroll, int scrollLimit);

}  // namespace panel_look
