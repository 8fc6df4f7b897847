// Sizes and looks of the smaller items in both states: each item is rendered alone and
// the pixels that tell its states apart are read back.

#include <QGraphicsSimpleTextItem>
#include <QTest>

#include "ItemTestKit.h"

namespace {
const QColor kTeal(79, 210, 194);
const QColor kGrey(116, 116, 116);
const QColor kOrange(251, 176, 59);
const QColor kWhite(Qt::white);
const QColor kClear(0, 0, 0, 0);

// Finds a maker by its exact name in allButtons(). A misspelt name ends the whole run through
// qFatal() while the rows are being built, so no row can hold an empty factory; qFatal() does not
// return, hence no return after it.
ButtonFactory factory(const char* name) {
    for (const auto& [n, make] : allButtons())
        if (qstrcmp(n, name) == 0) return make;
    qFatal("no item %s", name);
}
}  // namespace

// The data functions pair a factory with what to expect, and each test builds a fresh item from
// it: sizes() reads the geometry, pixels() one point of the rendered image, ink() the number of
// matching pixels in a rectangle. The remaining tests need more than a factory and a state: three
// build their item by hand to reach its layout, child or pen and brush, and the last renders every
// button under a recording translator.
class tst_GraphicsItems : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }
    void sizes_data();
    void sizes();
    void pixels_data();
    void pixels();
    void ink_data();
    void ink();
    void configLabelLaysOutAtFixedHeight();
    void serverPanelMenuItemCentresItsText();
    void roundedRectButtonTakesOwnersPenAndBrush();
    void ownTextsAreTranslatedAsGraphicsButton();

private:
    // Made before the first test and dropped after the last, so one scope spans every item these
    // tests build and render.
    std::unique_ptr<ThemeScope> m_theme;
};

// MainButton and ConfigLabel have no row: the first is measured in tst_MainButton.cpp, and the
// second has a fixed height only, checked in configLabelLaysOutAtFixedHeight().
void tst_GraphicsItems::sizes_data() {
    QTest::addColumn<ButtonFactory>("make");
    QTest::addColumn<QSizeF>("size");
    QTest::newRow("FullscreenButton") << factory("FullscreenButton") << QSizeF(75, 75);
    QTest::newRow("RoundedRectButton") << factory("RoundedRectButton") << QSizeF(262, 39);
    QTest::newRow("ConfigButton") << factory("ConfigButton") << QSizeF(70, 36);
    QTest::newRow("ExitButton") << factory("ExitButton") << QSizeF(70, 26);
    QTest::newRow("MenuButton") << factory("MenuButton") << QSizeF(20, 15);
    QTest::newRow("ReturnButton") << factory("ReturnButton") << QSizeF(21, 21);
    QTest::newRow("MinimizeButton") << factory("MinimizeButton") << QSizeF(21, 21);
    QTest::newRow("ConfigCloseButton") << factory("ConfigCloseButton") << QSizeF(21, 21);
    QTest::newRow("ServerPanelMenuItem") << factory("ServerPanelMenuItem") << QSizeF(134, 42);
    QTest::newRow("ConfigLableButton") << factory("ConfigLableButton") << QSizeF(230, 53);
}

// Equal minimum, maximum and actual sizes mean that a layout can neither stretch nor shrink the
// button. With the device cache Qt reuses the painted picture, so a changed state shows only after
// update(). No scene takes the button over here, so the test owns it.
void tst_GraphicsItems::sizes() {
    QFETCH(ButtonFactory, make);
    QFETCH(QSizeF, size);
    std::unique_ptr<GraphicsButton> button(make());
    QCOMPARE(button->size(), size);
    QCOMPARE(button->minimumSize(), size);
    QCOMPARE(button->maximumSize(), size);
    QCOMPARE(button->cacheMode(), QGraphicsItem::DeviceCoordinateCache);
}

