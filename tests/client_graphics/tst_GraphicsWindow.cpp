// Window dragging of the frameless view: a press no item keeps starts a drag that moves
// the host window (or the view itself) by the mouse's travel; mouse moves never reach
// the scene.

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>

#include "ItemTestKit.h"
#include "graphics/GraphicsWindow.h"

namespace {
// Counts the hover and mouse-move events that reach it.
class MoveRecorder : public GraphicsWidget {
public:
    MoveRecorder() {
        resize(100, 100);
        setAcceptHoverEvents(true);
    }
    int hovers = 0;
    int moves = 0;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent*) override { ++hovers; }
    void hoverMoveEvent(QGraphicsSceneHoverEvent*) override { ++hovers; }
    void mouseMoveEvent(QGraphicsSceneMouseEvent*) override { ++moves; }
};

void sendMouse(QWidget* viewport, QEvent::Type type, QPoint local, QPoint global,
               Qt::MouseButtons buttons) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, local, global, button, buttons, Qt::NoModifier);
    QApplication::sendEvent(viewport, &event);
}

// A host window around the view, as the main window sits in its frameless host.
struct Fixture {
    explicit Fixture(bool parented) {
        scene = new QGraphicsScene(0, 0, 300, 200);
        if (parented) host = std::make_unique<QWidget>();
        view = new GraphicsWindow(scene, host.get());
        view->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->resize(300, 200);
        if (host) host->resize(300, 200);
        button = new MainButton;
        button->setPos(150, 0);  // 150..394: the left half of the scene is empty
        scene->addItem(button);
        recorder = new MoveRecorder;
        recorder->setPos(0, 100);
        scene->addItem(recorder);
        moved()->move(200, 150);
        moved()->show();
    }
    ~Fixture() {
        if (!host) delete view;
    }
    QWidget* moved() const { return host ? host.get() : static_cast<QWidget*>(view); }

    std::unique_ptr<QWidget> host;
    GraphicsWindow* view = nullptr;
    QGraphicsScene* scene = nullptr;
    MainButton* button = nullptr;
    MoveRecorder* recorder = nullptr;
};
}  // namespace

class tst_GraphicsWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }
    void looksFrameless();
    void ownsItsScene();
    void drag_data();
    void drag();
    void movesReachNoItem();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

void tst_GraphicsWindow::looksFrameless() {
    GraphicsWindow view(new QGraphicsScene, nullptr);
    QVERIFY(view.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(view.frameShape(), QFrame::NoFrame);
    QVERIFY(view.renderHints() & QPainter::Antialiasing);
    QVERIFY(view.renderHints() & QPainter::SmoothPixmapTransform);
}

void tst_GraphicsWindow::ownsItsScene() {
    QPointer<QGraphicsScene> scene = new QGraphicsScene;
    delete new GraphicsWindow(scene, nullptr);
    QVERIFY(scene.isNull());
    delete new GraphicsWindow(nullptr, nullptr);  // no scene is fine too
}

void tst_GraphicsWindow::drag_data() {
    QTest::addColumn<bool>("parented");
    QTest::addColumn<QPoint>("pressAt");  // in the view
    QTest::addColumn<bool>("drags");

    QTest::newRow("empty spot moves the host window") << true << QPoint(40, 40) << true;
    QTest::newRow("empty spot of a lone view moves the view") << false << QPoint(40, 40) << true;
    QTest::newRow("press on a button does not drag") << true << QPoint(270, 120) << false;
    QTest::newRow("corner of the round button is empty") << true << QPoint(152, 2) << true;
    QTest::newRow("an item that keeps the press does not drag") << true << QPoint(50, 150) << false;
}

void tst_GraphicsWindow::drag() {
    QFETCH(bool, parented);
    QFETCH(QPoint, pressAt);
    QFETCH(bool, drags);

    Fixture f(parented);
    QVERIFY(QTest::qWaitForWindowExposed(f.moved()));
    const QPoint start = f.moved()->pos();
    QWidget* viewport = f.view->viewport();
    // The scene finds the pressed item from the global position; the drag measures
    // global positions too. The local ones stay put, as while the window follows.
    const QPoint g0 = viewport->mapToGlobal(pressAt);
    sendMouse(viewport, QEvent::MouseButtonPress, pressAt, g0, Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseMove, pressAt, g0 + QPoint(10, -5), Qt::LeftButton);
    sendMouse(viewport, QEvent::MouseMove, pressAt, g0 + QPoint(37, 21), Qt::LeftButton);
    const QPoint expected = drags ? start + QPoint(37, 21) : start;
    QTRY_COMPARE(f.moved()->pos(), expected);

    // The release ends the drag: later moves leave the window where it is.
    sendMouse(viewport, QEvent::MouseButtonRelease, pressAt, g0 + QPoint(37, 21), Qt::NoButton);
    sendMouse(viewport, QEvent::MouseMove, pressAt, g0 + QPoint(90, 90), Qt::NoButton);
    QTest::qWait(0);
    QCOMPARE(f.moved()->pos(), expected);
    if (parented) QCOMPARE(f.view->pos(), QPoint(0, 0));
}

void tst_GraphicsWindow::movesReachNoItem() {
    Fixture f(true);
    QVERIFY(QTest::qWaitForWindowExposed(f.host.get()));
    QWidget* viewport = f.view->viewport();
    for (int x = 5; x < 95; x += 10)
        sendMouse(viewport, QEvent::MouseMove, QPoint(x, 150),
                  viewport->mapToGlobal(QPoint(x, 150)), Qt::NoButton);
    QCOMPARE(f.recorder->hovers, 0);
    QCOMPARE(f.recorder->moves, 0);

    // No moves while it holds the press either (the press itself tells the scene
    // where the mouse is, which is Qt's own business).
    sendMouse(viewport, QEvent::MouseButtonPress, QPoint(50, 150),
              viewport->mapToGlobal(QPoint(50, 150)), Qt::LeftButton);
    QCOMPARE(f.view->scene()->mouseGrabberItem(), f.recorder);
    for (int x = 50; x < 95; x += 10)
        sendMouse(viewport, QEvent::MouseMove, QPoint(x, 150),
                  viewport->mapToGlobal(QPoint(x, 150)), Qt::LeftButton);
    QCOMPARE(f.recorder->moves, 0);
}

QTEST_MAIN(tst_GraphicsWindow)
#include "tst_GraphicsWindow.moc"
