// The real main window on a real X server, with a recording facade in place of
// the control library. Boxes answer and calls end from a thread of their own,
// as the library's threads do; clicks go through the view like a user's.
#include "FakeFactory.h"
#include "FakeTrayHost.h"
#include "HostWindow.h"
#include "MainWindow.h"
#include "MessageCatcher.h"
#include "config/ConfigList.h"
#include "config/ConfigWindow.h"
#include "graphics/ConfigLabel.h"
#include "graphics/ConfigButton.h"
#include "graphics/ConfigCloseButton.h"
#include "graphics/ExitButton.h"
#include "graphics/FullscreenButton.h"
#include "graphics/MainButton.h"
#include "graphics/MenuButton.h"
#include "graphics/MinimizeButton.h"
#include "graphics/ServerPanelMenuItem.h"
#include "panels/GraphicsLineEditItem.h"
#include "graphics/RoundedRectButton.h"
#include "panels/ServerLabel.h"
#include "panels/ServerInfoWindow.h"
#include "panels/ServerPanel.h"
#include "panels/SetupWindow.h"

#include <QDBusConnectionInterface>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QGraphicsScene>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <functional>
#include <future>
#include <thread>

namespace {

constexpr uint32_t kExpected = 0x02000003;
constexpr uint32_t kOlder = 0x02000002;
const QString kChooseBox = QString::fromUtf8("请选择主机");

struct Box {
    const char* ipv4;
    unsigned short port;
    const char* name;
    uint32_t version;
};
const Box kA{"10.0.0.1", 8123, "Room A", kExpected};
const Box kB{"10.0.0.2", 8123, "Room B", kExpected};
const Box kOld{"10.0.0.3", 8123, "Room Old", kOlder};

}  // namespace
Q_DECLARE_METATYPE(Box)
namespace {

ServerRecord record(const Box& box) {
    return makeServerRecord(box.ipv4, box.port, box.name, std::string("SN-") + box.name,
                            box.version);
}

ServerList::ServerInfo info(const Box& box) {
    return {box.ipv4, box.port, box.name, QString("SN-") + box.name, box.version, {}};
}

void writeHistory(const QList<Box>& boxes) {
    ServerList list;
    for (int i = boxes.size() - 1; i >= 0; --i) list.bringToFront(info(boxes[i]));
    QVERIFY(list.writeFile());
}

// A window in a host like the program's, with its facade.
class Harness {
public:
    explicit Harness(std::function<void(RecordingConductor&)> prepare = {}) {
        fake_factory::g_prepare = std::move(prepare);
        host = std::make_unique<QWidget>();
        window = new MainWindow(host.get());
        window->move(20, 20);
        host->resize(window->width() + 40, window->height() + 40);
        conductor = fake_factory::g_last;
        fake_factory::g_prepare = {};
        host->show();
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    }

    template <class T>
    T* item(QPointF scenePos = QPointF(-1, -1)) const {
        for (QGraphicsItem* candidate : window->scene()->items()) {
            auto* typed = dynamic_cast<T*>(candidate);
            if (typed && (scenePos.x() < 0 || typed->scenePos() == scenePos)) return typed;
        }
        return nullptr;
    }
    MainButton* mainButton() const { return item<MainButton>(); }
    FullscreenButton* fullscreenButton() const { return item<FullscreenButton>(); }
    RoundedRectButton* serverButton() const { return item<RoundedRectButton>({30, 359}); }
    ServerPanel* panel() const { return item<ServerPanel>(); }
    QTimer* timer() const { return window->findChild<QTimer*>(); }
    QString serverText() const { return serverButton()->text; }

    // The rows of the panel's current list; an old list is hidden at once and
    // deleted on a later turn of the event loop.
    QList<ServerLabel*> currentRows() const {
        QList<ServerLabel*> rows;
        for (QGraphicsItem* candidate : window->scene()->items()) {
            auto* label = dynamic_cast<ServerLabel*>(candidate);
            if (label && label->isVisibleTo(panel())) rows << label;
        }
        return rows;
    }
    int rows() const { return currentRows().size(); }
    // The row once the panel's layout has placed it; null until then.
    ServerLabel* row(int index) const {
        for (ServerLabel* label : currentRows()) {
            if (label->index() == index && label->size().height() == 50) return label;
        }
        return nullptr;
    }

    void click(QGraphicsItem* target, QPointF offset = QPointF(-1, -1)) const {
        QVERIFY(target);
        const QPointF at =
            offset.x() < 0 ? target->sceneBoundingRect().center() : target->scenePos() + offset;
        QTest::mouseClick(window->viewport(), Qt::LeftButton, Qt::NoModifier,
                          window->mapFromScene(at));
        // A click on the main button may start a connection on the facade's
        // thread: its outcome is back once the button no longer says so.
        QTRY_VERIFY(!mainButton()->connecting);
    }

    // From a thread of its own, as the library's discovery thread does.
    void answer(const Box& box) const {
        const ServerRecord r = record(box);
        std::thread([this, r] { conductor->raiseServerFound(r); }).join();
    }
    void callEnd(Reason reason) const {
        std::thread([this, reason] { conductor->raiseCallEnd(reason); }).join();
    }
    // From a thread of its own, as the facade's stream watch does.
    void mirrorState(int32_t state, int32_t reason) const {
        std::thread([this, state, reason] { conductor->raiseMirrorState(state, reason); }).join();
    }

    int count(const std::string& op) const {
        return static_cast<int>(conductor->log().calls(op).size());
    }

    // A box answers and is chosen by itself; then mirroring starts.
    void chooseAndMirror(const Box& box) const {
        answer(box);
        QTRY_COMPARE(serverText(), QString(box.name));
        click(mainButton());
        QTRY_VERIFY(mainButton()->checked);
    }

    ~Harness() {
        host.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::unique_ptr<QWidget> host;
    MainWindow* window = nullptr;
    RecordingConductor* conductor = nullptr;
};


// Runs the application's event loop, with `start` called from inside it, until
// something ends the loop; a loop still running after `ms` is ended with
// kLoopStillRan. Returns the loop's exit code.
constexpr int kLoopStillRan = 77;
int runEventLoop(std::function<void()> start, int ms) {
    QTimer::singleShot(0, start);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kLoopStillRan); });
    guard.start(ms);
    return QCoreApplication::exec();
}

// The settings window's list of sound sources (its row 0 is "无", none).
ConfigList* settingsAudioList() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* settings = qobject_cast<ConfigWindow*>(top))
            for (QGraphicsItem* item : settings->scene()->items())
                if (auto* list = dynamic_cast<ConfigList*>(item); list && list->objectName() == "audioList")
                    return list;
    return nullptr;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startsIdleAndDetects();
    void brokenProfileIsReportedAndTheWindowRuns();
    void historyIsProbedEachRound();
    void automaticChoice_data();
    void automaticChoice();
    void noAutomaticChoiceAfterPanelOpened();
    void mainButtonWithoutBoxOpensTheList();
    void listClosedBeforeAnyBoxKeepsAutomaticChoice();
    void listSaysWhatDetectionFound();
    void choiceSurvivesLaterRounds();
    void failedConnectClearsTheChoice();
    void mirrorThenStop();
    void mirroringWithoutSoundSaysWhy_data();
    void mirroringWithoutSoundSaysWhy();
    void notesUnderTheButtonShowWhole_data();
    void notesUnderTheButtonShowWhole();
    void failedStart_data();
    void failedStart();
    void shareFailureSaysWhatToDo_data();
    void shareFailureSaysWhatToDo();
    void callEnd_data();
    void callEnd();
    void callEndAfterTheUserStoppedIsSilent();
    void callEndWhileStarting_data();
    void callEndWhileStarting();
    void exitWhileConnectingCancelsTheWait();
    void screenFullAfterAFullScreenCall();
    void sessionLockReturnsToIdleSilently();
    void reconnectingShowsOnTheButtonAndTheTray();
    void fullscreenButtonAsksTheBox();
    void panelChoiceGoesToTheFrontOfTheHistory();
    void panelClosedWithoutChoice();
    void unexpectedVersionWarnsButStaysChosen();
    void oneRowPerBoxWithItsAddresses();
    void longNameIsCutToTheButtonWithATooltip();
    void typedAddress_data();
    void typedAddress();
    void typedHostName();
    void typedAddressWaitsForItsAnswer();
    void keyboard();
    void connectingKeepsTheWindowAlive();
    void lockWhileConnectingStopsTheCall();
    void displayChangeReachesTheFacade();
    void settingsOpenOverTheWindow();
    void minimiseButton();
    void closeCrossHidesIntoTheTray();
    void trayMenu();
    void messageWhileHiddenKeepsTheProgram();
    void showWindowBringsItBack();
    void exitButtonEndsAndWritesTheList();
    void closingTheHostEndsTheProgram();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldDir;
    // With TAVO_TEST_TRAY set (and a session bus), a tray is there.
    std::unique_ptr<FakeTrayHost> m_tray;
    // With TAVO_TEST_XEMBED_TRAY set, an X11 panel with a tray (trayer) runs,
    // where a tray icon is a window of the program's inside the panel.
    std::unique_ptr<QProcess> m_panel;
};

