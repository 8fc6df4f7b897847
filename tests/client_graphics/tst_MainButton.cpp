// The main button's painting: the outer light ring and the inner teal ring in both
// states, the transparent middle when unchecked, the filled disc when checked, the
// hand and the texts; and the light look back after an update.

#include <QGraphicsView>
#include <QTest>

#include "ItemTestKit.h"

namespace {
// kInnerRing is also the colour of the unchecked hand and of the checked disc, and kOuterRing that
// of the invitation to start, so a change of either moves the text and hand checks as well as the
// ring checks.
const QColor kOuterRing(108, 235, 220);
const QColor kInnerRing(79, 210, 194);
const QColor kTransparent(0, 0, 0, 0);
const QColor kWhite(Qt::white);
// Hands out a new, default button on each call, so no state carries over from one rendering to the
// next.
const ButtonFactory kMakeMainButton = [] { return new MainButton; };
}  // namespace

class tst_MainButton : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test function, so the theme is in place for every button built
    // below.
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }
    void sizeAndShape();
    void rings_data();
    void rings();
    void handAndTexts_data();
    void handAndTexts();
    void lightLookReturnsAfterUpdate();
    void reconnectingLook();
    void textsAreTranslatedAsGraphicsButton();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

// The button is a circle of radius 122 about (122, 122). The point (122, 1) lies 121 from the
// centre and is inside; (10, 10) lies about 158 away and is outside, though still within the
// bounding rectangle.
void tst_MainButton::sizeAndShape() {
    MainButton button;
    QCOMPARE(button.size(), QSizeF(244, 244));
    QCOMPARE(button.boundingRect(), QRectF(0, 0, 244, 244));
    QVERIFY(button.shape().contains(QPointF(122, 1)));
    QVERIFY(button.shape().contains(QPointF(122, 122)));
    QVERIFY(!button.shape().contains(QPointF(10, 10)));
    // With this cache the view reuses the painted pixmap until update() is called, which
    // lightLookReturnsAfterUpdate depends on.
    QCOMPARE(button.cacheMode(), QGraphicsItem::DeviceCoordinateCache);
}

void tst_MainButton::rings_data() {
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<QColor>("expected");

    for (bool checked : {false, true}) {
        // The prefix keeps the row names of the two states apart.
        const QByteArray s = checked ? "checked " : "unchecked ";
        // Sample along the four axes, where the rings are exactly as thick as drawn.
        QTest::newRow(s + "outer ring left") << checked << QPoint(3, 122) << kOuterRing;
        QTest::newRow(s + "outer ring top") << checked << QPoint(122, 2) << kOuterRing;
        // Pixels run from 0 to 243, so 240 is as far from the right edge as 3 is from the left. In
        // the same way 241 mirrors 2 and 236 mirrors 7.
        QTest::newRow(s + "outer ring right") << checked << QPoint(240, 122) << kOuterRing;
        QTest::newRow(s + "outer ring bottom") << checked << QPoint(122, 241) << kOuterRing;
        QTest::newRow(s + "inner ring left") << checked << QPoint(7, 122) << kInnerRing;
        QTest::newRow(s + "inner ring bottom") << checked << QPoint(122, 236) << kInnerRing;
        QTest::newRow(s + "corner outside the circle") << checked << QPoint(8, 8) << kTransparent;
        // The checked disc has the inner ring's colour, so only the unchecked rows can tell where
        // that ring ends: teal at x 7, transparent by x 11.
        const QColor middle = checked ? kInnerRing : kTransparent;
        QTest::newRow(s + "middle above the text") << checked << QPoint(122, 50) << middle;
        QTest::newRow(s + "middle below the text") << checked << QPoint(122, 205) << middle;
        QTest::newRow(s + "middle just inside the rings") << checked << QPoint(11, 122) << middle;
    }
}

void tst_MainButton::rings() {
    QFETCH(bool, checked);
    QFETCH(QPoint, at);
    QFETCH(QColor, expected);

    const QImage image = renderButton(kMakeMainButton, checked);
    VERIFY_PIXEL(image, at.x(), at.y(), expected);
}

void tst_MainButton::handAndTexts_data() {
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QColor>("ink");
    // The fewest pixels of ink that pass, or a negative number to demand none at all. The hand
    // areas hold 5 x 16 = 80 pixels, so 60 asks for three quarters of them.
    QTest::addColumn<int>("atLeast");

    // The hand pictures' index finger and the texts' lines, in their colours.
    QTest::newRow("unchecked blue hand") << false << QRect(64, 102, 5, 16) << kInnerRing << 60;
    QTest::newRow("unchecked invitation to start")
        << false << QRect(90, 110, 100, 20) << kOuterRing << 80;
    // Must be negative: with 0 the check would be "at least 0", which any picture passes.
    QTest::newRow("unchecked: no white anywhere") << false << QRect(0, 0, 244, 244) << kWhite << -1;
    QTest::newRow("checked white hand") << true << QRect(63, 136, 5, 16) << kWhite << 60;
    QTest::newRow("checked announcement") << true << QRect(44, 78, 165, 40) << kWhite << 400;
    QTest::newRow("checked invitation to end") << true << QRect(90, 144, 100, 20) << kWhite << 80;
}

