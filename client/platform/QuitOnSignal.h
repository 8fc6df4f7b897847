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

private slots:
    void signalled();

private:
    QSocketNotifier* m_notifier = nullptr;
};