void MainWindowTest::initTestCase() {
    if (qEnvironmentVariableIsSet("TAVO_TEST_XEMBED_TRAY")) {
        m_panel = std::make_unique<QProcess>();
        m_panel->setProcessChannelMode(QProcess::ForwardedChannels);
        m_panel->start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                  "--width", "200", "--heighttype", "pixel", "--height", "32"});
        QVERIFY2(m_panel->waitForStarted(), "trayer is not installed (scripts/setup)");
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
    }
    if (qEnvironmentVariableIsSet("TAVO_TEST_TRAY")) {
        m_tray = std::make_unique<FakeTrayHost>();
        QVERIFY(m_tray->start());
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
    }
}

void MainWindowTest::cleanupTestCase() {
    if (!m_panel) return;
    m_panel->terminate();
    if (!m_panel->waitForFinished(5000)) m_panel->kill();
    m_panel->waitForFinished(5000);
}

void MainWindowTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_oldDir = QDir::currentPath();
    QDir::setCurrent(m_dir->path());
}

void MainWindowTest::cleanup() {
    QDir::setCurrent(m_oldDir);
    m_dir.reset();
}

void MainWindowTest::startsIdleAndDetects() {
    MessageCatcher messages;
    Harness h;
    const auto calls = h.conductor->log().calls();
    QVERIFY(!calls.empty());
    QCOMPARE(calls.front(), (RecordedCall{"setMirrorMode", {2}, {}}));
    QCOMPARE(h.count("startServerDetecting"), 1);
    QCOMPARE(h.serverText(), kChooseBox);
    QVERIFY(h.serverButton()->checked);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.fullscreenButton()->isVisible());
    QVERIFY(!h.panel()->isVisible());
    QVERIFY(h.timer()->isActive());
    QCOMPARE(h.timer()->interval(), 5000);
    QCOMPARE(h.window->size(), QSize(322, 495));
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::brokenProfileIsReportedAndTheWindowRuns() {
    MessageCatcher messages;
    Harness h([](RecordingConductor& c) {
        c.log().setThrow("setMirrorMode", "TavoClient.ini: cannot open file");
    });
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown[0].title, QString("TavoClient"));
    QCOMPARE(messages.shown[0].icon, QMessageBox::Warning);
    QVERIFY(messages.shown[0].text.contains("TavoClient.ini"));
    QVERIFY(messages.shown[0].text.contains("cannot open file"));
    // Where the program looked, and how it is meant to be started.
    QVERIFY(messages.shown[0].text.contains(QDir::current().absoluteFilePath("TavoClient.ini")));
    QVERIFY(messages.shown[0].text.contains("tavo-client"));
    // Still detecting and choosing.
    QCOMPARE(h.count("startServerDetecting"), 1);
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));

    // No call without a profile: the box would be asked for a 0 x 0 picture.
    h.click(h.mainButton());
    QCOMPARE(messages.shown.size(), 2);
    QVERIFY(messages.shown[1].text.contains("cannot open file"));
    QCOMPARE(h.count("connectServer"), 0);
    QVERIFY(!h.mainButton()->checked);
    QCOMPARE(h.serverText(), QString(kA.name));

    // Once the file is mended the next click reads it and mirrors.
    h.conductor->log().resetBehaviour();
    h.click(h.mainButton());
    QTRY_VERIFY(h.mainButton()->checked);
    const auto modes = h.conductor->log().calls("setMirrorMode");
    QCOMPARE(modes.size(), std::size_t(3));
    QCOMPARE(modes.back().ints.at(0), 2LL);
    QCOMPARE(h.count("connectServer"), 1);
    QCOMPARE(messages.shown.size(), 2);
    // A profile in force is not read again for the next call.
    h.click(h.mainButton());
    h.click(h.mainButton());
    QTRY_VERIFY(h.mainButton()->checked);
    QCOMPARE(h.count("setMirrorMode"), 3);
}

void MainWindowTest::historyIsProbedEachRound() {
    // The middle entry's address does not fit the record: it is skipped, not cut.
    const Box longName{"10.0.0.9", 8123, "A meeting room name of fifty characters, or so", kExpected};
    writeHistory({kA, {"1234567890.123456", 9000, "Too long", kExpected}, kB, longName});
    Harness h;
    auto probes = h.conductor->log().calls("detectServer");
    QCOMPARE(probes.size(), std::size_t(3));
    QCOMPARE(probes[0].texts.at(1), std::string(kA.ipv4));
    QCOMPARE(probes[0].ints.at(0), 8123);
    QCOMPARE(probes[0].texts.at(2), std::string(kA.name));
    QCOMPARE(probes[1].texts.at(1), std::string(kB.ipv4));

    // A name longer than the record's field is cut to fit, the address whole.
    QCOMPARE(probes[2].texts.at(1), std::string(longName.ipv4));
    QCOMPARE(probes[2].texts.at(2), std::string(longName.name).substr(0, 37));

    h.window->serverTimeout();
    QCOMPARE(h.count("startServerDetecting"), 2);
    QCOMPARE(h.count("detectServer"), 6);
}

void MainWindowTest::automaticChoice_data() {
    QTest::addColumn<QList<Box>>("history");
    QTest::addColumn<QList<Box>>("answers");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<int>("rows");

    const Box aOtherName{kA.ipv4, kA.port, "Room A again", kExpected};
    const Box bOtherPort{kB.ipv4, 9000, kB.name, kExpected};
    QTest::newRow("first box of the expected version")
        << QList<Box>{} << QList<Box>{kA, kB} << kA.name << 2;
    QTest::newRow("another version is listed, not chosen")
        << QList<Box>{} << QList<Box>{kOld} << kChooseBox << 1;
    QTest::newRow("another version first") << QList<Box>{} << QList<Box>{kOld, kB} << kB.name << 2;
    QTest::newRow("the box chosen last takes over")
        << QList<Box>{kB} << QList<Box>{kA, kB} << kB.name << 2;
    QTest::newRow("the box chosen last, another port")
        << QList<Box>{bOtherPort} << QList<Box>{kA, kB} << kA.name << 2;
    QTest::newRow("the same address twice is listed once")
        << QList<Box>{} << QList<Box>{kA, aOtherName} << kA.name << 1;
}

