// The installed-like program against the software box, all on loopback inside
// a network namespace, on an X server and D-Bus buses of the test's own.
// The program is driven like a user would (xdotool clicks on its window) and
// judged by what it draws: its window is compared with the real main window
// rendered in this process in the state it should be in. The box reports what
// it received on its standard output.
#include "FakeFactory.h"
#include "HostWindow.h"
#include "MainWindow.h"
#include "Translation.h"
#include <QAbstractButton>
#include <QMessageBox>
#include "ServerList.h"
#include "graphics/GraphicsTheme.h"
#include "graphics/MainButton.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <csignal>
#include <thread>

namespace {

const QString kBoxName = "E2E Box";
// Where the main window sits in the host window, and its items in it.
const QPoint kMainWindowAt(20, 20);
const QRect kMainButton(40, 62, 244, 244);
const QRect kServerButton(30, 359, 262, 39);
const QPoint kExitButton(227 + 20, 448 + 13);
const QPoint kFirstRow(100, 60 + 25);

QString screenshotDir() {
    const QString dir = QStringLiteral(TAVO_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    return dir;
}

// Mean absolute difference per colour channel, 0 to 255; "infinitely" far when
// the sizes differ.
double difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 1e9;
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            sum += std::abs(qRed(p[col]) - qRed(q[col])) +
                   std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col]));
    }
    return sum / (3.0 * x.width() * x.height());
}

// True when `actual` is much closer to `expected` than to `other`, the look it
// must not have.
bool looksLike(const QImage& actual, const QImage& expected, const QImage& other) {
    const double near = difference(actual, expected);
    return near < 8.0 && near * 3 < difference(actual, other);
}

QStringList windowsOf(qint64 pid) {
    QProcess search;
    search.start("xdotool", {"search", "--all", "--onlyvisible", "--pid", QString::number(pid),
                             "--name", "."});
    search.waitForFinished(10000);
    return QString::fromLatin1(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

QImage grab(WId window) { return QGuiApplication::primaryScreen()->grabWindow(window).toImage(); }

bool xdotool(const QStringList& args) { return QProcess::execute("xdotool", args) == 0; }

// The software box, headless, answering probes on loopback only.
class Box {
public:
    explicit Box(QStringList extra = {}) {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { read(); });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(TAVO_BOX_BIN),
                        QStringList{"--headless", "--port", "0", "--discovery-bind", "127.0.0.1",
                                    "--name", kBoxName, "--timeout", "240"} +
                            extra);
    }
    ~Box() {
        m_process.terminate();
        if (!m_process.waitForFinished(20000)) m_process.kill();
        m_process.waitForFinished(5000);
    }

    bool waitFor(const QString& event, int timeoutMs = 30000) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            for (const QJsonObject& seen : m_events) {
                if (seen.value("event").toString() == event) return true;
            }
            m_process.waitForReadyRead(100);
            QCoreApplication::processEvents();
        }
        return false;
    }
    int count(const QString& event) const {
        int n = 0;
        for (const QJsonObject& seen : m_events) n += seen.value("event").toString() == event;
        return n;
    }
    QJsonObject last(const QString& event) const {
        for (auto it = m_events.crbegin(); it != m_events.crend(); ++it) {
            if (it->value("event").toString() == event) return *it;
        }
        return {};
    }
    void command(const QByteArray& line) { m_process.write(line + "\n"); }
    qint64 pid() const { return m_process.processId(); }
    // A fresh statistics line.
    QJsonObject stats() {
        const int before = count("stats");
        command("stats");
        QElapsedTimer clock;
        clock.start();
        while (count("stats") == before && clock.elapsed() < 20000) {
            m_process.waitForReadyRead(100);
            QCoreApplication::processEvents();
        }
        return last("stats");
    }

private:
    void read() {
        while (m_process.canReadLine()) {
            const QJsonDocument line = QJsonDocument::fromJson(m_process.readLine());
            if (line.isObject()) m_events << line.object();
        }
    }

    QProcess m_process;
    QList<QJsonObject> m_events;
};

