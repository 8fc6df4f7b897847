// One row of the server panel: which signal a click reports depending on where
// it ends, and what the row draws.

#include <QSignalSpy>
#include <QTest>

#include "PanelTestKit.h"
#include "panels/HistoryLabel.h"
#include "panels/ServerLabel.h"

Q_DECLARE_METATYPE(QPointF)

class tst_ServerLabel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }

    void click_data();
    void click();
    void looks();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

namespace {
// Rows stand at (0, 20) in a 322 x 100 scene, as in a row list.
constexpr qreal kTop = 20;
}  // namespace

void tst_ServerLabel::click_data() {
    QTest::addColumn<QPointF>("press");
    QTest::addColumn<QPointF>("release");
    QTest::addColumn<int>("clicked");  // ServerLabel
    QTest::addColumn<int>("info");
    QTest::addColumn<int>("historyClicked");  // HistoryLabel in the same place

    QTest::newRow("on the name") << QPointF(60, 25) << QPointF(60, 25) << 1 << 0 << 1;
    QTest::newRow("left of the corner") << QPointF(279, 25) << QPointF(279, 25) << 1 << 0 << 1;
    QTest::newRow("on the info picture") << QPointF(292, 24) << QPointF(292, 24) << 0 << 1 << 1;
    QTest::newRow("top right corner") << QPointF(320, 1) << QPointF(320, 1) << 0 << 1 << 1;
    QTest::newRow("press on the name, release on the picture")
        << QPointF(60, 25) << QPointF(292, 24) << 0 << 1 << 1;
    QTest::newRow("release below the row") << QPointF(60, 25) << QPointF(60, 70) << 0 << 0 << 0;
    QTest::newRow("press below the row") << QPointF(60, 70) << QPointF(60, 25) << 0 << 0 << 0;
}

void tst_ServerLabel::click() {
    QFETCH(QPointF, press);
    QFETCH(QPointF, release);
    QFETCH(int, clicked);
    QFETCH(int, info);
    QFETCH(int, historyClicked);

    auto run = [&](QGraphicsWidget* row, const char* signal, int expected) {
        SceneView view(QSizeF(322, 100));
        view.scene().addItem(row);
        row->resize(322, 50);
        row->setPos(0, kTop);
        QSignalSpy spy(row, signal);
        const QPoint p = view.view().mapFromScene(press + QPointF(0, kTop));
        const QPoint r = view.view().mapFromScene(release + QPointF(0, kTop));
        QTest::mousePress(view.view().viewport(), Qt::LeftButton, Qt::NoModifier, p);
        QTest::mouseRelease(view.view().viewport(), Qt::LeftButton, Qt::NoModifier, r);
        QCOMPARE(spy.count(), expected);
        if (expected) QCOMPARE(spy.at(0).at(0).toInt(), 7);
    };
    run(new ServerLabel(7, QStringLiteral("会议室")), SIGNAL(clicked(int)), clicked);
    run(new ServerLabel(7, QStringLiteral("会议室")), SIGNAL(info(int)), info);
    run(new HistoryLabel(7, QStringLiteral("会议室")), SIGNAL(clicked(int)), historyClicked);
}

void tst_ServerLabel::looks() {
    SceneView view(QSizeF(322, 50));
    auto* row = new ServerLabel(0, QStringLiteral("会议室 A"));
    view.scene().addItem(row);
    row->resize(322, 50);
    QCOMPARE(row->minimumHeight(), 50.0);
    QCOMPARE(row->maximumHeight(), 50.0);
    const QImage image = renderScene(view.scene(), QRectF(0, 0, 322, 50), Qt::white);
    // Grey text from x 25, vertically centred; nothing left of the indent.
    QVERIFY(countPixels(image, QRect(25, 10, 120, 30), QColor(102, 102, 102), 50) > 30);
    QCOMPARE(countPixels(image, QRect(0, 0, 24, 48), QColor(102, 102, 102), 50), 0);
    // The separator: a grey line across the row's bottom edge.
    const QRgb separator = image.pixel(100, 49);
    QVERIFY2(qRed(separator) < 240 && qRed(separator) == qBlue(separator),
             describe(separator).constData());
    // The info picture occupies its 25 x 25 place at (280, 12).
    int ink = 0;
    for (int y = 12; y < 37; ++y)
        for (int x = 280; x < 305; ++x) ink += image.pixel(x, y) != qRgb(255, 255, 255);
    QVERIFY(ink > 50);
}

QTEST_MAIN(tst_ServerLabel)
#include "tst_ServerLabel.moc"
