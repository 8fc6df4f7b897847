// The radio list of the settings window: row placement, one checked row after a
// click, the choice reported also for the checked row, setChecked leaving others.

#include <QSignalSpy>
#include <QTest>

#include "PanelTestKit.h"
#include "config/ConfigList.h"

// Drives the list in a real scene with synthetic clicks and compares its geometry, the checked
// flags of its rows and the signals it sends. Each test builds its own view and list through
// makeList, so no checked state passes from one to the next. Only the theme is shared: it is
// published before the first test and withdrawn after the last.
class tst_ConfigList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }

    void layout();
    void clicks_data();
    void clicks();
    void setCheckedLeavesOthers();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

namespace {
ConfigList* makeList(SceneView& view, int rows) {
    auto* list = new ConfigList;
    // The scene takes ownership here, so callers get a borrowed pointer that dies with the view's
    // scene.
    view.scene().addItem(list);
    for (int i = 0; i < rows; ++i) list->addItem(QStringLiteral("选项 %1").arg(i));
    QApplication::processEvents();  // the layout settles
    return list;
}
}  // namespace

void tst_ConfigList::layout() {
    SceneView view(QSizeF(600, 560));
    ConfigList* list = makeList(view, 4);
    QCOMPARE(list->size(), QSizeF(571, 527));
    QCOMPARE(list->count(), 4);
    for (int i = 0; i < 4; ++i) {
        // Rows are 34 high at a step of 37, which leaves gaps of 3: row 3 spans 126 to 160.
        QCOMPARE(list->row(i)->geometry(), QRectF(25, 15 + 37 * i, 571 - 35, 34));
        QCOMPARE(list->row(i)->text(), QStringLiteral("选项 %1").arg(i));
    }
    QVERIFY(!list->row(4));
    QVERIFY(!list->row(-1));
    QCOMPARE(list->checkedIndex(), -1);
}

void tst_ConfigList::clicks_data() {
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<int>("checked");
    QTest::newRow("one click") << QList<int>{2} << 2;
    QTest::newRow("the same row twice") << QList<int>{2, 2} << 2;
    QTest::newRow("another row after") << QList<int>{0, 3} << 3;
    QTest::newRow("back to the first") << QList<int>{3, 1, 0} << 0;
}

void tst_ConfigList::clicks() {
    QFETCH(QList<int>, clicks);
    QFETCH(int, checked);

    SceneView view(QSizeF(600, 560));
    ConfigList* list = makeList(view, 4);
    // Row 1 is the final row of no case, so the flags below also show that a click clears a row
    // checked by code.
    list->setChecked(1);
    QSignalSpy selected(list, &ConfigList::selected);
    for (int row : clicks) clickOn(view.view(), list->row(row));

    QCOMPARE(selected.count(), clicks.size());
    for (int i = 0; i < clicks.size(); ++i) QCOMPARE(selected.at(i).at(0).toInt(), clicks[i]);
    for (int i = 0; i < list->count(); ++i) QCOMPARE(list->row(i)->checked, i == checked);

    // A click below the rows is the list's own and picks nothing.
    clickAt(view.view(), QPointF(200, 400));
    // The last row ends at 160, well above 400.
    QCOMPARE(selected.count(), clicks.size());
}

void tst_ConfigList::setCheckedLeavesOthers() {
    SceneView view(QSizeF(600, 560));
    ConfigList* list = makeList(view, 3);
    QSignalSpy selected(list, &ConfigList::selected);
    list->setChecked(0);
    list->setChecked(2);
    QVERIFY(list->row(0)->checked);
    QVERIFY(!list->row(1)->checked);
    QVERIFY(list->row(2)->checked);
    list->checkOnly(1);
    QCOMPARE(list->checkedIndex(), 1);
    QVERIFY(!list->row(0)->checked && !list->row(2)->checked);
    // Neither setChecked nor checkOnly emits the signal; it reports clicks.
    QCOMPARE(selected.count(), 0);
}

QTEST_MAIN(tst_ConfigList)
#include "tst_ConfigList.moc"