void MainWindowTest::automaticChoice() {
    QFETCH(QList<Box>, history);
    QFETCH(QList<Box>, answers);
    QFETCH(QString, chosen);
    QFETCH(int, rows);
    writeHistory(history);
    MessageCatcher messages;
    Harness h;
    for (const Box& box : answers) h.answer(box);
    QTRY_COMPARE(h.rows(), rows);
    QTRY_COMPARE(h.serverText(), chosen);
    // A choice stops detection; no choice keeps it running.
    QCOMPARE(h.timer()->isActive(), chosen == kChooseBox);
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::noAutomaticChoiceAfterPanelOpened() {
    MessageCatcher messages;
    Harness h([](RecordingConductor& c) { c.log().setResult("connectServer", -6); });
    h.click(h.serverButton());
    QVERIFY(h.panel()->isVisible());
    // Opening the panel the first time starts no round of its own.
    QCOMPARE(h.count("startServerDetecting"), 1);
    h.answer(kA);
    QTRY_COMPARE(h.rows(), 1);
    QCOMPARE(h.serverText(), kChooseBox);

    // Closed without a choice, and later rounds: still nothing chosen by itself.
    h.click(h.item<ConfigCloseButton>({280, 21}));
    QTRY_VERIFY(!h.panel()->isVisible());
    h.window->serverTimeout();
    h.answer(kA);
    QTRY_COMPARE(h.rows(), 1);
    QCOMPARE(h.serverText(), kChooseBox);

    // Chosen by hand; the connect fails, and automatic choice is back.
    h.click(h.serverButton());
    QCOMPARE(h.count("startServerDetecting"), 3);  // a round at once this time
    h.answer(kA);
    QTRY_VERIFY(h.row(0));
    h.click(h.row(0), {100, 25});
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    h.click(h.mainButton());
    QTRY_COMPARE(messages.texts(), QStringList{QString::fromUtf8("投屏失败，请检查主机状态。")});
    h.window->serverTimeout();
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
}

void MainWindowTest::mainButtonWithoutBoxOpensTheList() {
    MessageCatcher messages;
    Harness h;
    h.click(h.mainButton());
    QTRY_VERIFY(h.panel()->isVisible());
    QVERIFY(!h.mainButton()->isVisible());
    QCOMPARE(h.count("connectServer"), 0);
    QCOMPARE(h.count("startMirror"), 0);
    QVERIFY(h.timer()->isActive());
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::listClosedBeforeAnyBoxKeepsAutomaticChoice() {
    Harness h;
    h.click(h.serverButton());
    QVERIFY(h.panel()->isVisible());
    h.click(h.item<ConfigCloseButton>({280, 21}));
    QTRY_VERIFY(!h.panel()->isVisible());
    // Detection goes on, and the first box that answers is chosen.
    QVERIFY(h.timer()->isActive());
    h.window->serverTimeout();
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
}

void MainWindowTest::listSaysWhatDetectionFound() {
    Harness h;
    h.click(h.serverButton());
    QCOMPARE(h.panel()->searchText(), QString::fromUtf8("正在搜索主机…"));
    // A round without an answer is over when the next one begins.
    h.window->serverTimeout();
    QCOMPARE(h.panel()->searchText(), QString::fromUtf8("未找到主机"));
    h.answer(kA);
    QTRY_COMPARE(h.rows(), 1);
    QCOMPARE(h.panel()->searchText(), QString());
    // The box answered in the round before: searching again, not "nothing".
    h.window->serverTimeout();
    QCOMPARE(h.panel()->searchText(), QString::fromUtf8("正在搜索主机…"));
}

void MainWindowTest::choiceSurvivesLaterRounds() {
    // A typed address restarts detection while a box is chosen; each round
    // empties the found boxes and refills them in answer order.
    Harness h;
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    emit h.panel()->manualSetupServer(QUrl("//10.0.0.77"));
    QVERIFY(h.timer()->isActive());

    // Nothing answered yet in the new round: the chosen box is still the one.
    h.window->serverTimeout();
    h.click(h.mainButton());
    QCOMPARE(h.conductor->log().calls("connectServer").at(0).texts, std::vector<std::string>{kA.ipv4});
    h.click(h.mainButton());

    // Another box now answers first, where the chosen one was.
    h.window->serverTimeout();
    h.answer(kOld);
    QTRY_COMPARE(h.rows(), 1);
    QCOMPARE(h.serverText(), QString(kA.name));
    h.click(h.mainButton());
    QCOMPARE(h.conductor->log().calls("connectServer").at(1).texts, std::vector<std::string>{kA.ipv4});
}

void MainWindowTest::failedConnectClearsTheChoice() {
    MessageCatcher messages;
    Harness h([](RecordingConductor& c) { c.log().setResult("connectServer", -6); });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    QVERIFY(!h.timer()->isActive());

    h.click(h.mainButton());
    QTRY_COMPARE(messages.shown.size(), 1);
    const ShownMessage& shown = messages.shown[0];
    QCOMPARE(shown.icon, QMessageBox::Information);
    QCOMPARE(shown.title, QString("TavoClient"));
    QCOMPARE(shown.text, QString::fromUtf8("投屏失败，请检查主机状态。"));
    QCOMPARE(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(h.conductor->log().calls("connectServer").at(0),
             (RecordedCall{"connectServer", {8123}, {kA.ipv4}}));
    QCOMPARE(h.count("startMirror"), 0);
    QCOMPARE(h.serverText(), kChooseBox);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(h.timer()->isActive());
}

void MainWindowTest::mirrorThenStop() {
    MessageCatcher messages;
    Harness h;
    h.chooseAndMirror(kA);
    QCOMPARE(h.conductor->log().calls("connectServer").at(0),
             (RecordedCall{"connectServer", {8123}, {kA.ipv4}}));
    QCOMPARE(h.count("startMirror"), 1);
    // The desktop's share dialog is to belong to the top-level window, named
    // before the start: by its X id under X11, by an exported handle on Wayland.
    const std::vector<RecordedCall> parent = h.conductor->log().calls("setParentWindow");
    QCOMPARE(parent.size(), size_t(1));
    QCOMPARE(parent[0].texts.size(), size_t(1));
    const QString handle = QString::fromStdString(parent[0].texts[0]);
    if (QGuiApplication::platformName() == "xcb")
        QCOMPARE(handle, "x11:" + QString::number(h.window->window()->winId(), 16));
    else if (QGuiApplication::platformName() == "wayland")
        QVERIFY2(handle.startsWith("wayland:") && handle.size() > 8, qPrintable(handle));
    const std::vector<RecordedCall> all = h.conductor->log().calls();
    const auto at = [&all](const char* op) {
        return std::find_if(all.begin(), all.end(), [op](const RecordedCall& c) { return c.op == op; });
    };
    QVERIFY(at("setParentWindow") < at("connectServer"));
    QVERIFY(h.fullscreenButton()->isVisible());
    QVERIFY(!h.fullscreenButton()->checked);
    // The server button cannot open the panel while mirroring.
    QVERIFY(!h.serverButton()->isEnabled());
    h.click(h.serverButton());
    QVERIFY(!h.panel()->isVisible());

    h.click(h.mainButton());
    QCOMPARE(h.count("stopMirror"), 1);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.fullscreenButton()->isVisible());
    QVERIFY(h.serverButton()->isEnabled());
    QCOMPARE(h.serverText(), QString(kA.name));
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::mirroringWithoutSoundSaysWhy_data() {
    QTest::addColumn<int>("sound");          // what the facade says
    QTest::addColumn<bool>("noneChosen");    // the settings' audio row "无"
    QTest::addColumn<QString>("note");       // empty: nothing shown
    QTest::newRow("with sound") << int(SOUND_STREAMS) << false << QString();
    QTest::newRow("no sound here") << int(SOUND_UNAVAILABLE) << false
                                   << QString::fromUtf8("无声音：无法录制声音（声音服务未运行？）");
    QTest::newRow("box takes none") << int(SOUND_BOX_TAKES_NONE) << false
                                    << QString::fromUtf8("无声音：该主机不接收声音");
    QTest::newRow("none chosen") << int(SOUND_STREAMS) << true
                                 << QString::fromUtf8("无声音：设置中的音频设备为“无”");
}

void MainWindowTest::mirroringWithoutSoundSaysWhy() {
    QFETCH(int, sound);
    QFETCH(bool, noneChosen);
    QFETCH(QString, note);
    MessageCatcher messages;
    Harness h([sound](RecordingConductor& c) { c.log().setResult("mirrorSound", sound); });
    if (noneChosen) {
        ConfigList* audio = settingsAudioList();
        QVERIFY(audio);
        emit audio->row(0)->clicked(false);
        QCOMPARE(audio->checkedIndex(), 0);
    }
    h.chooseAndMirror(kA);
    QGraphicsSimpleTextItem* line = nullptr;
    for (QGraphicsItem* item : h.window->scene()->items())
        if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item); text && text->toolTip() == note && !note.isEmpty())
            line = text;
    if (note.isEmpty()) {
        for (QGraphicsItem* item : h.window->scene()->items())
            if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item))
                QVERIFY2(!text->isVisible() || !text->text().startsWith(QString::fromUtf8("无声音")),
                         qPrintable(text->text()));
        return;
    }
    QVERIFY(line);
    QVERIFY(line->isVisible());
    // Under the main button, inside the window.
    QVERIFY(line->sceneBoundingRect().top() >= h.mainButton()->sceneBoundingRect().bottom());
    QVERIFY(line->sceneBoundingRect().bottom() <= 332);
    QVERIFY(line->sceneBoundingRect().left() >= 0 && line->sceneBoundingRect().right() <= 322);
    const QString dir = qEnvironmentVariable("TAVO_SCREENSHOT_DIR");
    if (!dir.isEmpty() && sound == SOUND_UNAVAILABLE && QDir().mkpath(dir))
        h.window->grab().save(dir + "/main-mirroring-no-sound.png");
    // Gone when the mirroring stops.
    h.click(h.mainButton());
    QVERIFY(!line->isVisible());
    QVERIFY(messages.shown.isEmpty());
}

// The line under the main button is cut to the window's width as a last
// resort (the whole text in its tooltip); the program's own notes fit whole,
// in the source language and in English.
void MainWindowTest::notesUnderTheButtonShowWhole_data() {
    QTest::addColumn<QString>("language");  // a translation file; empty: the source texts
    QTest::addColumn<QString>("call");      // the facade call whose result makes the note
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("noneChosen");   // the settings' audio row "无"
    for (const QString& language : {QString(), QStringLiteral("en")}) {
        const QByteArray in = language.isEmpty() ? QByteArray("source") : language.toLatin1();
        QTest::newRow(in + ": no sound here") << language << "mirrorSound" << int(SOUND_UNAVAILABLE) << false;
        QTest::newRow(in + ": box takes none") << language << "mirrorSound" << int(SOUND_BOX_TAKES_NONE) << false;
        QTest::newRow(in + ": no sound chosen") << language << "mirrorSound" << int(SOUND_STREAMS) << true;
        QTest::newRow(in + ": share cancelled") << language << "startMirror" << int(CONDUCTOR_SHARE_CANCELLED)
                                                << false;
    }
}

void MainWindowTest::notesUnderTheButtonShowWhole() {
    QFETCH(QString, language);
    QFETCH(QString, call);
    QFETCH(int, result);
    QFETCH(bool, noneChosen);
    QTranslator translator;
    if (!language.isEmpty()) {
        QVERIFY(translator.load(QStringLiteral(TAVO_TRANSLATIONS_DIR "/") + language + ".qm"));
        QCoreApplication::installTranslator(&translator);
    }
    MessageCatcher messages;
    Harness h([=](RecordingConductor& c) { c.log().setResult(call.toStdString(), result); });
    if (noneChosen) {
        ConfigList* audio = settingsAudioList();
        QVERIFY(audio);
        emit audio->row(0)->clicked(false);
    }
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    h.click(h.mainButton());
    QTRY_VERIFY(!h.mainButton()->connecting);
    QCoreApplication::sendPostedEvents();
    QGraphicsSimpleTextItem* line = nullptr;
    for (QGraphicsItem* item : h.window->scene()->items())
        if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item);
            text && text->isVisible() && !text->toolTip().isEmpty())
            line = text;
    if (!language.isEmpty()) QCoreApplication::removeTranslator(&translator);
    QVERIFY(line);
    QVERIFY(messages.shown.isEmpty());
    QCOMPARE(line->text(), line->toolTip());
}

