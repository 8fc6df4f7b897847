/*
 * Holds the shared colours, pen and pictures that the items read while painting, and maps two font
 * names to installed families. The theme must be published through s_current before an item
 * paints.
 */
#include "graphics/GraphicsTheme.h"
#include "GuiThread.h"

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

GraphicsTheme* GraphicsTheme::s_current = nullptr;

// The pictures are pixmaps, so the application object must exist first. Members are initialised in
// the order of their declaration, so primaryColor has to be declared before linePen, which uses
// it.
GraphicsTheme::GraphicsTheme()
    : primaryColor(79, 210, 194),
      textGrey(116, 116, 116),
      blueHand(QStringLiteral(":/windows/bluehand.png")),
      whiteHand(QStringLiteral(":/windows/whitehand.png")),
      configPicture(QStringLiteral(":/windows/config.png")),
      exitPicture(QStringLiteral(":/windows/exit.png")),
      checkPicture(QStringLiteral(":/windows/check.png")),
      linePen(primaryColor, 1, Qt::SolidLine) {
    TC_ASSERT_GUI_THREAD();
}

const GraphicsTheme& graphicsTheme() {
    TC_ASSERT_GUI_THREAD();
    Q_ASSERT_X(GraphicsTheme::s_current, "graphicsTheme", "no theme published");
    return *GraphicsTheme::s_current;
}

void installFontSubstitutes() {
    // Candidates in order of preference; Qt takes the first installed one.
    static const char* const sans[] = {"WenQuanYi Micro Hei", "Noto Sans CJK SC",
                                       "Source Han Sans SC", "Droid Sans Fallback"};
    static const char* const serif[] = {"AR PL UMing CN", "Noto Serif CJK SC", "WenQuanYi Zen Hei",
                                        "WenQuanYi Micro Hei", "Noto Sans CJK SC"};
    const QStringList installed = QFontDatabase().families();
    // Keeps the candidates' order and drops those not installed: with only "Droid Sans Fallback"
    // and "Noto Sans CJK SC" present, sans gives Noto first, then Droid.
    auto pick = [&installed](const auto& candidates) {
        QStringList found;
        for (const char* family : candidates) {
            if (installed.contains(QLatin1String(family), Qt::CaseInsensitive))
                found << QLatin1String(family);
        }
        return found;
    };
    const QStringList sansFound = pick(sans);
    const QStringList serifFound = pick(serif);
    // With no candidate found, no substitute is added and Qt's own font matching decides.
    if (!sansFound.isEmpty())
        QFont::insertSubstitutions(QStringLiteral("Microsoft YaHei"), sansFound);
    if (!serifFound.isEmpty()) QFont::insertSubstitutions(QStringLiteral("SimSun"), serifFound);
}
