// The settings window on a real scene with a recording facade: what it applies
// while it is built, which facade call each click makes, the tabs, the screen tab
// that needs two screens, device names, and a profile file the facade cannot read.

#include <QSignalSpy>
#include <QScreen>
#include <QTest>
#include <QtMath>

#include "PanelTestKit.h"
#include "RecordingConductor.h"
#include "config/ConfigList.h"
#include "config/ConfigWindow.h"
#include "graphics/ConfigCloseButton.h"

namespace {

// A facade with `screens` screens and two audio devices.
struct Fixture {
    // Declared before the window, which holds a pointer to it: members are destroyed in reverse
    // order, so the window goes first and never outlives its facade.
    RecordingConductor conductor;
    std::unique_ptr<ConfigWindow> window;

    explicit Fixture(int screens = 2,
                     std::vector<std::string> devices = {"Built-in Audio", "USB 麦克风"}) {
        // Screens and devices have to be in place before the window is made, because it asks for
        // both while it is being built.
        conductor.screens = screens;
        conductor.audioDevices = std::move(devices);
        window = std::make_unique<ConfigWindow>(&conductor);
        window->show();
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    // Finds an item by type and object name. A plain QGraphicsItem has no object name, so the cast
    // to T comes first. Hidden items are searched too, which lets the tests ask a hidden list or
    // tab about its state. Gives nullptr when nothing matches.
    template <typename T>
    T* named(const char* name) {
        for (QGraphicsItem* item : window->scene()->items())
            if (auto* object = dynamic_cast<T*>(item);
                object && object->objectName() == QLatin1String(name))
                return object;
        return nullptr;
    }
    // The name is the tab's word plus a suffix: "audio" finds the list "audioList" and, in tab(),
    // the button "audioTab".
    ConfigList* list(const char* tab) {
        return named<ConfigList>((QByteArray(tab) + "List").constData());
    }
    GraphicsButton* tab(const char* tab) {
        return named<GraphicsButton>((QByteArray(tab) + "Tab").constData());
    }
    // Row texts from top to bottom. The list itself must exist, but it may have no rows, and then
    // the result is empty.
    QStringList texts(const char* tab) {
        QStringList out;
        ConfigList* l = list(tab);
        for (int i = 0; i < l->count(); ++i) out << l->row(i)->text();
        return out;
    }
    void clickTab(const char* name) { clickOn(*window, tab(name)); }
    // The row's tab has to be the one on show, so tests click the tab first unless they use
    // "mode", which is shown from the start.
    void clickRow(const char* tab, int row) { clickOn(*window, list(tab)->row(row)); }
};

using Calls = std::vector<RecordedCall>;

}  // namespace

// Lets QTest carry a whole call list as a data column. The macro specialises a Qt template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Calls)

class tst_ConfigWindow : public QObject {
    Q_OBJECT
private slots:
    // The theme is published before the first window is built and withdrawn after the last. Every
    // Fixture is local to its test function, so no window is left when the theme goes.
    void initTestCase() { m_theme = std::make_unique<ThemeScope>(); }
    void cleanupTestCase() { m_theme.reset(); }