void MainWindowTest::failedStart_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("refusalCallEnd");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keepsChoice");
    const QString failed = QString::fromUtf8("投屏失败，请检查主机状态。");
    QTest::newRow("no setup answer") << -110 << false << failed << false;
    QTest::newRow("connection lost while waiting") << -6 << false << failed << false;
    QTest::newRow("media library did not start") << -16 << false << failed << false;
    QTest::newRow("box refused, unknown code") << -3 << true << failed << false;
    // The facade also reports the refusal as a call end: one message only.
    QTest::newRow("screen full") << -15 << true << QString::fromUtf8("屏幕已满，请稍后再试") << false;
    // Not the box's fault: it stays chosen.
    QTest::newRow("screen share refused") << int(CONDUCTOR_SHARE_REFUSED) << false
                                          << QString::fromUtf8("屏幕共享被拒绝，未能投屏。") << true;
    QTest::newRow("screen not captured") << int(CONDUCTOR_CAPTURE_FAILED) << false
                                         << QString::fromUtf8("投屏失败：无法获取屏幕画面。") << true;
    QTest::newRow("no picture of the screen") << int(CONDUCTOR_NO_PICTURE) << false
                                              << QString::fromUtf8("桌面没有发送屏幕画面。") << true;
    // A positive result is no success: the box hung up instead of answering.
    QTest::newRow("box hung up instead of answering")
        << 2 << true << QString::fromUtf8("Tavo主机已结束投屏") << true;
}

void MainWindowTest::failedStart() {
    QFETCH(int, result);
    QFETCH(bool, refusalCallEnd);
    QFETCH(QString, text);
    QFETCH(bool, keepsChoice);
    MessageCatcher messages;
    Harness h([=](RecordingConductor& c) {
        c.log().setHandler("startMirror", [&c, result, refusalCallEnd](const RecordedCall&) {
            if (refusalCallEnd)
                std::thread([&c, result] { c.raiseCallEnd(result); }).join();
            return result;
        });
    });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    h.click(h.mainButton());
    QTRY_COMPARE(messages.texts(), QStringList{text});
    QCOMPARE(h.count("startMirror"), 1);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.fullscreenButton()->isVisible());
    QVERIFY(h.serverButton()->isEnabled());
    QCoreApplication::sendPostedEvents();
    QTest::qWait(50);
    QCOMPARE(messages.shown.size(), 1);
    if (keepsChoice) {
        QCOMPARE(h.serverText(), QString(kA.name));
        return;
    }
    QCOMPARE(h.serverText(), kChooseBox);
    QVERIFY(h.timer()->isActive());
    // Automatic choice is back: the box answering again is chosen.
    h.window->serverTimeout();
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
}

void MainWindowTest::shareFailureSaysWhatToDo_data() {
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("desktop");  // XDG_CURRENT_DESKTOP; empty: unset
    QTest::addColumn<QString>("package");     // the facade's screenSharePackage
    QTest::addColumn<QString>("message");     // the message box; empty: none
    QTest::addColumn<QString>("note");        // the line under the main button
    QTest::newRow("dialog cancelled: a note, nothing to close")
        << int(CONDUCTOR_SHARE_CANCELLED) << QByteArray("GNOME") << QString() << QString()
        << QString::fromUtf8("已取消屏幕共享，未投屏。");
    QTest::newRow("no backend for GNOME")
        << int(CONDUCTOR_NO_SCREEN_SHARE) << QByteArray("ubuntu:GNOME") << "xdg-desktop-portal-gnome"
        << QString::fromUtf8("此桌面（ubuntu:GNOME）没有屏幕共享服务，无法投屏。请安装软件包 "
                             "xdg-desktop-portal-gnome，然后重新登录。")
        << QString();
    QTest::newRow("no backend for sway")
        << int(CONDUCTOR_NO_SCREEN_SHARE) << QByteArray("sway") << "xdg-desktop-portal-wlr"
        << QString::fromUtf8("此桌面（sway）没有屏幕共享服务，无法投屏。请安装软件包 xdg-desktop-portal-wlr，然后重新登录。")
        << QString();
    const QString choose = QString::fromUtf8(
        "没有屏幕共享服务，无法投屏。请安装适合此桌面的屏幕共享门户后端（GNOME：xdg-desktop-portal-gnome，"
        "KDE：xdg-desktop-portal-kde，sway 等 wlroots 桌面：xdg-desktop-portal-wlr），然后重新登录。");
    QTest::newRow("no backend, a desktop not known")
        << int(CONDUCTOR_NO_SCREEN_SHARE) << QByteArray("XFCE") << QString()
        << QString::fromUtf8("此桌面（XFCE）") + choose << QString();
    QTest::newRow("no backend, no desktop named")
        << int(CONDUCTOR_NO_SCREEN_SHARE) << QByteArray() << QString()
        << QString::fromUtf8("此桌面（未知）") + choose << QString();
    QTest::newRow("granted without a stream")
        << int(CONDUCTOR_NO_SHARE_STREAM) << QByteArray("GNOME") << QString()
        << QString::fromUtf8("桌面允许了屏幕共享，但没有提供屏幕画面，未能投屏。请重试；如仍不行，请重新登录桌面。")
        << QString();
}

void MainWindowTest::shareFailureSaysWhatToDo() {
    QFETCH(int, result);
    QFETCH(QByteArray, desktop);
    QFETCH(QString, package);
    QFETCH(QString, message);
    QFETCH(QString, note);
    const QByteArray saved = qgetenv("XDG_CURRENT_DESKTOP");
    const bool wasSet = qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP");
    if (desktop.isEmpty())
        qunsetenv("XDG_CURRENT_DESKTOP");
    else
        qputenv("XDG_CURRENT_DESKTOP", desktop);
    MessageCatcher messages;
    Harness h([=](RecordingConductor& c) {
        c.sharePackage = package.toStdString();
        c.log().setResult("startMirror", result);
    });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    h.click(h.mainButton());
    QTRY_VERIFY(!h.mainButton()->connecting);
    QCoreApplication::sendPostedEvents();
    QTest::qWait(50);
    if (wasSet)
        qputenv("XDG_CURRENT_DESKTOP", saved);
    else
        qunsetenv("XDG_CURRENT_DESKTOP");
    QCOMPARE(messages.texts(), message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty()) QCOMPARE(int(messages.shown[0].icon), int(QMessageBox::Warning));
    QVERIFY(!h.mainButton()->checked);
    // The desktop is at fault, not the box: it stays chosen.
    QCOMPARE(h.serverText(), QString(kA.name));
    auto visibleNote = [&]() -> QGraphicsSimpleTextItem* {
        for (QGraphicsItem* item : h.window->scene()->items())
            if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item); text && text->isVisible() &&
                                                                          !text->toolTip().isEmpty())
                return text;
        return nullptr;
    };
    QGraphicsSimpleTextItem* line = visibleNote();
    if (note.isEmpty()) {
        QVERIFY2(!line, line ? qPrintable(line->toolTip()) : "");
        return;
    }
    QVERIFY(line);
    QCOMPARE(line->toolTip(), note);
    QCOMPARE(line->text(), note);
    // Under the main button, inside the window.
    QVERIFY(line->sceneBoundingRect().top() >= h.mainButton()->sceneBoundingRect().bottom());
    QVERIFY(line->sceneBoundingRect().left() >= 0 && line->sceneBoundingRect().right() <= 322);
    const QString dir = qEnvironmentVariable("TAVO_SCREENSHOT_DIR");
    if (!dir.isEmpty() && QDir().mkpath(dir)) h.window->grab().save(dir + "/main-share-cancelled.png");
    // The next start clears it.
    h.conductor->log().setResult("startMirror", 0);
    h.click(h.mainButton());
    QTRY_VERIFY(h.mainButton()->checked);
    QVERIFY(!visibleNote());
}

void MainWindowTest::callEnd_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("keepsChoice");
    QTest::newRow("screen full") << -15 << int(QMessageBox::Warning)
                                 << QString::fromUtf8("屏幕已满，请稍后再试") << false;
    QTest::newRow("box hung up") << 2 << int(QMessageBox::Information)
                                 << QString::fromUtf8("Tavo主机已结束投屏") << true;
    QTest::newRow("screen share ended by the desktop")
        << int(CONDUCTOR_SHARE_REFUSED) << int(QMessageBox::Information)
        << QString::fromUtf8("屏幕共享已结束。") << true;
    QTest::newRow("capture sends no picture")
        << int(CONDUCTOR_NO_PICTURE) << int(QMessageBox::Warning) << QString::fromUtf8("桌面没有发送屏幕画面。") << true;
    QTest::newRow("connection lost") << -6 << int(QMessageBox::Warning)
                                     << QString::fromUtf8("与Tavo连接中断") << false;
    QTest::newRow("undecodable message") << -11 << int(QMessageBox::Warning)
                                         << QString::fromUtf8("与Tavo连接中断") << false;
}