// One run of TavoClient in a folder with the default profile and trace
// configuration, and its own runtime folder (the single-instance socket).
class Client {
public:
    // `locale` is the system's language as the program sees it: Chinese, the
    // language of the reference window drawn in this process, unless a test says.
    Client(const QString& dir, const QString& runtime, const QString& locale = "zh_CN.UTF-8") : m_dir(dir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("LC_ALL", locale);
        env.remove("LANGUAGE");
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(dir);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    ~Client() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    void start() { m_process.start(QStringLiteral(TAVO_CLIENT_BIN), QStringList{}); }
    QProcess& process() { return m_process; }

    // The host window once it is shown: 362 x 535.
    bool waitForWindow() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000 && m_process.state() != QProcess::NotRunning) {
            for (const QString& id : windowsOf(m_process.processId())) {
                const QImage picture = grab(id.toULongLong());
                if (picture.size() == QSize(362, 535)) {
                    m_window = id.toULongLong();
                    return true;
                }
            }
            QTest::qWait(200);
        }
        return false;
    }
    // Any other window of the program: a message box.
    WId waitForDialog(int timeoutMs = 30000) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            for (const QString& id : windowsOf(m_process.processId())) {
                if (id.toULongLong() != m_window) return id.toULongLong();
            }
            QTest::qWait(200);
        }
        return 0;
    }
    bool click(QPoint atMainWindow) {
        const QPoint at = kMainWindowAt + atMainWindow;
        return xdotool({"mousemove", "--window", QString::number(m_window), QString::number(at.x()),
                        QString::number(at.y()), "click", "1"});
    }
    QImage mainWindow() const { return grab(m_window).copy(QRect(kMainWindowAt, QSize(322, 495))); }
    WId window() const { return m_window; }

private:
    QString m_dir;
    QProcess m_process;
    WId m_window = 0;
};

// The real main window in this process, fed by a recording facade: what the
// program must look like in each state.
class Reference {
public:
    Reference() {
        host = std::make_unique<QWidget>();
        window = new MainWindow(host.get());
        setUpHostWindow(*host, *window);
        // Beside the program's window (at the origin): a grab of an X window
        // holds whatever covers it.
        host->move(800, 0);
        host->show();
        if (!QTest::qWaitForWindowExposed(host.get())) qWarning("reference window not shown");
    }
    QImage look() const { return grab(host->winId()).copy(QRect(kMainWindowAt, QSize(322, 495))); }
    void boxAnswers(const QString& name) const {
        const ServerRecord record = makeServerRecord("127.0.0.1", 8090, name.toStdString());
        std::thread([record] { fake_factory::g_last->raiseServerFound(record); }).join();
        QTest::qWait(50);
        QCoreApplication::processEvents();
    }
    void clickMain() const {
        QTest::mouseClick(window->viewport(), Qt::LeftButton, Qt::NoModifier, kMainButton.center());
        QCoreApplication::processEvents();
        // A start runs on the window's facade thread: wait for its outcome,
        // then for the new look to be painted and reach the X server.
        QTRY_VERIFY_WITH_TIMEOUT(!mainButton()->connecting, 30000);
        QTest::qWait(200);
        QCoreApplication::processEvents();
    }
    MainButton* mainButton() const {
        for (QGraphicsItem* item : window->scene()->items())
            if (auto* button = dynamic_cast<MainButton*>(item)) return button;
        return nullptr;
    }
    std::unique_ptr<QWidget> host;
    MainWindow* window;
};

QImage region(const QImage& image, const QRect& rect) { return image.copy(rect); }

// A message box as the program shows it, for comparison, and where its OK
// button is.
QImage messageLook(QMessageBox::Icon icon, const QString& text, QWidget* parent,
                   QPoint* okAt = nullptr) {
    QMessageBox box(icon, "TavoClient", text, QMessageBox::Ok, parent);
    box.show();
    if (!QTest::qWaitForWindowExposed(&box)) qWarning("reference message not shown");
    QImage picture = box.grab().toImage();
    if (okAt) *okAt = box.button(QMessageBox::Ok)->geometry().center();
    box.hide();
    return picture;
}