// Points are pixels of the rendered item counted from its top left. An expected alpha strictly
// between 0 and 255 is a lower limit for the cover, not an exact value; see pixels().
void tst_GraphicsItems::pixels_data() {
    QTest::addColumn<ButtonFactory>("make");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QColor>("expected");

    // Full-screen switch: the disc's fill tells the states apart; the corner stays clear.
    QTest::newRow("fullscreen unchecked fill")
        << factory("FullscreenButton") << false << QPoint(37, 8) << kWhite;
    // Column 37 is the middle of the 75 wide disc, and row 8 lies above the text, which the ink
    // rows look for from row 14 down.
    QTest::newRow("fullscreen checked fill")
        << factory("FullscreenButton") << true << QPoint(37, 8) << kOrange;
    QTest::newRow("fullscreen grey outline")
        << factory("FullscreenButton") << true << QPoint(0, 37) << QColor(160, 160, 164, 128);
    // From the disc's centre at 37.5 the middle of this pixel is 34 away on both axes, about 48 in
    // a straight line, so it lies outside the radius of 37.5.
    QTest::newRow("fullscreen corner")
        << factory("FullscreenButton") << true << QPoint(3, 3) << kClear;
    // Pill button: filled with the white brush when checked, nothing when unchecked;
    // its rounded corner stays clear either way.
    QTest::newRow("pill checked fill")
        << factory("RoundedRectButton") << true << QPoint(10, 19) << kWhite;
    QTest::newRow("pill unchecked no fill")
        << factory("RoundedRectButton") << false << QPoint(10, 19) << kClear;
    QTest::newRow("pill checked corner")
        << factory("RoundedRectButton") << true << QPoint(0, 0) << kClear;
    // Row 19 is the middle of the 39 rows, where the rounded end reaches the left edge, so even
    // column 0 must be fully white.
    QTest::newRow("pill checked edge")
        << factory("RoundedRectButton") << true << QPoint(0, 19) << kWhite;
    // Settings label: the empty circle's outline and middle, or the check picture.
    QTest::newRow("label circle outline")
        << factory("ConfigLabel") << false << QPoint(5, 16) << QColor(116, 116, 116, 220);
    QTest::newRow("label circle outline top")
        << factory("ConfigLabel") << false << QPoint(16, 5) << QColor(116, 116, 116, 220);
    QTest::newRow("label circle middle")
        << factory("ConfigLabel") << false << QPoint(16, 16) << kClear;
    // The outline is met at 5 on both axes through (16, 16), a radius of about 11. This point is
    // 10 away on each axis, about 14 in all, so it is outside, although a square outline would
    // nearly touch it.
    QTest::newRow("label circle outside")
        << factory("ConfigLabel") << false << QPoint(6, 6) << kClear;
    QTest::newRow("label check disc") << factory("ConfigLabel") << true << QPoint(8, 16) << kTeal;
    QTest::newRow("label check mark") << factory("ConfigLabel") << true << QPoint(15, 20) << kWhite;
    // Tab: the teal band only when it is the current tab.
    QTest::newRow("tab checked band")
        << factory("ConfigLableButton") << true << QPoint(3, 3) << kTeal;
    QTest::newRow("tab unchecked")
        << factory("ConfigLableButton") << false << QPoint(3, 3) << kClear;
    // Bars and crosses: the same in both states.
    for (bool checked : {false, true}) {
        const QByteArray s = checked ? " checked" : " unchecked";
        QTest::newRow("minimize bar" + s)
            << factory("MinimizeButton") << checked << QPoint(10, 10) << kTeal;
        // Three rows above the bar sample, so a bar drawn too thick or too high fails here.
        QTest::newRow("minimize above bar" + s)
            << factory("MinimizeButton") << checked << QPoint(10, 7) << kClear;
        QTest::newRow("close cross centre" + s)
            << factory("ConfigCloseButton") << checked << QPoint(10, 10) << kTeal;
        // 4 + 16 equals 10 + 10, so the point lies on the rising diagonal through the centre. A
        // slanted line has soft edges, hence an alpha of 180 as the least cover.
        QTest::newRow("close cross arm" + s) << factory("ConfigCloseButton") << checked
                                             << QPoint(4, 16) << QColor(79, 210, 194, 180);
        // Straight above the centre, where the two upper arms have already spread apart.
        QTest::newRow("close between arms" + s)
            << factory("ConfigCloseButton") << checked << QPoint(10, 3) << kClear;
    }
}