void MainWindowTest::callEnd() {
    QFETCH(int, reason);
    QFETCH(int, icon);
    QFETCH(QString, text);
    QFETCH(bool, keepsChoice);
    MessageCatcher messages;
    Harness h;
    h.chooseAndMirror(kA);
    h.callEnd(reason);
    QTRY_COMPARE(messages.shown.size(), 1);
    QCOMPARE(int(messages.shown[0].icon), icon);
    QCOMPARE(messages.shown[0].title, QString("TavoClient"));
    QCOMPARE(messages.shown[0].text, text);
    QCOMPARE(h.count("stopMirror"), 1);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.fullscreenButton()->isVisible());
    if (keepsChoice) {
        // The same box is mirrored again with one click.
        QCOMPARE(h.serverText(), QString(kA.name));
        QVERIFY(!h.timer()->isActive());
        h.click(h.mainButton());
        QTRY_VERIFY(h.mainButton()->checked);
        QCOMPARE(h.conductor->log().calls("connectServer").at(1).texts,
                 std::vector<std::string>{kA.ipv4});
        return;
    }
    QCOMPARE(h.serverText(), kChooseBox);
    QVERIFY(h.timer()->isActive());

    h.window->serverTimeout();
    h.answer(kB);
    QTRY_COMPARE(h.serverText(), QString(kB.name));

    // The ended call's session closing later (the box is switched off) is no
    // news: the new choice stays and nothing is shown.
    h.callEnd(-6);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(h.serverText(), QString(kB.name));
    QCOMPARE(h.count("stopMirror"), 1);
}

void MainWindowTest::screenFullAfterAFullScreenCall() {
    MessageCatcher messages;
    Harness h;
    h.chooseAndMirror(kA);
    h.click(h.fullscreenButton());
    std::thread([&h] { h.conductor->raiseCallUpdate(true); }).join();
    QTRY_VERIFY(h.fullscreenButton()->checked);
    h.callEnd(2);
    QTRY_COMPARE(messages.shown.size(), 1);
    QTRY_VERIFY(!messages.open());
    h.window->serverTimeout();
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));

    // The next call is refused as the facade refuses it: a result and a call end.
    h.conductor->log().setHandler("startMirror", [&h](const RecordedCall&) {
        std::thread([&h] { h.conductor->raiseCallEnd(-15); }).join();
        return -15;
    });
    h.click(h.mainButton());
    QTRY_COMPARE(messages.shown.size(), 2);
    QCOMPARE(messages.shown[1].text, QString::fromUtf8("屏幕已满，请稍后再试"));
    QTRY_VERIFY(!messages.open());
    QVERIFY(!h.mainButton()->checked);
}

void MainWindowTest::callEndAfterTheUserStoppedIsSilent() {
    MessageCatcher messages;
    Harness h;
    h.chooseAndMirror(kA);
    h.click(h.mainButton());
    QVERIFY(!h.mainButton()->checked);
    h.callEnd(-6);
    QCoreApplication::sendPostedEvents();
    QVERIFY(messages.shown.isEmpty());
    QCOMPARE(h.serverText(), QString(kA.name));
    QVERIFY(!h.timer()->isActive());
    // The box is still chosen: the next click mirrors again.
    h.click(h.mainButton());
    QTRY_VERIFY(h.mainButton()->checked);
}

void MainWindowTest::callEndWhileStarting_data() {
    QTest::addColumn<QString>("during");  // the facade operation that is running
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("text");    // empty: mirroring, nothing shown
    QTest::addColumn<bool>("keepsChoice");
    // The call ends while the pump starts (the user in the desktop's share
    // dialog) and the start still answers 0: the end is not lost.
    QTest::newRow("box hangs up while the pump starts")
        << "startMirror" << 2 << QString::fromUtf8("Tavo主机已结束投屏") << true;
    QTest::newRow("connection lost while the pump starts")
        << "startMirror" << -6 << QString::fromUtf8("与Tavo连接中断") << false;
    // The previous call's session closing while the new login runs is news of
    // that older call, not of this one.
    QTest::newRow("older session closes during the login") << "connectServer" << -6 << QString() << true;
}

void MainWindowTest::callEndWhileStarting() {
    QFETCH(QString, during);
    QFETCH(int, reason);
    QFETCH(QString, text);
    QFETCH(bool, keepsChoice);
    MessageCatcher messages;
    Harness h([=](RecordingConductor& c) {
        c.log().setHandler(during.toStdString(), [&c, reason](const RecordedCall&) {
            std::thread([&c, reason] { c.raiseCallEnd(reason); }).join();
            // The queued call end reaches the window before this result does.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        });
    });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    h.click(h.mainButton());
    QCoreApplication::sendPostedEvents();
    QTest::qWait(50);
    if (text.isEmpty()) {
        QVERIFY(h.mainButton()->checked);
        QVERIFY(h.fullscreenButton()->isVisible());
        QVERIFY(messages.shown.isEmpty());
        return;
    }
    QTRY_COMPARE(messages.texts(), QStringList{text});
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.fullscreenButton()->isVisible());
    QVERIFY(h.serverButton()->isEnabled());
    QCOMPARE(h.count("stopMirror"), 1);
    QCOMPARE(h.serverText(), keepsChoice ? QString(kA.name) : kChooseBox);
}

void MainWindowTest::exitWhileConnectingCancelsTheWait() {
    // A box that never answers the login: only cancelWaits ends the wait early.
    auto cancelled = std::make_shared<std::promise<void>>();
    std::shared_future<void> cancel = cancelled->get_future().share();
    auto endedByCancel = std::make_shared<std::atomic<bool>>(false);
    Harness h([=](RecordingConductor& c) {
        c.log().setHandler("connectServer", [cancel, endedByCancel](const RecordedCall&) {
            *endedByCancel = cancel.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            return int(CONDUCTOR_CANCELLED);
        });
        c.log().setHandler("cancelWaits", [cancelled](const RecordedCall&) {
            cancelled->set_value();
            return 0;
        });
    });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    QTest::mouseClick(h.window->viewport(), Qt::LeftButton, Qt::NoModifier,
                      h.window->mapFromScene(h.mainButton()->sceneBoundingRect().center()));
    QTRY_COMPARE(h.count("connectServer"), 1);
    QVERIFY(h.mainButton()->connecting);
    // The exit button, then the tear-down that follows the event loop's end:
    // the wait is cancelled there rather than sat out.
    const QPoint exit = h.window->mapFromScene(h.item<ExitButton>()->sceneBoundingRect().center());
    QCOMPARE(runEventLoop([&] { QTest::mouseClick(h.window->viewport(), Qt::LeftButton, Qt::NoModifier, exit); },
                          5000),
             0);
    h.host.reset();
    QVERIFY(*endedByCancel);
}

void MainWindowTest::sessionLockReturnsToIdleSilently() {
    MessageCatcher messages;
    Harness h;
    h.chooseAndMirror(kA);
    h.window->stop();
    QCOMPARE(h.count("stopMirror"), 1);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.fullscreenButton()->isVisible());
    QCOMPARE(h.serverText(), QString(kA.name));
    QVERIFY(messages.shown.isEmpty());
    // The same box is mirrored again with one click.
    h.click(h.mainButton());
    QCOMPARE(h.count("connectServer"), 2);
    QCOMPARE(h.conductor->log().calls("connectServer").at(1).texts,
             std::vector<std::string>{kA.ipv4});
}

// The facade lost the call and gets it back: the window keeps mirroring and
// says so on the main button and the tray icon; back again, it looks as
// before (the box's full screen kept); a click meanwhile stops it for good;
// the final lost connection after the time-out ends it with its message.
void MainWindowTest::reconnectingShowsOnTheButtonAndTheTray() {
    MessageCatcher messages;
    Harness h;
    QCOMPARE(h.conductor->log().calls("setResumeNotify").size(), size_t(1));
    QCOMPARE(h.conductor->log().calls("setResumeNotify").at(0).ints, std::vector<long long>{1});
    h.chooseAndMirror(kA);
    auto* tray = h.window->findChild<QSystemTrayIcon*>();
    QVERIFY(tray);
    const QString mirroringTip = tray->toolTip();
    h.click(h.fullscreenButton());
    QVERIFY(h.fullscreenButton()->checked);

    h.mirrorState(CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED);
    QTRY_VERIFY(h.mainButton()->reconnecting);
    QVERIFY(h.mainButton()->checked);
    QVERIFY(!h.serverButton()->isEnabled());
    QVERIFY2(tray->toolTip().contains(MainWindow::tr("TavoClient：正在重新连接…")), qPrintable(tray->toolTip()));
    h.mirrorState(CONDUCTOR_STATE_MIRRORING, 0);
    QTRY_VERIFY(!h.mainButton()->reconnecting);
    QVERIFY(h.mainButton()->checked);
    QVERIFY2(h.fullscreenButton()->checked, "the same call: the box keeps its full screen");
    QCOMPARE(tray->toolTip(), mirroringTip);
    QCOMPARE(h.count("stopMirror"), 0);

    // A click while it tries: stopped for good.
    h.mirrorState(CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED);
    QTRY_VERIFY(h.mainButton()->reconnecting);
    h.click(h.mainButton());
    QCOMPARE(h.count("stopMirror"), 1);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.mainButton()->reconnecting);
    QCOMPARE(tray->toolTip(), QString("TavoClient"));
    // A state still on its way after the stop changes nothing.
    h.mirrorState(CONDUCTOR_STATE_MIRRORING, 0);
    QCoreApplication::processEvents();
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(messages.shown.isEmpty());

    // The session lock while it tries: stopped for good, silently.
    h.click(h.mainButton());
    QTRY_VERIFY(h.mainButton()->checked);
    h.mirrorState(CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED);
    QTRY_VERIFY(h.mainButton()->reconnecting);
    h.window->stop();
    QCOMPARE(h.count("stopMirror"), 2);
    QVERIFY(!h.mainButton()->checked);
    QVERIFY(!h.mainButton()->reconnecting);
    QVERIFY(messages.shown.isEmpty());

    // The time runs out: the lost connection, as without resume.
    h.click(h.mainButton());
    QTRY_VERIFY(h.mainButton()->checked);
    h.mirrorState(CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED);
    QTRY_VERIFY(h.mainButton()->reconnecting);
    h.callEnd(CONDUCTOR_CONNECT_FAILED);
    QTRY_VERIFY(!h.mainButton()->checked);
    QVERIFY(!h.mainButton()->reconnecting);
    QTRY_COMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown.at(0).text, MainWindow::tr("与Tavo连接中断"));
}

