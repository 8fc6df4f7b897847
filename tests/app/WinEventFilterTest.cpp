// Session lock and display change notifications, on private D-Bus buses (one
// standing in for the system bus) and a real X server.
#include "platform/WinEventFilter.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

namespace {

const char kOwnSession[] = "/org/freedesktop/login1/session/_3";
const char kOtherSession[] = "/org/freedesktop/login1/session/_9";

// The login manager as far as the filter uses it: it tells a process its
// session object.
class FakeLogin1 : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public slots:
    QDBusObjectPath GetSessionByPID(uint pid) {  // NOLINT(readability-identifier-naming): D-Bus name
        ++asked;
        return QDBusObjectPath(pid == QCoreApplication::applicationPid() ? kOwnSession
                                                                         : kOtherSession);
    }

public:
    int asked = 0;
};

QDBusConnection peer(const char* variable, const char* name) {
    return QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv(variable)), name);
}

bool emitSignal(QDBusConnection& bus, const QString& path, const QString& interface,
                const QString& name, const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createSignal(path, interface, name);
    message.setArguments(args);
    return bus.send(message);
}

// Signals of one sender reach this process in order, and Qt hands them to
// their receivers in order: once a marker sent after some signals has arrived
// here, the filter has seen those signals too. A subscription reaches the bus
// some time after it is made, so a marker is sent again until it arrives; each
// carries its own number, and only that number counts.
class Marker : public QObject {
    Q_OBJECT
public:
    explicit Marker(QDBusConnection ours) : m_ours(ours) {
        m_ours.connect(QString(), QString(), "org.tavo.Test", "Marker", this, SLOT(arrived(int)));
    }
    bool passFrom(QDBusConnection& sender) {
        const int number = ++m_sent;
        for (int i = 0; i < 100 && m_arrived < number; ++i) {
            if (!emitSignal(sender, "/", "org.tavo.Test", "Marker", {number})) return false;
            QSignalSpy spy(this, &Marker::seen);
            spy.wait(200);
        }
        return m_arrived >= number;
    }
signals:
    void seen();
private slots:
    void arrived(int number) {
        m_arrived = std::max(m_arrived, number);
        emit seen();
    }

private:
    QDBusConnection m_ours;
    int m_sent = 0;
    int m_arrived = 0;
};

}  // namespace

class WinEventFilterTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void screenSaverActivationLocks_data();
    void screenSaverActivationLocks();
    void onlyTheScreenSaverItselfIsHeard();
    void ownLoginSessionLockLocks();
    void resolutionChangeReportsDisplayChange();
};

void WinEventFilterTest::initTestCase() {
    QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    QVERIFY(!qEnvironmentVariableIsEmpty("DBUS_SYSTEM_BUS_ADDRESS"));
}

void WinEventFilterTest::screenSaverActivationLocks_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("path");
    QTest::newRow("freedesktop") << "org.freedesktop.ScreenSaver"
                                 << "/org/freedesktop/ScreenSaver";
    QTest::newRow("freedesktop short path") << "org.freedesktop.ScreenSaver"
                                            << "/ScreenSaver";
    QTest::newRow("gnome") << "org.gnome.ScreenSaver"
                           << "/org/gnome/ScreenSaver";
}

void WinEventFilterTest::screenSaverActivationLocks() {
    QFETCH(QString, service);
    QFETCH(QString, path);
    QDBusConnection saver = peer("DBUS_SESSION_BUS_ADDRESS", "saver");
    QVERIFY(saver.registerService(service));

    WinEventFilter filter;
    QSignalSpy locks(&filter, &WinEventFilter::lock);
    Marker marker(QDBusConnection::sessionBus());
    // The end of the screen saver (unlock) does nothing.
    QVERIFY(emitSignal(saver, path, service, "ActiveChanged", {false}));
    QVERIFY(marker.passFrom(saver));
    QCOMPARE(locks.count(), 0);
    QVERIFY(emitSignal(saver, path, service, "ActiveChanged", {true}));
    QVERIFY(marker.passFrom(saver));
    QCOMPARE(locks.count(), 1);

    saver.unregisterService(service);
    QDBusConnection::disconnectFromBus("saver");
}

void WinEventFilterTest::onlyTheScreenSaverItselfIsHeard() {
    WinEventFilter filter;
    QSignalSpy locks(&filter, &WinEventFilter::lock);

    Marker marker(QDBusConnection::sessionBus());
    QDBusConnection imposter = peer("DBUS_SESSION_BUS_ADDRESS", "imposter");
    QVERIFY(emitSignal(imposter, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", {true}));
    QVERIFY(marker.passFrom(imposter));
    QCOMPARE(locks.count(), 0);
    // Once the same connection owns the name it is heard.
    QVERIFY(imposter.registerService("org.freedesktop.ScreenSaver"));
    QVERIFY(emitSignal(imposter, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                       "ActiveChanged", {true}));
    QVERIFY(marker.passFrom(imposter));
    QCOMPARE(locks.count(), 1);

    imposter.unregisterService("org.freedesktop.ScreenSaver");
    QDBusConnection::disconnectFromBus("imposter");
}

void WinEventFilterTest::ownLoginSessionLockLocks() {
    QDBusConnection system = peer("DBUS_SYSTEM_BUS_ADDRESS", "login1");
    FakeLogin1 manager;
    QVERIFY(system.registerObject("/org/freedesktop/login1", &manager,
                                  QDBusConnection::ExportAllSlots));
    QVERIFY(system.registerService("org.freedesktop.login1"));

    WinEventFilter filter;
    QSignalSpy locks(&filter, &WinEventFilter::lock);
    QTRY_COMPARE_WITH_TIMEOUT(manager.asked, 1, 20000);
    // The filter subscribes once the answer is in; until then a Lock may pass
    // unheard, so send until one arrives (bounded).
    for (int i = 0; i < 100 && locks.isEmpty(); ++i) {
        QVERIFY(emitSignal(system, kOwnSession, "org.freedesktop.login1.Session", "Lock"));
        locks.wait(200);
    }
    QVERIFY(!locks.isEmpty());

    // Another user's session locking, and ours unlocking: neither locks.
    Marker marker(QDBusConnection::systemBus());
    QVERIFY(marker.passFrom(system));
    locks.clear();
    QVERIFY(emitSignal(system, kOtherSession, "org.freedesktop.login1.Session", "Lock"));
    QVERIFY(emitSignal(system, kOwnSession, "org.freedesktop.login1.Session", "Unlock"));
    QVERIFY(marker.passFrom(system));
    QCOMPARE(locks.count(), 0);

    QDBusConnection::disconnectFromBus("login1");
}

void WinEventFilterTest::resolutionChangeReportsDisplayChange() {
    WinEventFilter filter;
    QSignalSpy changes(&filter, &WinEventFilter::displayChange);
    const QStringList steps[] = {
        {"--newmode", "tavo1280", "60", "1280", "1281", "1282", "1283", "720", "721", "722", "723"},
        {"--addmode", "screen", "tavo1280"},
        {"--output", "screen", "--mode", "tavo1280"},
    };
    for (const QStringList& args : steps) QCOMPARE(QProcess::execute("xrandr", args), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 720),
                              20000);
}

QTEST_MAIN(WinEventFilterTest)
#include "WinEventFilterTest.moc"