    void buildApplies();
    void startSelections();
    void click_data();
    void click();
    void checkedRowCallsAgain();
    void tabsKeepRows();
    void screens_data();
    void screens();
    void deviceNames();
    void profileError();
    void noMediaPump();
    void closeAndReopen();
    void escapeCloses();
    void fitScale_data();
    void fitScale();
    void showOverCentresOnTheOwner();

private:
    std::unique_ptr<ThemeScope> m_theme;
};

// Compares the complete log, so order counts and one extra call fails the test. The -3 is audio
// row 1 (1 - 4), the row checked at start. The mode and capture rows checked at start are not sent
// to the facade.
void tst_ConfigWindow::buildApplies() {
    Fixture f(3);
    const Calls expected = {
        {"setAudioDevice", {-3}, {}}, {"audioDeviceCount", {}, {}}, {"audioDeviceName", {0}, {}},
        {"audioDeviceName", {1}, {}}, {"screenCount", {}, {}},      {"setScreen", {0}, {}},
    };
    QVERIFY(f.conductor.log().calls() == expected);
    QCOMPARE(f.window->size(), QSize(800, 600));
    QCOMPARE(f.window->windowTitle(), QStringLiteral("Config"));
    QVERIFY(f.window->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(f.window->scene()->sceneRect(), QRectF(0, 0, 800, 600));
}

void tst_ConfigWindow::startSelections() {
    Fixture f(3);
    QCOMPARE(f.texts("mode"), (QStringList{"办公模式", "影音模式", "性能模式"}));
    // The capture modes are named for what they do; "模式1/2" stay as the old names.
    QCOMPARE(f.texts("capture"), (QStringList{"整个屏幕（模式1）", "仅变化区域（模式2）"}));
    QCOMPARE(f.texts("share"), (QStringList{"整个屏幕", "一个窗口"}));
    // Each profile, capture mode and share choice says in a line what it is for.
    for (const char* tab : {"mode", "capture", "share"}) {
        // The height bound goes with the detail: a row that carries a second line has to be tall
        // enough to show it.
        ConfigList* l = f.list(tab);
        for (int i = 0; i < l->count(); ++i) {
            QVERIFY2(l->row(i)->detail().size() > 8, tab);
            QVERIFY2(l->row(i)->boundingRect().height() >= 52, tab);
        }
    }
    // Audio rows carry no detail line. The first four rows are fixed, and the facade's devices
    // follow from row 4 in the facade's order.
    QCOMPARE(f.list("audio")->row(0)->detail(), QString());
    QCOMPARE(f.texts("audio"), (QStringList{"无", "默认播放设备", "默认录制设备", "默认通信设备",
                                            "Built-in Audio", "USB 麦克风"}));
    QCOMPARE(f.list("mode")->checkedIndex(), 1);
    QCOMPARE(f.list("capture")->checkedIndex(), 0);
    QCOMPARE(f.list("audio")->checkedIndex(), 1);
    QCOMPARE(f.list("screen")->checkedIndex(), 0);
    QCOMPARE(f.list("share")->checkedIndex(), 0);
    QVERIFY(f.list("mode")->isVisible());
    for (const char* hidden : {"capture", "audio", "screen", "share"}) QVERIFY(!f.list(hidden)->isVisible());
    QVERIFY(f.tab("mode")->checked);
    for (const char* other : {"capture", "audio", "screen", "share"}) QVERIFY(!f.tab(other)->checked);
    // Tabs are 53 apart from 73 down, so tab i is at 73 + 53 * i; the fifth is at 73 + 212 = 285.
    // The list starts level with the first tab.
    const qreal tops[] = {73, 126, 179, 232, 285};
    const char* tabs[] = {"mode", "capture", "audio", "screen", "share"};
    for (int i = 0; i < 5; ++i) QCOMPARE(f.tab(tabs[i])->scenePos(), QPointF(0, tops[i]));
    QCOMPARE(f.list("mode")->scenePos(), QPointF(230, 73));
}

// Each row names a tab, a row to click there and the exact calls that click must make. In a call
// the first braces hold the integer arguments and the second the strings.
void tst_ConfigWindow::click_data() {
    QTest::addColumn<QByteArray>("tab");
    QTest::addColumn<int>("row");
    QTest::addColumn<Calls>("calls");

    // Mirror modes count from 1 and rows from 0, so row 2 sends 3.
    for (int i = 0; i < 3; ++i)
        QTest::addRow("mode row %d", i)
            << QByteArray("mode") << i << Calls{{"setMirrorMode", {i + 1}, {}}};
    // The capture mode is set on the pump and not on the facade, so the window fetches the pump
    // first and two calls are logged.
    QTest::newRow("capture 模式1")
        << QByteArray("capture") << 0
        << Calls{{"mediaPump", {}, {}}, {"pump.setCaptureMode", {0}, {}}};
    QTest::newRow("capture 模式2")
        << QByteArray("capture") << 1
        << Calls{{"mediaPump", {}, {}}, {"pump.setCaptureMode", {1}, {}}};
    // Row i sends i - 4. The four fixed rows give -4 to -1, and device rows 4 and 5 give 0 and 1,
    // the same indexes audioDeviceName was asked with.
    for (int i = 0; i < 6; ++i)
        QTest::addRow("audio row %d", i)
            << QByteArray("audio") << i << Calls{{"setAudioDevice", {i - 4}, {}}};
    // Three rows, because click() builds its window with three screens.
    for (int i = 0; i < 3; ++i)
        QTest::addRow("screen row %d", i)
            << QByteArray("screen") << i << Calls{{"setScreen", {i}, {}}};
    QTest::newRow("share the whole screen")
        << QByteArray("share") << 0 << Calls{{"setShareWindow", {}, {""}}};
    QTest::newRow("share one window") << QByteArray("share") << 1 << Calls{{"setShareWindow", {}, {"pick"}}};
}

void tst_ConfigWindow::click() {
    QFETCH(QByteArray, tab);
    QFETCH(int, row);
    QFETCH(Calls, calls);

    Fixture f(3);
    f.clickTab(tab.constData());
    QVERIFY(f.list(tab.constData())->isVisible());
    // Cleared after the tab click and just before the row click, so what building the window
    // logged is not counted.
    f.conductor.log().clear();
    f.clickRow(tab.constData(), row);

    QVERIFY(f.conductor.log().calls() == calls);
    QCOMPARE(f.list(tab.constData())->checkedIndex(), row);
    ConfigList* list = f.list(tab.constData());
    // Exactly one row may be checked, and the rows' own flags must agree with checkedIndex().
    for (int i = 0; i < list->count(); ++i) QCOMPARE(list->row(i)->checked, i == row);
}

// A click on a row that is already checked is not swallowed: it makes the facade call again.
void tst_ConfigWindow::checkedRowCallsAgain() {
    Fixture f;
    f.conductor.log().clear();
    f.clickRow("mode", 2);
    f.clickRow("mode", 2);
    f.clickRow("mode", 1);  // the row checked at start calls too
    const Calls expected = {
        {"setMirrorMode", {3}, {}}, {"setMirrorMode", {3}, {}}, {"setMirrorMode", {2}, {}}};
    QVERIFY(f.conductor.log().calls() == expected);
}

// Every row picked here differs from the one checked at start (mode 0 for 1, audio 5 for 1,
// capture 1 for 0, screen 1 for 0), so a list that fell back to its start row when hidden would be
// noticed.
void tst_ConfigWindow::tabsKeepRows() {
    Fixture f(2);
    f.clickRow("mode", 0);
    f.clickTab("audio");
    f.clickRow("audio", 5);
    f.clickTab("capture");
    f.clickRow("capture", 1);
    f.clickTab("screen");
    f.clickRow("screen", 1);
    // From here on only tabs are clicked, so the log must still be empty at the end.
    f.conductor.log().clear();

    // The shown tab again: nothing changes and nothing is called.
    f.clickTab("screen");
    QVERIFY(f.list("screen")->isVisible());
    QVERIFY(f.tab("screen")->checked);

    f.clickTab("mode");
    QVERIFY(f.list("mode")->isVisible());
    for (const char* hidden : {"capture", "audio", "screen"}) {
        QVERIFY(!f.list(hidden)->isVisible());
        QVERIFY(!f.tab(hidden)->checked);
    }
    QCOMPARE(f.list("mode")->checkedIndex(), 0);
    QCOMPARE(f.list("audio")->checkedIndex(), 5);
    QCOMPARE(f.list("capture")->checkedIndex(), 1);
    QCOMPARE(f.list("screen")->checkedIndex(), 1);
    QVERIFY(f.conductor.log().calls().empty());
}

// One screen gives the same empty list as none: rows appear only when there is a choice to make.
void tst_ConfigWindow::screens_data() {
    QTest::addColumn<int>("screens");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("no screen reported") << 0 << QStringList{};
    QTest::newRow("one screen") << 1 << QStringList{};
    QTest::newRow("two screens") << 2 << QStringList{"显示器 0", "显示器 1"};
    QTest::newRow("three screens") << 3 << QStringList{"显示器 0", "显示器 1", "显示器 2"};
}

void tst_ConfigWindow::screens() {
    QFETCH(int, screens);
    QFETCH(QStringList, rows);

    Fixture f(screens);
    // The tab is still in the scene when there is nothing to choose; it is only hidden. That moves
    // the share tab from the fifth place, 73 + 4 * 53 = 285, to the fourth, 73 + 3 * 53 = 232.
    QCOMPARE(f.tab("screen")->isVisible(), !rows.isEmpty());
    // The share tab takes the screen tab's place when that one is missing.
    QCOMPARE(f.tab("share")->scenePos(), QPointF(0, rows.isEmpty() ? 232 : 285));
    QCOMPARE(f.texts("screen"), rows);
    // An empty list reports -1 as its checked row.
    QCOMPARE(f.list("screen")->checkedIndex(), rows.isEmpty() ? -1 : 0);
    // Screen 0 is applied whatever the count.
    QCOMPARE(int(f.conductor.log().calls("setScreen").size()), 1);
}

void tst_ConfigWindow::deviceNames() {
    // The longest name that fits the 128-byte buffer: 42 three-byte characters
    // and one ASCII letter, 127 bytes.
    const std::string longest = [] {
        std::string s;
        for (int i = 0; i < 42; ++i) s += "声";
        return s + "x";
    }();
    QCOMPARE(int(longest.size()), 127);
    // Three devices after the four fixed rows make seven, so device n is at row 4 + n. A device
    // has to keep its row whatever its name is, since the row number decides which index is sent.
    Fixture f(1, {"", "Monitor of Built-in Audio Analog Stereo", longest});
    const QStringList rows = f.texts("audio");
    QCOMPARE(rows.size(), 7);
    QCOMPARE(rows[4], QString());
    QCOMPARE(rows[5], QStringLiteral("Monitor of Built-in Audio Analog Stereo"));
    // A name cut short by even one byte would lose its final "x" and no longer match.
    QCOMPARE(rows[6], QString::fromUtf8(longest.c_str()));
}

// The facade is made to throw from setMirrorMode, and the window must turn that into one warning
// box and put the check mark back.
void tst_ConfigWindow::profileError() {
    Fixture f;
    f.conductor.log().setThrow("setMirrorMode", "TavoClient.ini: cannot open file");
    // Clearing empties the list of calls but leaves the throw armed; resetBehaviour() below is
    // what disarms it.
    f.conductor.log().clear();
    {
        // Has to exist before the click, because the message box opens while the click is still
        // being handled.
        MessageBoxCloser closer;
        f.clickRow("mode", 2);
        QCOMPARE(closer.count(), 1);
        QCOMPARE(closer.title(), QStringLiteral("TavoClient"));
        QVERIFY2(closer.text().endsWith("\nTavoClient.ini: cannot open file"),
                 qPrintable(closer.text()));
        // This message already names the file, so the window must not put the name in front a
        // second time.
        QCOMPARE(closer.text().count("TavoClient.ini"), 1);
        QCOMPARE(closer.icon(), QMessageBox::Warning);
    }
    // The mode in force stays checked, and nothing else was asked of the facade.
    QCOMPARE(f.list("mode")->checkedIndex(), 1);
    QVERIFY(!f.list("mode")->row(2)->checked);
    // The failed call is logged as well. There is no second setMirrorMode: going back to the old
    // row changes only the list, not the facade.
    QVERIFY(f.conductor.log().calls() == (Calls{{"setMirrorMode", {3}, {}}}));

    // A later good change moves the mode in force; a failure then goes back to it.
    f.conductor.log().resetBehaviour();
    f.clickRow("mode", 0);
    f.conductor.log().setThrow("setMirrorMode", "No such node (Performance.preset)");
    {
        MessageBoxCloser closer;
        f.clickRow("mode", 2);
        QCOMPARE(closer.count(), 1);
        // The property tree does not name the file: the window does.
        QVERIFY2(closer.text().endsWith("\nTavoClient.ini: No such node (Performance.preset)"),
                 qPrintable(closer.text()));
    }
    // Back to row 0, the last mode that was accepted, and not to row 1, which was checked at
    // start.
    QCOMPARE(f.list("mode")->checkedIndex(), 0);
    QVERIFY(!f.list("mode")->row(2)->checked);
}

void tst_ConfigWindow::noMediaPump() {
    Fixture f;
    // Set after the window is built, which is early enough because the pump is asked for at each
    // click.
    f.conductor.hasPump = false;
    f.clickTab("capture");
    f.conductor.log().clear();
    f.clickRow("capture", 1);
    // Without a pump the click stops after asking for it, yet the row is still checked.
    QVERIFY(f.conductor.log().calls() == (Calls{{"mediaPump", {}, {}}}));
    QCOMPARE(f.list("capture")->checkedIndex(), 1);
}

void tst_ConfigWindow::closeAndReopen() {
    Fixture f(2);
    f.clickTab("audio");
    f.clickRow("audio", 0);
    // value(0) gives a null pointer when no cross is visible, so the check below fails cleanly
    // instead of reading past the list.
    ConfigCloseButton* cross = visibleItems<ConfigCloseButton>(*f.window->scene()).value(0);
    QVERIFY(cross);
    QCOMPARE(cross->scenePos(), QPointF(750, 21));
    // The only window on screen, as when the main window sits in the tray:
    // closing it in the running event loop must not count as the program's
    // last window closing (Qt reports that only from inside exec()).
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // The click is queued so that it happens inside exec(). The exit is queued from within it,
    // which gives whatever the closing posts a turn in the loop before the loop ends.
    QTimer::singleShot(0, [&] {
        clickOn(*f.window, cross);
        QTimer::singleShot(0, [] { qApp->exit(0); });
    });
    qApp->exec();
    QVERIFY(!f.window->isVisible());
    QCOMPARE(lastClosed.count(), 0);

    // The same window object is shown again, so the open tab and the checked rows must be as they
    // were left.
    f.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    QVERIFY(f.list("audio")->isVisible());
    QVERIFY(f.tab("audio")->checked);
    QCOMPARE(f.list("audio")->checkedIndex(), 0);
    QCOMPARE(f.list("mode")->checkedIndex(), 1);
}

void tst_ConfigWindow::escapeCloses() {
    Fixture f(2);
    // Space comes first as a counter-check: an ordinary key must leave the window open.
    QTest::keyClick(f.window.get(), Qt::Key_Space);
    QVERIFY(f.window->isVisible());
    QTest::keyClick(f.window.get(), Qt::Key_Escape);
    QVERIFY(!f.window->isVisible());
}

void tst_ConfigWindow::fitScale_data() {
    QTest::addColumn<QSize>("available");
    QTest::addColumn<qreal>("scale");
    // Plenty of room does not enlarge the window: the scale stops at 1.
    QTest::newRow("1920 x 1040 at 100 %") << QSize(1920, 1040) << 1.0;
    // The exact limit: 800 + 32 by 600 + 32 still gives full size.
    QTest::newRow("just room") << QSize(832, 632) << 1.0;
    // 1920 x 1080 at 200 %, less a panel: 960 x 510 logical pixels.
    QTest::newRow("1920 x 1080 at 200 %") << QSize(960, 510) << (510.0 - 32) / 600;
    // Here the width decides: 568 / 800 = 0.71, while the height alone would allow more than 1. In
    // the row above it is the height, 478 / 600, or about 0.80.
    QTest::newRow("narrow") << QSize(600, 1000) << (600.0 - 32) / 800;
}

void tst_ConfigWindow::fitScale() {
    QFETCH(QSize, available);
    QFETCH(qreal, scale);
    QCOMPARE(ConfigWindow::fitScale(available), scale);
}

void tst_ConfigWindow::showOverCentresOnTheOwner() {
    Fixture f(2);
    // The Fixture has already shown the window at full size; it is hidden so that showOver() does
    // the placing and scaling from the start.
    f.window->hide();
    QWidget owner;
    owner.setGeometry(100, 80, 200, 150);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    f.window->showOver(&owner);
    QVERIFY(QTest::qWaitForWindowExposed(f.window.get()));
    const QRect available = owner.screen()->availableGeometry();
    const qreal scale = ConfigWindow::fitScale(available.size());
    // Sizes are rounded down to whole pixels: a scale of 478 / 600 makes the width 637.33, so 637.
    QCOMPARE(f.window->size(), QSize(qFloor(800 * scale), qFloor(600 * scale)));
    // Inside the screen's free area, as near the owner's middle as that allows.
    const QRect placed = f.window->frameGeometry();
    QVERIFY2(available.contains(placed), qPrintable(QString("%1,%2 %3x%4").arg(placed.x()).arg(placed.y())
                                                        .arg(placed.width()).arg(placed.height())));
    if (placed.width() + 200 < available.width())
        QVERIFY(std::abs(placed.center().x() - owner.frameGeometry().center().x()) <= 1);
    // Made smaller, the whole window is still seen and still takes clicks.
    const QRect seen = f.window->mapFromScene(f.window->sceneRect()).boundingRect();
    QVERIFY(seen.width() <= f.window->width() + 1 && seen.height() <= f.window->height() + 1);
    // Building the window has already logged one setAudioDevice, so the count is compared with its
    // value before the click.
    const auto before = f.conductor.log().calls("setAudioDevice").size();
    f.clickTab("audio");
    f.clickRow("audio", 0);
    QCOMPARE(f.conductor.log().calls("setAudioDevice").size(), before + 1);
}

QTEST_MAIN(tst_ConfigWindow)
#include "tst_ConfigWindow.moc"