// Polls the program's window until `rect` looks like `expected` rather than
// `other`.
bool waitForLook(const Client& client, const QRect& rect, const QImage& expected,
                 const QImage& other) {
    for (int i = 0; i < 150; ++i) {
        if (looksLike(region(client.mainWindow(), rect), region(expected, rect),
                      region(other, rect)))
            return true;
        QTest::qWait(200);
    }
    return false;
}

// Polls the box's statistics until `key` is above zero; returns its value.
int waitForStat(Box& box, const char* key) {
    int value = 0;
    for (int i = 0; i < 300 && value == 0; ++i) {
        value = box.stats().value(key).toInt();
        if (value == 0) QTest::qWait(100);
    }
    return value;
}

// The box as the program remembers it from an earlier run: probed by address.
const ServerList::ServerInfo kRemembered{"127.0.0.1", 8090, "remembered", "",
                                         ServerList::kExpectedVersion, {}};

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void findsTheBoxAndMirrorsWithOneClick();
    void screenSaverStopsMirroring();
    void stoppedBoxShowsTheLostConnection();
    void secondInstanceExitsAtOnce();
    void staleSocketDoesNotBlockTheNextStart();
    void endingWritesTheChosenBoxFirst_data();
    void endingWritesTheChosenBoxFirst();
    void crashLeavesADump();
    void englishSystemShowsEnglish();

private:
    void writeHistory(const QList<ServerList::ServerInfo>& entries);
    // The client started with the box found by its history probe; fails the
    // test when the name does not appear on the server button.
    void startUntilBoxShown(Client& client);
    // The same, then mirroring started with a click, once the box gets packets:
    // the main window's idle and mirroring looks.
    void mirrorFromHistory(Box& box, Client& client, QImage& idleLook, QImage& mirroringLook);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<Reference> m_reference;
    QTranslator m_qtChinese;
};

void EndToEndTest::initTestCase() {
    QCOMPARE(qgetenv("TAVO_NETNS"), QByteArray("fresh"));
    installFontSubstitutes();
    // The reference message boxes with the buttons the Chinese program shows.
    QVERIFY(loadQtTranslation(m_qtChinese, QLocale("zh_CN")));
    QCoreApplication::installTranslator(&m_qtChinese);
}

void EndToEndTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid() && m_runtime->isValid());
    QFile::setPermissions(m_runtime->path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* file : {"TavoClient.ini", "log.properties"})
        QVERIFY(QFile::copy(QStringLiteral(TAVO_DATA_DIR "/") + file, m_dir->filePath(file)));
    // The reference window reads and writes its list in a folder of its own.
    QDir::setCurrent(m_runtime->path());
    m_reference = std::make_unique<Reference>();
}

void EndToEndTest::cleanup() {
    m_reference.reset();
    QDir::setCurrent(QDir::tempPath());
}

void EndToEndTest::writeHistory(const QList<ServerList::ServerInfo>& entries) {
    ServerList list;
    for (int i = entries.size() - 1; i >= 0; --i) list.bringToFront(entries[i]);
    QVERIFY(list.writeFile(m_dir->filePath(ServerList::kFileName)));
}

void EndToEndTest::startUntilBoxShown(Client& client) {
    const QImage idle = region(m_reference->look(), kServerButton);
    m_reference->boxAnswers(kBoxName);
    const QImage named = region(m_reference->look(), kServerButton);
    QVERIFY(difference(idle, named) > 1.0);

    client.start();
    QVERIFY(client.waitForWindow());
    QImage shown;
    for (int i = 0; i < 150; ++i) {
        shown = region(client.mainWindow(), kServerButton);
        if (looksLike(shown, named, idle)) break;
        QTest::qWait(200);
    }
    if (!looksLike(shown, named, idle)) {
        shown.save(screenshotDir() + "/e2e-failed-server-button.png");
        named.save(screenshotDir() + "/e2e-expected-server-button.png");
        qWarning("server button: %.2f from the name, %.2f from the idle text",
                 difference(shown, named), difference(shown, idle));
    }
    QVERIFY2(looksLike(shown, named, idle), "the server button does not show the box's name");
}

