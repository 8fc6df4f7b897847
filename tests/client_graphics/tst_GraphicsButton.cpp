// Clicks of every concrete button through a real view and scene: a click is a press on
// the button and a release inside its shape, and it carries the state shown.

#include <QSignalSpy>
#include <QTest>

#include "ItemTestKit.h"
#include "graphics/GraphicsWindow.h"

// Sends real mouse presses and releases to every button from allButtons() and checks which pairs
// count as a click. click_data() writes the press and release places as ints; click() casts them
// back to Where, has place() find the point for the button's size, and sends the events through a
// shown GraphicsWindow. Two spies then tell whether both forms of the clicked signal came exactly
// once or not at all, and the button's own state must come out unchanged.
Q_DECLARE_METATYPE(QPointF)

class tst_GraphicsButton : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }
    void click_data();
    void click();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

namespace {
constexpr QPointF kItemOrigin(20, 20);

enum class Where { Centre, Outside, Corner };

// Gives a point in the button's own coordinates; click() adds kItemOrigin to reach the scene. For
// a 244 by 244 button Centre is (122, 122), scene (142, 142), while Outside is scene (8, 8), still
// within the view.
QPointF place(Where where, const QSizeF& size) {
    switch (where) {
        case Where::Centre:
            return QPointF(size.width() / 2, size.height() / 2);
        case Where::Outside:
            return QPointF(-12, -12);  // empty scene, above left of the item
        case Where::Corner:
            return QPointF(0, 0);  // inside the bounding square only
    }
    return {};
}
}  // namespace

void tst_GraphicsButton::click_data() {
    QTest::addColumn<ButtonFactory>("make");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<int>("press");
    QTest::addColumn<int>("release");
    QTest::addColumn<bool>("emits");

    const auto centre = int(Where::Centre), outside = int(Where::Outside),
               corner = int(Where::Corner);
    for (const auto& [name, make] : allButtons()) {
        const QByteArray n(name);
        QTest::newRow(n + " click unchecked") << make << false << centre << centre << true;
        QTest::newRow(n + " click checked") << make << true << centre << centre << true;
        QTest::newRow(n + " release outside") << make << false << centre << outside << false;
        QTest::newRow(n + " press outside") << make << true << outside << centre << false;
    }
    // The round and pill buttons hit only inside their shape, not their bounding square.
    for (const auto& [name, make] : allButtons()) {
        const QByteArray n(name);
        if (n != "MainButton" && n != "FullscreenButton" && n != "RoundedRectButton") continue;
        QTest::newRow(n + " corner") << make << false << corner << corner << false;
        // The button took the press and so holds the mouse: this release does reach it, and only a
        // test against its shape keeps it silent.
        QTest::newRow(n + " release in corner") << make << true << centre << corner << false;
    }
}

void tst_GraphicsButton::click() {
    QFETCH(ButtonFactory, make);
    QFETCH(bool, checked);
    QFETCH(int, press);
    QFETCH(int, release);
    QFETCH(bool, emits);

    // The view deletes the scene and the scene deletes the button, so nothing is freed here.
    auto* scene = new QGraphicsScene(0, 0, 400, 300);
    GraphicsWindow view(scene, nullptr);
    view.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.resize(400, 300);
    GraphicsButton* button = make();
    button->checked = checked;
    button->setPos(kItemOrigin);
    scene->addItem(button);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // The string form tells the two signatures of clicked apart. Both spies must be in place
    // before the press.
    QSignalSpy withState(button, SIGNAL(clicked(bool)));
    QSignalSpy plain(button, SIGNAL(clicked()));
    const QSizeF size = button->size();
    const QPoint pressAt = view.mapFromScene(kItemOrigin + place(Where(press), size));
    const QPoint releaseAt = view.mapFromScene(kItemOrigin + place(Where(release), size));
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, pressAt);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, releaseAt);

    QCOMPARE(withState.count(), emits ? 1 : 0);
    QCOMPARE(plain.count(), emits ? 1 : 0);
    // The spy has no first entry when no click came, so the state is read only where one was
    // expected.
    if (emits) QCOMPARE(withState.first().first().toBool(), checked);
    // The owner alone changes the state.
    QCOMPARE(button->checked, checked);
}

QTEST_MAIN(tst_GraphicsButton)
#include "tst_GraphicsButton.moc"
