// Ends the event loop cleanly on SIGTERM, SIGINT and SIGHUP (logging out, a
// service manager stopping the program, Ctrl-C), so that tear-down runs as
// after the exit button: the main window releases the control library and
// writes the remembered boxes. Without it those signals end the process on
// the spot and the choices of the session are lost.
// Created once by the entry function after the application; GUI thread. The
// signal handler itself only writes one byte to a socket.
#pragma once

#include <QObject>

class QSocketNotifier;

class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

    // False when the signals could not be taken over (they then keep their
    // default action).
    bool isActive() const { return m_notifier != nullptr; }

    // A signal has arrived. A quit asked for before the application's event
    // loop runs (a modal message at start-up ends at once, but the loop that
    // starts after it would run on as if nothing happened): the entry function
    // then does not start the loop.
    bool requested() const { return m_requested; }

private slots:
    void signalled();

private:
    QSocketNotifier* m_notifier = nullptr;
    bool m_requested = false;
};