void MainWindowTest::fullscreenButtonAsksTheBox() {
    Harness h;
    h.chooseAndMirror(kA);
    h.click(h.fullscreenButton());
    QCOMPARE(h.count("requestFullscreen"), 1);
    QVERIFY(h.fullscreenButton()->checked);
    h.click(h.fullscreenButton());
    QCOMPARE(h.count("exitFullscreen"), 1);
    QVERIFY(!h.fullscreenButton()->checked);
    // The box reports full screen by itself.
    std::thread([&h] { h.conductor->raiseCallUpdate(true); }).join();
    QTRY_VERIFY(h.fullscreenButton()->checked);
}

void MainWindowTest::panelChoiceGoesToTheFrontOfTheHistory() {
    MessageCatcher messages;
    writeHistory({kA});
    {
        Harness h;
        h.answer(kA);
        h.answer(kB);
        QTRY_COMPARE(h.rows(), 2);
        h.click(h.serverButton());
        QVERIFY(h.panel()->isVisible());
        QVERIFY(!h.mainButton()->isVisible());
        QTRY_VERIFY(h.row(1));
        h.click(h.row(1), {100, 25});
        QTRY_VERIFY(!h.panel()->isVisible());
        QVERIFY(h.mainButton()->isVisible());
        QCOMPARE(h.serverText(), QString(kB.name));
        QCOMPARE(h.count("stopMirror"), 1);
        QVERIFY(!h.timer()->isActive());
        // Written at once, not only when the window goes: a crash keeps it.
        ServerList now(ServerList::readFile());
        QCOMPARE(now.count(), 2);
        QCOMPARE(now.at(0).ipv4, QString(kB.ipv4));
        h.click(h.mainButton());
        QCOMPARE(h.conductor->log().calls("connectServer").at(0).texts,
                 std::vector<std::string>{kB.ipv4});
    }
    // And when the window goes: the chosen box first.
    ServerList saved(ServerList::readFile());
    QCOMPARE(saved.count(), 2);
    QCOMPARE(saved.at(0).ipv4, QString(kB.ipv4));
    QCOMPARE(saved.at(1).ipv4, QString(kA.ipv4));
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::panelClosedWithoutChoice() {
    Harness h;
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    h.click(h.serverButton());
    h.click(h.item<ConfigCloseButton>({280, 21}));
    QTRY_VERIFY(!h.panel()->isVisible());
    QCOMPARE(h.serverText(), kChooseBox);
    QVERIFY(!h.timer()->isActive());
    h.click(h.mainButton());
    QCOMPARE(h.count("connectServer"), 0);
}

void MainWindowTest::unexpectedVersionWarnsButStaysChosen() {
    MessageCatcher messages;
    Harness h;
    h.answer(kOld);
    QTRY_COMPARE(h.rows(), 1);
    h.click(h.serverButton());
    QTRY_VERIFY(h.row(0));
    h.click(h.row(0), {100, 25});
    QTRY_COMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown[0].icon, QMessageBox::Warning);
    // Both versions, and what the user can do about it.
    QCOMPARE(messages.shown[0].text,
             QString::fromUtf8("主机“Room Old”的软件版本为 2.0.2，本程序适用于 2.0.3。\n投屏可能仍可进行；"
                               "如画面或声音出现问题，请将主机或本程序更新到相同版本。"));
    QCOMPARE(h.serverText(), QString(kOld.name));
    h.click(h.mainButton());
    QCOMPARE(h.conductor->log().calls("connectServer").at(0).texts,
             std::vector<std::string>{kOld.ipv4});
}

void MainWindowTest::oneRowPerBoxWithItsAddresses() {
    MessageCatcher messages;
    Harness h;
    h.click(h.serverButton());
    // Box A answers from two networks and from 127.0.0.1 (once "localhost" was
    // added): one box by its serial, one row. A box without a serial cannot be
    // told apart by it: a row per address.
    const Box aWired{"10.0.0.1", 8123, "Room A", kExpected};
    const Box aWifi{"172.16.4.9", 8123, "Room A", kExpected};
    const Box aLocal{"127.0.0.1", 8123, "Room A", kExpected};
    h.answer(aWired);
    h.answer(kB);
    h.answer(aWifi);
    h.answer(aLocal);
    h.answer(aWifi);
    for (const char* ipv4 : {"10.0.0.7", "10.0.0.8"}) {
        const ServerRecord r = makeServerRecord(ipv4, 8123, "No serial", "", kExpected);
        std::thread([&h, r] { h.conductor->raiseServerFound(r); }).join();
    }
    QTRY_COMPARE(h.rows(), 4);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(h.rows(), 4);
    QTRY_VERIFY(h.row(0));
    QCOMPARE(h.row(0)->text(), QString("Room A"));
    QCOMPARE(h.row(1)->text(), QString("Room B"));

    // The row's details name every address it answered from, the first first.
    h.click(h.row(0), {300, 25});
    // The list's details dialog (the history page has one of its own).
    ServerInfoWindow* details = nullptr;
    for (QGraphicsItem* candidate : h.window->scene()->items())
        if (auto* dialog = dynamic_cast<ServerInfoWindow*>(candidate); dialog && dialog->parentItem() == h.panel())
            details = dialog;
    QVERIFY(details);
    QTRY_VERIFY(details->isVisible());
    QCOMPARE(details->values().at(1), QString("10.0.0.1, 172.16.4.9, 127.0.0.1"));
    // Chosen, the box is reached at the address it answered from first.
    details->close();
    h.click(h.row(0), {100, 25});
    QTRY_COMPARE(h.serverText(), QString("Room A"));
    h.click(h.mainButton());
    QCOMPARE(h.conductor->log().calls("connectServer").at(0).texts, std::vector<std::string>{"10.0.0.1"});
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::longNameIsCutToTheButtonWithATooltip() {
    // Within the record's 37 bytes, and wider than the button.
    const QString name = QString::fromUtf8("Großer Konferenzraum Nordflügel");
    const Box longName{"10.0.0.5", 8123, "Großer Konferenzraum Nordflügel", kExpected};
    Harness h;
    h.answer(longName);
    QTRY_COMPARE(h.serverText(), name);
    RoundedRectButton* button = h.serverButton();
    QVERIFY(button->textCut());
    QCOMPARE(button->toolTip(), name);
    // Inside the button's white pill nothing is drawn near its right end: the
    // text stops before the rounded edge instead of running past it.
    const QImage shot = h.window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect pill = button->sceneBoundingRect().toRect();
    const int dpr = int(h.window->devicePixelRatioF());
    for (int x = pill.right() - 8; x <= pill.right() - 3; ++x) {
        for (int y = pill.top() + 8; y <= pill.bottom() - 8; ++y) {
            const QColor c = shot.pixelColor(x * dpr, y * dpr);
            QVERIFY2(c.lightness() > 240, qPrintable(QString("(%1, %2) %3").arg(x).arg(y).arg(c.name())));
        }
    }
    const QString dir = qEnvironmentVariable("TAVO_SCREENSHOT_DIR");
    if (!dir.isEmpty() && QDir().mkpath(dir)) shot.save(dir + "/long-box-name.png");
    // A short name is drawn whole and needs no tooltip.
    h.window->serverTimeout();
    h.click(h.serverButton());
    h.answer(kA);
    QTRY_VERIFY(h.row(0));
    h.click(h.row(0), {100, 25});
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    QVERIFY(!button->textCut());
    QCOMPARE(button->toolTip(), QString());
}

void MainWindowTest::typedAddress_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("ipv4");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");
    QTest::newRow("address and port") << "192.168.7.20:9000"
                                      << "192.168.7.20" << 9000 << QString();
    QTest::newRow("bare address") << "192.168.7.20"
                                  << "192.168.7.20" << 65535 << QString();
    QTest::newRow("fifteen characters") << "255.255.255.255"
                                        << "255.255.255.255" << 65535 << QString();

    QTest::newRow("nothing typed") << "" << QString() << 0 << QString::fromUtf8("主机地址无效。");
}