void EndToEndTest::findsTheBoxAndMirrorsWithOneClick() {
    Box box;
    QVERIFY(box.waitFor("ready"));
    writeHistory({kRemembered});
    Client client(m_dir->path(), m_runtime->path());
    startUntilBoxShown(client);
    if (QTest::currentTestFailed()) return;
    QVERIFY(box.stats().value("probes_answered").toInt() >= 1);
    const QImage idleLook = m_reference->look();
    client.mainWindow().save(screenshotDir() + "/e2e-idle.png");

    QVERIFY(client.click(kMainButton.center()));
    QVERIFY(box.waitFor("login"));
    QVERIFY(box.waitFor("setup"));
    QVERIFY2(waitForStat(box, "frames") > 0, "the box decoded no picture");
    m_reference->clickMain();
    const QImage mirroringLook = m_reference->look();
    if (!waitForLook(client, kMainButton, mirroringLook, idleLook)) {
        client.mainWindow().save(screenshotDir() + "/e2e-failed-mirroring.png");
        mirroringLook.save(screenshotDir() + "/e2e-expected-mirroring.png");
        QFAIL("the program does not show the mirroring look");
    }
    client.mainWindow().save(screenshotDir() + "/e2e-mirroring.png");
    box.command(("snapshot " + screenshotDir() + "/e2e-box-received.png").toUtf8());
    QVERIFY(box.waitFor("reply"));
    const QJsonObject stats = box.stats();
    qInfo("box: %d frames, %dx%d, %d video packets, %d lost, p50 latency %s ms",
          stats.value("frames").toInt(), stats.value("width").toInt(),
          stats.value("height").toInt(), stats.value("video_packets").toInt(),
          stats.value("packets_lost").toInt(),
          qPrintable(stats.value("latency_p50_ms").toVariant().toString()));

    // The box hangs up: the message, then the idle look.
    box.command("hangup");
    const WId dialog = client.waitForDialog();
    QVERIFY(dialog);
    const QImage shown = grab(dialog);
    shown.save(screenshotDir() + "/e2e-message-call-ended.png");
    QPoint ok;
    const QImage expected = messageLook(QMessageBox::Information,
                                        QString::fromUtf8("Tavo主机已结束投屏"), m_reference->window, &ok);
    const QImage other = messageLook(QMessageBox::Warning, QString::fromUtf8("与Tavo连接中断"),
                                     m_reference->window);
    if (!looksLike(shown, expected, other)) {
        expected.save(screenshotDir() + "/e2e-expected-call-ended.png");
        qWarning("message: %.2f from the expected one, %.2f from the other",
                 difference(shown, expected), difference(shown, other));
    }
    QVERIFY2(looksLike(shown, expected, other), "the message is not the box-ended-the-call one");
    QVERIFY(xdotool({"mousemove", "--window", QString::number(dialog), QString::number(ok.x()),
                     QString::number(ok.y()), "click", "1"}));
    QVERIFY(waitForLook(client, kMainButton, idleLook, mirroringLook));
}

void EndToEndTest::mirrorFromHistory(Box& box, Client& client, QImage& idleLook, QImage& mirroringLook) {
    QVERIFY(box.waitFor("ready"));
    writeHistory({kRemembered});
    startUntilBoxShown(client);
    if (QTest::currentTestFailed()) return;
    idleLook = m_reference->look();
    QVERIFY(client.click(kMainButton.center()));
    QVERIFY(waitForStat(box, "video_packets") > 0);
    m_reference->clickMain();
    mirroringLook = m_reference->look();
}

