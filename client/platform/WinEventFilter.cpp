#include "WinEventFilter.h"
#include "GuiThread.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QScreen>

namespace {

const char kLogin1[] = "org.freedesktop.login1";

struct ScreenSaver {
    const char* service;
    const char* interface;
};
// Paths differ between desktops (/ScreenSaver, /org/freedesktop/ScreenSaver,
// /org/gnome/ScreenSaver): the sender's name and the interface identify them.
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver"},
    {"org.gnome.ScreenSaver", "org.gnome.ScreenSaver"},
};

}  // namespace

WinEventFilter::WinEventFilter(QObject* parent) : QObject(parent) {
    TC_ASSERT_GUI_THREAD();
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        for (const ScreenSaver& saver : kScreenSavers)
            session.connect(saver.service, QString(), saver.interface, "ActiveChanged", this,
                            SLOT(screenSaverActiveChanged(bool)));
    }

    // The Lock signal is sent on each session's own object; listening on any
    // path would stop mirroring when another user's session locks. Asked
    // asynchronously so that a slow system bus never delays start-up.
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        QDBusMessage ask =
            QDBusMessage::createMethodCall(kLogin1, "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "GetSessionByPID");
        ask << static_cast<uint>(QCoreApplication::applicationPid());
        auto* watcher = new QDBusPendingCallWatcher(system.asyncCall(ask), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                &WinEventFilter::sessionPathFound);
    }

    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &WinEventFilter::watchScreen);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &WinEventFilter::displayChange);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &WinEventFilter::displayChange);
}

void WinEventFilter::screenSaverActiveChanged(bool active) {
    TC_ASSERT_GUI_THREAD();
    // Only the start of the screen saver locks; its end (unlock) does nothing.
    if (active) emit lock();
}

void WinEventFilter::sessionLocked() {
    TC_ASSERT_GUI_THREAD();
    emit lock();
}

void WinEventFilter::sessionPathFound(QDBusPendingCallWatcher* call) {
    TC_ASSERT_GUI_THREAD();
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    call->deleteLater();
    if (reply.isError()) return;
    QDBusConnection::systemBus().connect(kLogin1, reply.value().path(),
                                         "org.freedesktop.login1.Session", "Lock", this,
                                         SLOT(sessionLocked()));
}

void WinEventFilter::watchScreen(QScreen* screen) {
    TC_ASSERT_GUI_THREAD();
    connect(screen, &QScreen::geometryChanged, this, &WinEventFilter::displayChange);
}