void MainWindowTest::typedAddress() {
    QFETCH(QString, typed);
    QFETCH(QString, ipv4);
    QFETCH(int, port);
    QFETCH(QString, message);
    MessageCatcher messages;
    Harness h;
    const int before = h.count("detectServer");
    // What the host dialog sends: the text after "//", parsed tolerantly.
    emit h.panel()->manualSetupServer(QUrl("//" + typed, QUrl::TolerantMode));
    QVERIFY(h.timer()->isActive());
    if (message.isEmpty()) {
        const auto probes = h.conductor->log().calls("detectServer");
        QCOMPARE(static_cast<int>(probes.size()), before + 1);
        QCOMPARE(QString::fromStdString(probes.back().texts.at(1)), ipv4);
        QCOMPARE(probes.back().ints.at(0), port);
        QVERIFY(messages.shown.isEmpty());
    } else {
        QCOMPARE(h.count("detectServer"), before);
        QTRY_COMPARE(messages.texts(), QStringList{message});
    }
}

void MainWindowTest::typedHostName() {
    // Names are resolved, which may ask a name server: only inside a network
    // namespace of the test's own, where none can be reached.
    if (qgetenv("TAVO_NETNS") != "fresh") QSKIP("needs tests/tools/in-netns");
    MessageCatcher messages;
    Harness h;
    h.click(h.serverButton());
    const int before = h.count("detectServer");
    // Resolved from the hosts file: the IPv4 address is probed, the name and
    // the port go with it.
    emit h.panel()->manualSetupServer(QUrl("//localhost:9000", QUrl::TolerantMode));
    QTRY_COMPARE(h.count("detectServer"), before + 1);
    const RecordedCall probe = h.conductor->log().calls("detectServer").back();
    QCOMPARE(probe.texts.at(1), std::string("127.0.0.1"));
    QCOMPARE(probe.ints.at(0), 9000);
    QCOMPARE(probe.texts.at(2), std::string("localhost"));

    // The longest name DNS allows, which resolves nowhere: the dialog says so.
    const QString label(63, QLatin1Char('a'));
    const QString name = label + '.' + label + '.' + label + '.' + QString(53, QLatin1Char('b')) + ".invalid";
    QCOMPARE(name.size(), 253);
    emit h.panel()->manualSetupServer(QUrl("//" + name, QUrl::TolerantMode));
    SetupWindow* dialog = h.item<SetupWindow>();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 20000);
    // The name's middle gives way to fit the dialog.
    const QString shown = dialog->message();
    QVERIFY2(shown.startsWith(QString::fromUtf8("无法解析主机名“aaaa")), qPrintable(shown));
    QVERIFY2(shown.endsWith(QString::fromUtf8(".invalid”")), qPrintable(shown));
    QVERIFY(shown.contains(QChar(0x2026)));
    QCOMPARE(h.count("detectServer"), before + 1);
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::typedAddressWaitsForItsAnswer() {
    MessageCatcher messages;
    Harness h;
    h.click(h.serverButton());
    h.click(h.item<MenuButton>());
    h.click(h.item<ServerPanelMenuItem>({178, 91}));
    SetupWindow* dialog = h.item<SetupWindow>();
    QTRY_VERIFY(dialog->isVisible());

    // No box answers there: the dialog stays and says so.
    QTest::keyClicks(h.window, "10.0.0.77");
    QTest::keyClick(h.window, Qt::Key_Return);
    QCOMPARE(h.conductor->log().calls("detectServer").back().texts.at(1), std::string("10.0.0.77"));
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->status().contains("10.0.0.77"));
    QTRY_COMPARE_WITH_TIMEOUT(dialog->message(), QString::fromUtf8("10.0.0.77 上没有主机应答"), 10000);
    QVERIFY(dialog->isVisible());

    // Answered, it closes, and the box is listed.
    QTest::keyClick(h.window, Qt::Key_Return);
    QVERIFY(dialog->status().contains("10.0.0.77"));
    h.answer({"10.0.0.77", 8090, "Room 77", kExpected});
    QTRY_VERIFY(!dialog->isVisible());
    QTRY_VERIFY(h.row(0));
    QCOMPARE(h.row(0)->text(), QString("Room 77"));
    QTest::qWait(3500);  // past the wait: the answer ended it
    QVERIFY(dialog->message().isEmpty());
    QVERIFY(!dialog->isVisible());
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::connectingKeepsTheWindowAlive() {
    // A box that takes its time to answer the login.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> answered = release->get_future().share();
    MessageCatcher messages;
    Harness h([answered](RecordingConductor& c) {
        c.log().setHandler("connectServer", [answered](const RecordedCall&) {
            answered.wait_for(std::chrono::seconds(30));
            return 0;
        });
    });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    QTest::mouseClick(h.window->viewport(), Qt::LeftButton, Qt::NoModifier,
                      h.window->mapFromScene(h.mainButton()->sceneBoundingRect().center()));
    QTRY_VERIFY(h.mainButton()->connecting);
    QTRY_COMPARE(h.count("connectServer"), 1);

    // Meanwhile the window paints, takes clicks and hears from the library.
    const QImage connecting = h.window->grab().toImage();
    QVERIFY(!connecting.isNull());
    QTest::mouseClick(h.window->viewport(), Qt::LeftButton, Qt::NoModifier,
                      h.window->mapFromScene(h.mainButton()->sceneBoundingRect().center()));
    QTest::mouseClick(h.window->viewport(), Qt::LeftButton, Qt::NoModifier,
                      h.window->mapFromScene(h.item<ConfigButton>()->sceneBoundingRect().center()));
    ConfigWindow* settings = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ConfigWindow*>(top)) settings = found;
    QVERIFY(settings);
    QTRY_VERIFY(settings->isVisible());
    QVERIFY(!settings->isEnabled());
    QVERIFY(!h.serverButton()->isEnabled());
    h.answer(kB);
    QTRY_COMPARE(h.rows(), 2);
    QVERIFY(!h.mainButton()->checked);

    release->set_value();
    QTRY_VERIFY(h.mainButton()->checked);
    QVERIFY(!h.mainButton()->connecting);
    QVERIFY(settings->isEnabled());
    // The click while connecting was ignored: one connection, one call.
    QCOMPARE(h.count("connectServer"), 1);
    QCOMPARE(h.count("startMirror"), 1);
    QVERIFY(messages.shown.isEmpty());
    settings->close();

    // Every facade call ran on one thread, and not on the GUI thread.
    const auto calls = h.conductor->log().calls();
    for (const RecordedCall& call : calls) {
        QVERIFY2(call.thread == calls.front().thread, call.op.c_str());
        QVERIFY2(call.thread != std::this_thread::get_id(), call.op.c_str());
    }
}

void MainWindowTest::lockWhileConnectingStopsTheCall() {
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> answered = release->get_future().share();
    Harness h([answered](RecordingConductor& c) {
        c.log().setHandler("startMirror", [answered](const RecordedCall&) {
            answered.wait_for(std::chrono::seconds(30));
            return 0;
        });
    });
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    QTest::mouseClick(h.window->viewport(), Qt::LeftButton, Qt::NoModifier,
                      h.window->mapFromScene(h.mainButton()->sceneBoundingRect().center()));
    QTRY_VERIFY(h.mainButton()->connecting);
    h.window->stop();
    release->set_value();
    QTRY_VERIFY(!h.mainButton()->connecting);
    QTRY_COMPARE(h.count("stopMirror"), 1);
    QVERIFY(!h.mainButton()->checked);
    QCOMPARE(h.serverText(), QString(kA.name));
}

