// The theme and the pictures it and the windows load: every resource at its exact
// size, the theme's colours and pen, and the font families the items ask for.

#include <QFontInfo>
#include <QImage>
#include <QTest>

#include "graphics/GraphicsTheme.h"

// Checks the compiled-in pictures and the theme built from them. resources() loads each file by
// path and looks at its size and alpha, themePictures() compares the theme's pixmaps with the same
// files, and themeFields() reads its colours and pen. The declaration below lets a pointer to a
// GraphicsTheme pixmap member travel as a test column, so one test body serves every picture. The
// font test relies on the substitutes that initTestCase() installs first.
Q_DECLARE_METATYPE(QPixmap GraphicsTheme::*)

class tst_GraphicsTheme : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { installFontSubstitutes(); }
    void resources_data();
    void resources();
    void trayIconKeepsItsTransparency();
    void themeFields();
    void themePictures_data();
    void themePictures();
    void fontsResolveToInstalledCjkFamilies_data();
    void fontsResolveToInstalledCjkFamilies();
};

void tst_GraphicsTheme::resources_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("tray") << ":/icon/tray.bmp" << QSize(128, 128);
    QTest::newRow("bluehand") << ":/windows/bluehand.png" << QSize(26, 33);
    QTest::newRow("whitehand") << ":/windows/whitehand.png" << QSize(25, 32);
    QTest::newRow("config") << ":/windows/config.png" << QSize(34, 36);
    QTest::newRow("grayconfig") << ":/windows/grayconfig.png" << QSize(26, 27);
    QTest::newRow("exit") << ":/windows/exit.png" << QSize(33, 26);
    QTest::newRow("check") << ":/windows/check.png" << QSize(24, 23);
    QTest::newRow("menu") << ":/windows/menu.png" << QSize(20, 15);
    QTest::newRow("return") << ":/windows/return.png" << QSize(19, 17);
    QTest::newRow("info") << ":/windows/info.png" << QSize(25, 25);
}

void tst_GraphicsTheme::resources() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
    // A picture, not an empty canvas: it has opaque ink and, except the tray icon's
    // full tile, transparent surroundings.
    int opaque = 0, clear = 0;
    // Each comparison adds 0 or 1, so half-transparent edge pixels count for neither side.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(image.pixel(x, y));
            opaque += a == 255;
            clear += a == 0;
        }
    // More than a twelfth of the picture must be fully opaque: for the 20 by 15 menu picture that
    // is more than 25 pixels, for the 128 by 128 tray icon more than 1365.
    QVERIFY(opaque > image.width() * image.height() / 12);
    QVERIFY(clear > 0);
}

// BMP files are often read without alpha, which would turn the clear corner into a solid one.
// Pixel (64, 12), in the middle column near the top, shows that the tile's colour survives as
// well.
void tst_GraphicsTheme::trayIconKeepsItsTransparency() {
    const QImage tray(QStringLiteral(":/icon/tray.bmp"));
    QVERIFY(tray.hasAlphaChannel());
    QCOMPARE(qAlpha(tray.pixel(0, 0)), 0);
    QCOMPARE(QColor(tray.pixel(64, 12)), QColor(79, 210, 194));
}

void tst_GraphicsTheme::themeFields() {
    const GraphicsTheme theme;
    QCOMPARE(theme.primaryColor, QColor(79, 210, 194));
    QCOMPARE(theme.textGrey, QColor(116, 116, 116));
    QCOMPARE(theme.linePen.color(), theme.primaryColor);
    QCOMPARE(theme.linePen.style(), Qt::SolidLine);
    QCOMPARE(theme.linePen.width(), 1);
}

void tst_GraphicsTheme::themePictures_data() {
    QTest::addColumn<QPixmap GraphicsTheme::*>("field");
    QTest::addColumn<QString>("path");
    // The row stores which member to read, not a pixmap; themePictures() applies it to its own
    // theme object.
    QTest::newRow("blue hand") << &GraphicsTheme::blueHand << ":/windows/bluehand.png";
    QTest::newRow("white hand") << &GraphicsTheme::whiteHand << ":/windows/whitehand.png";
    QTest::newRow("config") << &GraphicsTheme::configPicture << ":/windows/config.png";
    QTest::newRow("exit") << &GraphicsTheme::exitPicture << ":/windows/exit.png";
    QTest::newRow("check") << &GraphicsTheme::checkPicture << ":/windows/check.png";
}

void tst_GraphicsTheme::themePictures() {
    QFETCH(QPixmap GraphicsTheme::*, field);
    QFETCH(QString, path);
    const GraphicsTheme theme;
    // A pixmap may keep its pixels in another format than the file, and QImage's comparison is
    // sensitive to that, so both sides are brought to one format first.
    const auto format = QImage::Format_ARGB32_Premultiplied;
    QCOMPARE((theme.*field).toImage().convertToFormat(format),
             QImage(path).convertToFormat(format));
}

void tst_GraphicsTheme::fontsResolveToInstalledCjkFamilies_data() {
    QTest::addColumn<QString>("family");
    QTest::newRow("sans") << "Microsoft YaHei";
    QTest::newRow("serif") << "SimSun";
}

// QFont keeps the name that was asked for, while QFontInfo reports the family really used, so only
// the latter shows the substitution. The glyph check then makes sure that this font can draw
// Chinese text.
void tst_GraphicsTheme::fontsResolveToInstalledCjkFamilies() {
    QFETCH(QString, family);
    // fonts-wqy-microhei comes with scripts/setup; both families end up on it here.
    QCOMPARE(QFontInfo(QFont(family)).family(), QStringLiteral("WenQuanYi Micro Hei"));
    QVERIFY(QFontMetrics(QFont(family)).inFontUcs4(QChar(0x6295).unicode()));  // 投
}

QTEST_MAIN(tst_GraphicsTheme)
#include "tst_GraphicsTheme.moc"