void tst_GraphicsItems::pixels() {
    QFETCH(ButtonFactory, make);
    QFETCH(bool, checked);
    QFETCH(QPoint, at);
    QFETCH(QColor, expected);

    const QImage image = renderButton(make, checked);
    const QRgb pixel = image.pixel(at);
    // A partly transparent expectation is an antialiased edge: the colour, with at
    // least that cover.
    if (expected.alpha() > 0 && expected.alpha() < 255) {
        // Cover and colour are judged apart: with 220 expected, an alpha from 220 to 255 passes,
        // and the colours are then compared with both alphas set to 255, so a thinner edge does
        // not count as a different colour.
        QVERIFY2(qAlpha(pixel) >= expected.alpha() &&
                     sameColour(qRgba(qRed(pixel), qGreen(pixel), qBlue(pixel), 255),
                                QColor(expected.rgb()), 40),
                 describe(pixel).constData());
    } else {
        VERIFY_PIXEL(image, at.x(), at.y(), expected);
    }
}

// Glyph outlines depend on the font and its smoothing, so text and pictures are checked by
// counting pixels of their colour in an area instead of naming single points. The areas are in
// item pixels, and the limits are well below the area's size.
void tst_GraphicsItems::ink_data() {
    QTest::addColumn<ButtonFactory>("make");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("atLeast");  // -1: none at all

    const QColor violet(152, 146, 254), exitOrange(253, 177, 93);
    QTest::newRow("fullscreen unchecked orange text")
        << factory("FullscreenButton") << false << QRect(20, 14, 36, 48) << kOrange << 60;
    QTest::newRow("fullscreen checked white text")
        << factory("FullscreenButton") << true << QRect(20, 14, 36, 48) << kWhite << 60;
    QTest::newRow("pill unchecked white text")
        << factory("RoundedRectButton") << false << QRect(80, 8, 110, 24) << kWhite << 60;
    QTest::newRow("pill checked teal text")
        << factory("RoundedRectButton") << true << QRect(80, 8, 110, 24) << kTeal << 60;
    // The area is exactly the 34 by 36 of config.png, placed at the button's origin.
    QTest::newRow("settings gear")
        << factory("ConfigButton") << false << QRect(0, 0, 34, 36) << violet << 300;
    QTest::newRow("settings text right")
        << factory("ConfigButton") << false << QRect(40, 6, 30, 24) << violet << 40;
    // Columns 35 to 37 lie between the picture, which ends at column 33, and the text area, which
    // starts at 40. Ink here means that one of them has moved or grown.
    QTest::newRow("settings nothing between")
        << factory("ConfigButton") << false << QRect(35, 0, 3, 36) << violet << -1;
    // exit.png is 33 wide, so against the right edge of the 70 wide button it starts at 70 - 33 =
    // 37.
    QTest::newRow("exit arrow right")
        << factory("ExitButton") << false << QRect(37, 0, 33, 26) << exitOrange << 100;
    QTest::newRow("exit text left")
        << factory("ExitButton") << false << QRect(0, 4, 30, 20) << exitOrange << 40;
    QTest::newRow("menu bars") << factory("MenuButton") << false << QRect(0, 0, 20, 15) << kTeal
                               << 60;
    // return.png is 19 by 17 and the button 21 by 21, so centring leaves (21 - 19) / 2 = 1 column
    // and (21 - 17) / 2 = 2 rows before it.
    QTest::newRow("return arrow") << factory("ReturnButton") << false << QRect(1, 2, 19, 17) << kTeal
                                  << 40;
    // A centred picture leaves the top row empty; one painted at the origin would begin in it.
    QTest::newRow("return arrow not at origin")
        << factory("ReturnButton") << false << QRect(0, 0, 21, 1) << kTeal << -1;
    QTest::newRow("menu item text")
        << factory("ServerPanelMenuItem") << false << QRect(20, 10, 94, 22) << kTeal << 60;
    QTest::newRow("label text") << factory("ConfigLabel") << false << QRect(36, 8, 50, 18) << kGrey
                                << 40;
    // The area covers the place of the circle. The check picture replaces the circle, so no grey
    // outline may show around it.
    QTest::newRow("label check hides circle")
        << factory("ConfigLabel") << true << QRect(5, 5, 24, 24) << kGrey << -1;
    QTest::newRow("tab text") << factory("ConfigLableButton") << true << QRect(60, 14, 110, 26)
                              << kGrey << 60;
}