void MainWindowTest::keyboard() {
    MessageCatcher messages;
    Harness h;
    QApplication::setActiveWindow(h.host.get());
    QTRY_VERIFY(h.window->hasFocus());
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    // The main button has the focus: Space starts, Return stops.
    QTest::keyClick(h.window, Qt::Key_Space);
    QTRY_VERIFY(h.mainButton()->checked);
    QCOMPARE(h.count("connectServer"), 1);
    QTest::keyClick(h.window, Qt::Key_Return);
    QTRY_VERIFY(!h.mainButton()->checked);
    QCOMPARE(h.count("stopMirror"), 1);

    // Escape closes the typed-address dialog first, then the list.
    h.click(h.serverButton());
    QVERIFY(h.panel()->isVisible());
    h.click(h.item<MenuButton>());
    h.click(h.item<ServerPanelMenuItem>({178, 91}));
    SetupWindow* dialog = h.item<SetupWindow>();
    QTRY_VERIFY(dialog->isVisible());
    QTest::keyClicks(h.window, "10.0.0.5");
    QCOMPARE(dialog->field()->toPlainText(), QString("10.0.0.5"));
    QTest::keyClick(h.window, Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    QVERIFY(h.panel()->isVisible());
    QCOMPARE(h.count("detectServer"), 0);
    QTest::keyClick(h.window, Qt::Key_Escape);
    QTRY_VERIFY(!h.panel()->isVisible());
    QVERIFY(h.mainButton()->isVisible());
    // The focus is back on the main button (no box chosen now: the list opens).
    QTest::keyClick(h.window, Qt::Key_Space);
    QTRY_VERIFY(h.panel()->isVisible());
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::settingsOpenOverTheWindow() {
    Harness h;
    h.host->move(700, 300);
    QTRY_COMPARE(h.host->pos(), QPoint(700, 300));
    h.click(h.item<ConfigButton>());
    ConfigWindow* settings = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ConfigWindow*>(top)) settings = found;
    QVERIFY(settings);
    QVERIFY(QTest::qWaitForWindowExposed(settings));
    // Centred on the main window (not where the window system puts a new one).
    const QPoint centre = h.host->frameGeometry().center();
    QTRY_VERIFY2((settings->frameGeometry().center() - centre).manhattanLength() <= 2,
                 qPrintable(QString("%1,%2").arg(settings->x()).arg(settings->y())));
    QTest::keyClick(settings, Qt::Key_Escape);
    QTRY_VERIFY(!settings->isVisible());
}

void MainWindowTest::displayChangeReachesTheFacade() {
    Harness h;
    h.window->displayChange();
    QTRY_COMPARE(h.count("onDisplayChange"), 1);
}

void MainWindowTest::minimiseButton() {
    Harness h;
    h.click(h.item<MinimizeButton>());
    QTRY_VERIFY(h.host->isMinimized());
}

void MainWindowTest::closeCrossHidesIntoTheTray() {
    Harness h;
    h.click(h.item<ConfigCloseButton>({288, 12}));
    if (!m_tray) {
        // No tray to come back from: the window is minimised instead of hidden.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QTRY_VERIFY(h.host->isMinimized());
        QVERIFY(h.host->isVisible());
        return;
    }
    QTRY_VERIFY(!h.host->isVisible());
    QTRY_COMPARE(m_tray->items().size(), 1);
    const QString icon = m_tray->items().last();
    // The icon offers its menu (show, start or stop, exit) to the tray.
    const QString menuPath = m_tray->menuOfLast();
    QVERIFY2(!menuPath.isEmpty() && menuPath != "/NO_DBUSMENU", qPrintable(menuPath));
    // A click on the icon brings the window back and takes the icon away.
    QVERIFY(m_tray->activateLast());
    QTRY_VERIFY(h.host->isVisible());
    QTRY_VERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(icon));
}

namespace {

// The program's tray icon inside an X11 tray: a widget of Qt's own.
QWidget* xembedTrayIcon() {
    for (QWidget* widget : QApplication::allWidgets())
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0) return widget;
    return nullptr;
}

// A real click of the X server's pointer on `widget` (xdotool, XTest).
void xClick(QWidget* widget, int button) {
    QVERIFY(widget);
    // No --sync: it waits for the pointer to move, which it does not when it is
    // there already. XTest keeps the order of the motion and the click.
    const QStringList args{"mousemove", "--window", QString::number(widget->winId()),
                           "8",         "8",        "click", QString::number(button)};
    QCOMPARE(QProcess::execute("xdotool", args), 0);
}

// The right button on the icon until its menu is open (at most five tries): a
// click that comes just after the menu closed may go nowhere.
void openTrayMenu(QMenu* menu) {
    bool open = menu->isVisible();
    for (int i = 0; i < 5 && !open; ++i) {
        QWidget* icon = xembedTrayIcon();
        QVERIFY(icon);
        xClick(icon, 3);
        open = QTest::qWaitFor([menu] { return menu->isVisible(); }, 2000);
    }
    QVERIFY(open);
}

void clickMenuItem(QMenu* menu, const QString& text) {
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == text) chosen = action;
    QVERIFY2(chosen, qPrintable(text));
    QVERIFY(chosen->isEnabled());
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(chosen).center());
}

QStringList menuTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text();
    return texts;
}

// The tray picture's top right corner: teal normally, a red dot while mirroring.
QColor trayCorner(QSystemTrayIcon* tray) {
    return tray->icon().pixmap(128, 128).toImage().pixelColor(100, 24);
}

}  // namespace

void MainWindowTest::trayMenu() {
    if (!m_panel) QSKIP("needs TAVO_TEST_XEMBED_TRAY: an X11 panel with a tray");
    MessageCatcher messages;
    Harness h;
    h.answer(kA);
    QTRY_COMPARE(h.serverText(), QString(kA.name));
    auto* tray = h.window->findChild<QSystemTrayIcon*>();
    auto* menu = h.window->findChild<QMenu*>("trayMenu");
    QVERIFY(tray && menu);
    QCOMPARE(tray->contextMenu(), menu);
    const QColor idle = trayCorner(tray);

    // Into the tray; the right button opens the menu (it crashed the program).
    h.click(h.item<ConfigCloseButton>({288, 12}));
    QTRY_VERIFY(!h.host->isVisible());
    QTRY_VERIFY(xembedTrayIcon() && xembedTrayIcon()->windowHandle() &&
                xembedTrayIcon()->windowHandle()->isExposed());
    openTrayMenu(menu);
    QCOMPARE(menuTexts(menu), (QStringList{QString::fromUtf8("显示窗口"), QString::fromUtf8("开始投屏"),
                                           QString::fromUtf8("退出")}));
    const QString dir = qEnvironmentVariable("TAVO_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        QVERIFY(menu->grab().save(dir + "/tray-menu.png"));
    }

    // Mirroring starts from the menu, and the icon says so.
    clickMenuItem(menu, QString::fromUtf8("开始投屏"));
    QTRY_VERIFY(h.mainButton()->checked);
    QCOMPARE(h.count("connectServer"), 1);
    QCOMPARE(h.count("startMirror"), 1);
    QVERIFY(!h.host->isVisible());
    const QColor mirroring = trayCorner(tray);
    QVERIFY2(mirroring.red() > 200 && mirroring.green() < 100,
             qPrintable(mirroring.name() + " vs " + idle.name()));
    QVERIFY(tray->toolTip().contains(QString::fromUtf8("正在投屏")));
    if (!dir.isEmpty()) {
        // The panel at the screen's top right, with the icon in it.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        QGuiApplication::primaryScreen()
            ->grabWindow(0, screen.right() - 200, 0, 200, 32)
            .save(dir + "/tray-mirroring.png");
    }

    // And stops from it.
    QTRY_VERIFY(!menu->isVisible());
    openTrayMenu(menu);
    QCOMPARE(menuTexts(menu).at(1), QString::fromUtf8("结束投屏"));
    clickMenuItem(menu, QString::fromUtf8("结束投屏"));
    QTRY_VERIFY(!h.mainButton()->checked);
    QCOMPARE(h.count("stopMirror"), 1);
    QCOMPARE(trayCorner(tray), idle);

    // The left button brings the window back and takes the icon away.
    QTRY_VERIFY(!menu->isVisible());
    xClick(xembedTrayIcon(), 1);
    QTRY_VERIFY(h.host->isVisible());
    QTRY_VERIFY(!tray->isVisible());

    // Exit from the menu ends the program as the exit button does.
    h.click(h.item<ConfigCloseButton>({288, 12}));
    QTRY_VERIFY(xembedTrayIcon() && xembedTrayIcon()->windowHandle() &&
                xembedTrayIcon()->windowHandle()->isExposed());
    openTrayMenu(menu);
    QCOMPARE(runEventLoop([&] { clickMenuItem(menu, QString::fromUtf8("退出")); }, 5000), 0);
    QVERIFY(messages.shown.isEmpty());
}

void MainWindowTest::messageWhileHiddenKeepsTheProgram() {
    // The window in the tray (its host hidden), the box hangs up: closing the
    // message must not end the program with it.
    MessageCatcher messages;
    Harness h;
    h.chooseAndMirror(kA);
    h.host->hide();
    const int code = runEventLoop([&] { h.callEnd(-6); }, 1500);
    QCOMPARE(messages.texts(), QStringList{QString::fromUtf8("与Tavo连接中断")});
    QCOMPARE(code, kLoopStillRan);
}

void MainWindowTest::showWindowBringsItBack() {
    Harness h;
    h.click(h.item<MinimizeButton>());
    QTRY_VERIFY(h.host->isMinimized());
    h.window->showWindow();
    QTRY_VERIFY(!h.host->isMinimized());
    QVERIFY(h.host->isVisible());
    h.host->hide();  // in the tray
    h.window->showWindow();
    QTRY_VERIFY(h.host->isVisible());
}

void MainWindowTest::exitButtonEndsAndWritesTheList() {
    Harness h;
    // The exit button ends the event loop itself.
    QCOMPARE(runEventLoop([&] { h.click(h.item<ExitButton>()); }, 5000), 0);
    QTRY_VERIFY(!h.host->isVisible());
    QVERIFY(!QFile::exists(ServerList::kFileName));
    delete h.host.release();
    QVERIFY(QFile::exists(ServerList::kFileName));
    QCOMPARE(ServerList(ServerList::readFile()).count(), 0);
}

void MainWindowTest::closingTheHostEndsTheProgram() {
    // The window manager's close (Alt+F4) reaches the host, not the main window.
    QWidget host;
    auto* window = new MainWindow(&host);
    setUpHostWindow(host, *window);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QCOMPARE(runEventLoop([&] { host.close(); }, 5000), 0);
}

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
