#pragma once
// The one set of colours, pen and pictures every painted item reads. The main window
// creates it before any item exists, publishes it through GraphicsTheme::s_current and
// deletes it in its destructor; items only read it. GUI thread only.

#include <QColor>
#include <QPen>
#include <QPixmap>

struct GraphicsTheme {
    GraphicsTheme();

    QColor primaryColor;
    QColor textGrey;
    QPixmap blueHand;
    QPixmap whiteHand;
    QPixmap configPicture;
    QPixmap exitPicture;
    QPixmap checkPicture;
    QPen linePen;

    // The process-wide theme; null before the main window made it and after it went.
    static GraphicsTheme* s_current;
};

// The theme every item paints with; the owner must have published one.
const GraphicsTheme& graphicsTheme();

// The pictures' font families are Windows fonts; map them to the installed CJK
// families so that the Chinese texts render with close metrics. Call once at start-up,
// before the first item is painted.
void installFontSubstitutes();