void tst_GraphicsItems::ink() {
    QFETCH(ButtonFactory, make);
    QFETCH(bool, checked);
    QFETCH(QRect, area);
    QFETCH(QColor, colour);
    QFETCH(int, atLeast);

    // "None at all" needs its own mark in atLeast: with 0 the test found >= 0 would hold for any
    // picture.
    const int found = countPixels(renderButton(make, checked), area, colour);
    if (atLeast < 0)
        QCOMPARE(found, 0);
    else
        QVERIFY2(found >= atLeast, qPrintable(QString("%1 pixels").arg(found)));
}

void tst_GraphicsItems::configLabelLaysOutAtFixedHeight() {
    ConfigLabel label(QStringLiteral("办公模式"));
    QCOMPARE(label.minimumHeight(), 34.0);
    QCOMPARE(label.preferredHeight(), 34.0);
    QCOMPARE(label.maximumHeight(), 34.0);
    // 36 is the column where the label's text begins, so a preferred width above it shows that the
    // text is counted in and not just the circle.
    QVERIFY(label.preferredWidth() > 36);
    label.resize(571, 80);  // a layout gives the width; the height stays
    QCOMPARE(label.size(), QSizeF(571, 34));
}

void tst_GraphicsItems::serverPanelMenuItemCentresItsText() {
    ServerPanelMenuItem item(QStringLiteral("手动添加主机"));
    const auto children = item.childItems();
    QCOMPARE(children.size(), 1);
    auto* label = dynamic_cast<QGraphicsSimpleTextItem*>(children.first());
    // The cast gives null for another kind of child, and QVERIFY leaves the test before the
    // pointer is used.
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("手动添加主机"));
    QCOMPARE(label->brush().color(), kTeal);
    QCOMPARE(label->font().pointSize(), 11);
    QCOMPARE(label->font().weight(), int(QFont::Medium));
    // The text's rectangle is in its own coordinates and must be mapped to the item before
    // comparing. The item is 134 by 42, so its centre is (67, 21); the small tolerance takes up
    // rounding in the mapping.
    const QRectF box = label->mapRectToParent(label->boundingRect());
    QVERIFY(qAbs(box.center().x() - 67) < 0.01);
    QVERIFY(qAbs(box.center().y() - 21) < 0.01);
}

void tst_GraphicsItems::roundedRectButtonTakesOwnersPenAndBrush() {
    QGraphicsScene scene;
    auto* button = new RoundedRectButton(QSizeF(80, 26));
    // The defaults are read before the owner's values replace them below.
    QCOMPARE(button->pen.color(), kTeal);
    QCOMPARE(button->brush, QBrush(Qt::white));
    // White text on teal, as the dialogs' save buttons.
    button->checked = true;
    // When checked, the pen colours the text and the brush fills the pill. Swapping both colours
    // from their defaults shows that neither is fixed in the painting.
    button->pen = QPen(Qt::white);
    button->brush = QBrush(kTeal);
    button->text = QStringLiteral("保存");
    scene.addItem(button);
    const QImage image = renderItem(button);
    // Row 13 is half of the height of 26, and column 5 is left of the area searched for text, so
    // this pixel shows the fill alone.
    VERIFY_PIXEL(image, 5, 13, kTeal);
    QVERIFY(countPixels(image, QRect(20, 4, 40, 18), kWhite) > 30);
}

// The items look their texts up while painting, and some texts belong to one state only, so every
// button is rendered both checked and unchecked while the translator is installed.
void tst_GraphicsItems::ownTextsAreTranslatedAsGraphicsButton() {
    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    for (const auto& entry : allButtons())
        for (bool checked : {false, true}) renderButton(entry.second, checked);
    QCoreApplication::removeTranslator(&translator);

    // Recorded entries read "context|source text". Qt finds a translation by both parts, so a
    // lookup under a subclass's name would miss entries filed under GraphicsButton.
    for (const char* text : {"开启\n全屏", "退出\n全屏", "设置", "退出"})
        QVERIFY2(translator.asked.contains("GraphicsButton|" + QString::fromUtf8(text)), text);
    // Owners translate the texts they hand in; the items do not look them up again.
    QVERIFY(!translator.asked.contains("GraphicsButton|" + QStringLiteral("投屏模式")));
}

QTEST_MAIN(tst_GraphicsItems)
#include "tst_GraphicsItems.moc"