void EndToEndTest::screenSaverStopsMirroring() {
    Box box;
    Client client(m_dir->path(), m_runtime->path());
    QImage idleLook, mirroringLook;
    mirrorFromHistory(box, client, idleLook, mirroringLook);
    if (QTest::currentTestFailed()) return;

    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.registerService("org.freedesktop.ScreenSaver"));
    QDBusMessage active = QDBusMessage::createSignal(
        "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged");
    active << true;
    QVERIFY(bus.send(active));
    QVERIFY2(waitForLook(client, kMainButton, idleLook, mirroringLook),
             "mirroring did not stop on the screen saver");
    // No message, and the stream has ended: the packet count comes to rest.
    QVERIFY(windowsOf(client.process().processId()).size() == 1);
    int before = -1;
    int after = box.stats().value("video_packets").toInt();
    for (int i = 0; i < 100 && before != after; ++i) {
        QTest::qWait(300);
        before = after;
        after = box.stats().value("video_packets").toInt();
    }
    QCOMPARE(after, before);
    bus.unregisterService("org.freedesktop.ScreenSaver");
}

// A box stopped in the middle of a call (its connection stays open): after
// about 5 s of silence in its RTCP the program shows what it shows for a lost
// connection, and goes back to the idle look.
void EndToEndTest::stoppedBoxShowsTheLostConnection() {
    // The lost call is tried again for 2 s only (its getting back is the
    // facade's and tavo's tests'): then the message.
    {
        QFile ini(m_dir->filePath("TavoClient.ini"));
        QVERIFY(ini.open(QIODevice::Append));
        ini.write("\n[Resume]\nseconds=2\n");
    }
    Box box;
    Client client(m_dir->path(), m_runtime->path());
    QImage idleLook, mirroringLook;
    mirrorFromHistory(box, client, idleLook, mirroringLook);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(waitForStat(box, "rtcp_sent") > 0, "the box sent no RTCP");

    const qint64 boxPid = box.pid();
    QVERIFY(boxPid > 0);
    QCOMPARE(::kill(static_cast<pid_t>(boxPid), SIGSTOP), 0);
    QElapsedTimer clock;
    clock.start();
    const WId dialog = client.waitForDialog(60000);
    const qint64 shownAfterMs = clock.elapsed();
    ::kill(static_cast<pid_t>(boxPid), SIGCONT);
    QVERIFY2(dialog, "no message while the box is stopped");
    qInfo("the message came %.1f s after the box stopped", shownAfterMs / 1000.0);
    // The box's last regular report came up to two intervals (about 1 s each) before.
    QVERIFY2(shownAfterMs >= 2500, "the message came before the box could have been silent for 5 s");
    const QImage shown = grab(dialog);
    shown.save(screenshotDir() + "/e2e-message-box-lost.png");
    QPoint ok;
    const QImage expected = messageLook(QMessageBox::Warning, QString::fromUtf8("与Tavo连接中断"),
                                        m_reference->window, &ok);
    const QImage other = messageLook(QMessageBox::Information, QString::fromUtf8("Tavo主机已结束投屏"),
                                     m_reference->window);
    QVERIFY2(looksLike(shown, expected, other), "the message is not the lost-connection one");
    QVERIFY(xdotool({"mousemove", "--window", QString::number(dialog), QString::number(ok.x()),
                     QString::number(ok.y()), "click", "1"}));
    QVERIFY(waitForLook(client, kMainButton, idleLook, mirroringLook));
}

void EndToEndTest::secondInstanceExitsAtOnce() {
    Client first(m_dir->path(), m_runtime->path());
    first.start();
    QVERIFY(first.waitForWindow());

    QTemporaryDir otherDir;
    Client second(otherDir.path(), m_runtime->path());
    second.start();
    QVERIFY(second.process().waitForFinished(60000));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 255);  // -1
    QVERIFY(windowsOf(second.process().processId()).isEmpty());
    QCOMPARE(first.process().state(), QProcess::Running);
}

void EndToEndTest::staleSocketDoesNotBlockTheNextStart() {
    {
        Client killed(m_dir->path(), m_runtime->path());
        killed.start();
        QVERIFY(killed.waitForWindow());
        ::kill(static_cast<pid_t>(killed.process().processId()), SIGKILL);
        QVERIFY(killed.process().waitForFinished(30000));
    }
    QVERIFY(QFileInfo::exists(m_runtime->filePath("TavoClient")));

    Client next(m_dir->path(), m_runtime->path());
    next.start();
    QVERIFY(next.waitForWindow());
    // And it holds the name again.
    QTemporaryDir otherDir;
    Client third(otherDir.path(), m_runtime->path());
    third.start();
    QVERIFY(third.process().waitForFinished(60000));
    QCOMPARE(third.process().exitCode(), 255);
}