void tst_MainButton::handAndTexts() {
    QFETCH(bool, checked);
    QFETCH(QRect, area);
    QFETCH(QColor, ink);
    QFETCH(int, atLeast);

    const QImage image = renderButton(kMakeMainButton, checked);
    const int found = countPixels(image, area, ink);
    if (atLeast < 0)
        QCOMPARE(found, 0);
    else
        QVERIFY2(found >= atLeast, qPrintable(QString("%1 pixels of ink").arg(found)));
}

void tst_MainButton::lightLookReturnsAfterUpdate() {
    // Through a real view, so the device-coordinate cache is in play.
    auto* scene = new QGraphicsScene(0, 0, 260, 260);
    // Shows through wherever the button is transparent, so an empty middle reads as white here and
    // not as kTransparent.
    scene->setBackgroundBrush(Qt::white);
    QGraphicsView view(scene);
    view.setFrameShape(QFrame::NoFrame);
    // With no frame, no scroll bars and the scene in the top left corner, scene coordinates equal
    // viewport pixels, and the points used in rings() hold here too.
    view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(260, 260);
    auto* button = new MainButton;
    button->checked = true;
    scene->addItem(button);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // Grabs the whole viewport, not just the middle, so the same picture also serves for the ring
    // pixels.
    auto middle = [&] {
        return view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    };
    QImage image = middle();
    VERIFY_PIXEL(image, 122, 50, kInnerRing);

    button->checked = false;
    // Setting the flag alone would leave the cached teal disc on screen; update() drops it.
    button->update();
    // The repaint goes through the event loop, so the pixel is polled until it turns white rather
    // than read once.
    QTRY_VERIFY(sameColour(middle().pixel(122, 50), kWhite));
    image = middle();
    // Only the disc may go: both rings have to survive the change of state.
    VERIFY_PIXEL(image, 7, 122, kInnerRing);
    VERIFY_PIXEL(image, 3, 122, kOuterRing);
}

// Mirroring while the call is being got back: the same filled disc, hand and
// invitation to end, with "正在重新连接…" in place of the large "正在投屏".
void tst_MainButton::reconnectingLook() {
    // Differs from kMakeMainButton only in the reconnecting flag; the checked state comes from the
    // argument of renderButton.
    const ButtonFactory reconnecting = [] {
        auto* b = new MainButton;
        b->reconnecting = true;
        return b;
    };
    const QImage image = renderButton(reconnecting, true);
    const QImage mirroring = renderButton(kMakeMainButton, true);
    VERIFY_PIXEL(image, 122, 50, kInnerRing);
    QVERIFY(countPixels(image, QRect(63, 136, 5, 16), kWhite) >= 60);   // the hand
    QVERIFY(countPixels(image, QRect(90, 144, 100, 20), kWhite) >= 80);  // the invitation to end
    // The same area as the "checked announcement" row. The ink in it is bounded from both sides:
    // at least 80 pixels prove that some text is there, and fewer than the mirroring button has
    // prove that it is not the large one.
    const QRect announcement(44, 78, 165, 40);
    const int ink = countPixels(image, announcement, kWhite);
    QVERIFY2(ink >= 80, qPrintable(QString("%1 pixels of ink").arg(ink)));
    QVERIFY2(ink < countPixels(mirroring, announcement, kWhite), "the large announcement is still drawn");

    RecordingTranslator translator;
    // Installed only after the two pictures above, so what it records comes from the reconnecting
    // button alone.
    QCoreApplication::installTranslator(&translator);
    renderButton(reconnecting, true);
    QCoreApplication::removeTranslator(&translator);
    QVERIFY(translator.asked.contains("GraphicsButton|" + QString::fromUtf8("正在重新连接…")));
}

// Both states are rendered because each asks for its own texts: the invitation to start when
// unchecked, the other two when checked. The context has to be GraphicsButton, since a translation
// is looked up by context and source text together, and one filed under another context would not
// be found.
void tst_MainButton::textsAreTranslatedAsGraphicsButton() {
    RecordingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    renderButton(kMakeMainButton, false);
    renderButton(kMakeMainButton, true);
    QCoreApplication::removeTranslator(&translator);

    for (const char* text : {"点击开始投屏", "正在投屏", "点击结束投屏"})
        QVERIFY2(translator.asked.contains("GraphicsButton|" + QString::fromUtf8(text)), text);
}

// Supplies main() with a QApplication, which the pixmaps and the view need before any test runs.
QTEST_MAIN(tst_MainButton)
#include "tst_MainButton.moc"
