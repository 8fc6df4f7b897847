#pragma once
// Helpers of the toolkit's tests: a published theme, the twelve concrete items by
// name, and rendering a scene part into an image whose pixels the tests read.

#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTranslator>
#include <functional>
#include <memory>

#include "graphics/ConfigButton.h"
#include "graphics/ConfigCloseButton.h"
#include "graphics/ConfigLabel.h"
#include "graphics/ConfigLableButton.h"
#include "graphics/ExitButton.h"
#include "graphics/FullscreenButton.h"
#include "graphics/GraphicsTheme.h"
#include "graphics/MainButton.h"
#include "graphics/MenuButton.h"
#include "graphics/MinimizeButton.h"
#include "graphics/ReturnButton.h"
#include "graphics/RoundedRectButton.h"
#include "graphics/ServerPanelMenuItem.h"

// Publishes a theme as the main window does, for as long as it lives.
class ThemeScope {
public:
    ThemeScope() : m_theme(std::make_unique<GraphicsTheme>()) {
        installFontSubstitutes();
        GraphicsTheme::s_current = m_theme.get();
    }
    ~ThemeScope() { GraphicsTheme::s_current = nullptr; }
    const GraphicsTheme& theme() const { return *m_theme; }

private:
    std::unique_ptr<GraphicsTheme> m_theme;
};

using ButtonFactory = std::function<GraphicsButton*()>;
Q_DECLARE_METATYPE(ButtonFactory)

// Every concrete item, made as its owners make it.
inline QList<QPair<const char*, ButtonFactory>> allButtons() {
    return {
        {"MainButton", [] { return new MainButton; }},
        {"FullscreenButton", [] { return new FullscreenButton; }},
        {"RoundedRectButton",
         [] {
             auto* b = new RoundedRectButton(QSizeF(262, 39));
             b->text = QStringLiteral("会议室 A");
             return b;
         }},
        {"ConfigButton", [] { return new ConfigButton; }},
        {"ExitButton", [] { return new ExitButton; }},
        {"MenuButton", [] { return new MenuButton; }},
        {"ReturnButton", [] { return new ReturnButton; }},
        {"MinimizeButton", [] { return new MinimizeButton; }},
        {"ConfigCloseButton", [] { return new ConfigCloseButton(QColor(79, 210, 194)); }},
        {"ServerPanelMenuItem",
         [] { return new ServerPanelMenuItem(QStringLiteral("历史保存主机")); }},
        {"ConfigLabel", [] { return new ConfigLabel(QStringLiteral("办公模式")); }},
        {"ConfigLableButton", [] { return new ConfigLableButton(QStringLiteral("投屏模式")); }},
    };
}

// Renders `source` of the scene 1:1 onto `background`, as a view with the program's
// render hints would; the result is non-premultiplied so pixels read as drawn.
inline QImage renderScene(QGraphicsScene& scene, const QRectF& source,
                          const QColor& background = Qt::transparent) {
    QImage image(source.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    scene.render(&painter, QRectF(QPointF(0, 0), source.size()), source);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

inline QImage renderItem(QGraphicsItem* item, const QColor& background = Qt::transparent) {
    QGraphicsScene* scene = item->scene();
    Q_ASSERT(scene);
    return renderScene(*scene, item->sceneBoundingRect(), background);
}

// A button as `make` builds it, in the given state, rendered alone.
inline QImage renderButton(const ButtonFactory& make, bool checked) {
    QGraphicsScene scene;
    GraphicsButton* button = make();
    button->checked = checked;
    scene.addItem(button);
    return renderItem(button);
}

// Answers no lookup and remembers each as "context|source".
class RecordingTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char*, int) const override {
        asked << QString::fromUtf8(context) + '|' + QString::fromUtf8(source);
        return QString();
    }
    mutable QStringList asked;
};

// Colours match when every channel, alpha included, is within `tolerance`.
inline bool sameColour(QRgb actual, const QColor& expected, int tolerance = 6) {
    return qAbs(qRed(actual) - expected.red()) <= tolerance &&
           qAbs(qGreen(actual) - expected.green()) <= tolerance &&
           qAbs(qBlue(actual) - expected.blue()) <= tolerance &&
           qAbs(qAlpha(actual) - expected.alpha()) <= tolerance;
}

inline QByteArray describe(QRgb pixel) {
    return QByteArray("rgba(") + QByteArray::number(qRed(pixel)) + ',' +
           QByteArray::number(qGreen(pixel)) + ',' + QByteArray::number(qBlue(pixel)) + ',' +
           QByteArray::number(qAlpha(pixel)) + ')';
}

#define VERIFY_PIXEL(image, x, y, expected)                                                   \
    do {                                                                                      \
        const QRgb pixel_ = (image).pixel((x), (y));                                          \
        QVERIFY2(sameColour(pixel_, (expected)),                                              \
                 QByteArray("pixel (" #x ", " #y ") is " + describe(pixel_) + ", expected " + \
                            describe((expected).rgba()))                                      \
                     .constData());                                                           \
    } while (false)

// Pixels in `area` close to `colour` (opaque enough to be drawn ink).
inline int countPixels(const QImage& image, const QRect& area, const QColor& colour,
                       int tolerance = 40) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) > 160 && qAbs(qRed(p) - colour.red()) <= tolerance &&
                qAbs(qGreen(p) - colour.green()) <= tolerance &&
                qAbs(qBlue(p) - colour.blue()) <= tolerance)
                ++n;
        }
    return n;
}