void EndToEndTest::endingWritesTheChosenBoxFirst_data() {
    QTest::addColumn<bool>("terminate");
    QTest::newRow("exit button") << false;
    // Logging out or a service manager: the same orderly end.
    QTest::newRow("SIGTERM") << true;
}

void EndToEndTest::endingWritesTheChosenBoxFirst() {
    QFETCH(bool, terminate);
    Box box;
    QVERIFY(box.waitFor("ready"));
    const ServerList::ServerInfo remembered{"127.0.0.1", 1, "remembered", "",
                                            ServerList::kExpectedVersion, {}};
    writeHistory({remembered});
    Client client(m_dir->path(), m_runtime->path());
    startUntilBoxShown(client);
    if (QTest::currentTestFailed()) return;
    const int signallingPort = box.last("ready").value("signalling_port").toInt();

    // Chosen in the server panel, which remembers it.
    QVERIFY(client.click(kServerButton.center()));
    QTest::qWait(500);
    client.mainWindow().save(screenshotDir() + "/e2e-server-panel.png");
    QVERIFY(client.click(kFirstRow));
    QTest::qWait(500);
    if (terminate)
        client.process().terminate();
    else
        QVERIFY(client.click(kExitButton));
    QVERIFY(client.process().waitForFinished(60000));
    QCOMPARE(client.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.process().exitCode(), 0);

    ServerList saved(ServerList::readFile(m_dir->filePath(ServerList::kFileName)));
    QCOMPARE(saved.count(), 2);
    QCOMPARE(saved.at(0).ipv4, QString("127.0.0.1"));
    QCOMPARE(saved.at(0).name, kBoxName);
    QCOMPARE(int(saved.at(0).port), signallingPort);
    QCOMPARE(saved.at(1).name, remembered.name);
}

void EndToEndTest::crashLeavesADump() {
    Client client(m_dir->path(), m_runtime->path());
    client.start();
    QVERIFY(client.waitForWindow());
    ::kill(static_cast<pid_t>(client.process().processId()), SIGSEGV);
    QVERIFY(client.process().waitForFinished(30000));
    QCOMPARE(client.process().exitStatus(), QProcess::CrashExit);
    const QFileInfo dump(m_dir->filePath("TavoClient.dmp"));
    QVERIFY(dump.exists());
    QVERIFY(dump.size() > 0);
}

void EndToEndTest::englishSystemShowsEnglish() {
    // The program finds en.qm beside itself (share/TavoClient/translations).
    QTranslator english;
    QVERIFY(english.load(QStringLiteral(TAVO_TRANSLATIONS_DIR "/en.qm")));
    const QImage chinese = m_reference->look();
    QCoreApplication::installTranslator(&english);
    m_reference = std::make_unique<Reference>();
    const QImage translated = m_reference->look();
    QCoreApplication::removeTranslator(&english);
    QVERIFY(difference(region(chinese, kServerButton), region(translated, kServerButton)) > 1.0);

    Client client(m_dir->path(), m_runtime->path(), "en_US.UTF-8");
    client.start();
    QVERIFY(client.waitForWindow());
    QVERIFY(waitForLook(client, kServerButton, translated, chinese));
    QVERIFY(waitForLook(client, kMainButton, translated, chinese));
    client.mainWindow().save(screenshotDir() + "/e2e-idle-english.png");
}

// Not QTEST_MAIN: it renders at 96 dpi whatever the screen says, and the
// reference must be drawn exactly as the program draws on this screen.
int main(int argc, char* argv[]) {
    // The language the program runs in by default here, so that the reference
    // window and message boxes are drawn as it draws them (fonts follow it).
    qputenv("LC_ALL", "zh_CN.UTF-8");
    QApplication app(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "EndToEndTest.moc"
