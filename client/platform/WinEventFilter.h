// Turns the desktop session's notifications into two signals for the main
// window: the session was locked, the display configuration changed.
// Owned by the entry function; GUI thread only (D-Bus and screen signals are
// delivered there by Qt). Receivers connect queued, so their work runs on a
// later turn of the event loop.
//
// Lock sources: the Lock signal of this process's own login session
// (org.freedesktop.login1 on the system bus) and ActiveChanged(true) of the
// freedesktop and GNOME screen savers on the session bus. Only the owners of
// those bus names are listened to. A bus or service that is missing simply
// gives no lock notifications.
#pragma once

#include <QObject>

class QDBusPendingCallWatcher;
class QScreen;

class WinEventFilter : public QObject {
    Q_OBJECT
public:
    explicit WinEventFilter(QObject* parent = nullptr);
    ~WinEventFilter() override = default;

signals:
    void displayChange();
    void lock();

private slots:
    void screenSaverActiveChanged(bool active);
    void sessionLocked();
    void sessionPathFound(QDBusPendingCallWatcher* call);
    void watchScreen(QScreen* screen);
};
