// The desktop program's one permanent window and its controller: the painted
// panel with the main, full-screen, server, settings and exit buttons, the
// owner of the control library facade and the program's ConductorNotify. It
// finds boxes every 5 seconds until one is chosen, chooses one by itself when
// it can, turns clicks into facade calls and shows every message of the
// program.
//
// Created by the entry function as the only child of the host window; GUI
// thread only, except the three ConductorNotify operations, which the library
// calls on its own threads and which only copy their argument into a queued
// signal.
#pragma once

#include "ConductorIntf.h"
#include "FacadeThread.h"
#include "ServerList.h"
#include "graphics/GraphicsWindow.h"

#include <QIcon>
#include <QList>
#include <QSystemTrayIcon>
#include <QUrl>

#include <optional>

class ConfigButton;
class ConfigWindow;
class ExitButton;
class FullscreenButton;
class MainButton;
class ParentWindowHandle;
class QAction;
class QGraphicsSimpleTextItem;
class QGraphicsWidget;
class QMenu;
class QTimer;
class RoundedRectButton;
class ServerPanel;

class MainWindow : public GraphicsWindow, public ConductorNotify, public ConductorResumeNotify {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent);
    ~MainWindow() override;

    // ConductorNotify, called on library threads.
    void serverFound(const ServerRecord* record) override;
    void callEnd(const Reason& reason) override;
    void callUpdate(bool fullscreen) override;
    // ConductorResumeNotify, called on the facade's stream watch thread.
    void mirrorState(int32_t state, int32_t reason) override;

signals:
    void callEndSignal(Reason reason);
    void callUpdateSignal(bool fullscreen);
    void addServerSignal(ServerList::ServerInfo info);
    void mirrorStateSignal(int state);

public slots:
    void mirror(bool mirroring);
    void fullscreen(bool fullscreen);
    void requestServerPanel();
    void requestConfigPanel();
    void selectServer(int index);
    void addServerSlot(QUrl url);
    void callEndSlot(Reason reason);
    void callUpdateSlot(bool fullscreen);
    // The facade lost the call and gets it back (CONDUCTOR_STATE_RECONNECTING),
    // or has it back (CONDUCTOR_STATE_MIRRORING).
    void mirrorStateSlot(int state);
    void stop();
    void serverTimeout();
    void displayChange();
    // Brings the window back wherever it is (tray, minimised, behind others):
    // a second start of the program asks for it.
    void showWindow();

private slots:
    void addServerSlot(ServerList::ServerInfo info);
    void closeSlot();
    void minimizeSlot();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // What the window shows; the main button, the server button, the
    // settings window and the tray icon follow it (setLook).
    // Reconnecting: mirroring, while the facade gets a lost call back by
    // itself; a click stops it as it stops a mirroring.
    enum class Look { Idle, Connecting, Mirroring, Reconnecting };
    // How a call came to an end that the user did not ask for.
    enum class Ending {
        Start,  // connectServer or startMirror gave a non-zero result
        Call,   // the call that ran ended (callEnd)
    };

    void setCurrentServer(int index);
    // The one way back to idle after a failed start or a call end: the pump
    // stopped, the box chosen still where it was not at fault (it hung up, the
    // desktop refused or ended the share, the screen could not be captured),
    // otherwise the choice cleared and automatic choice and detection resumed;
    // and the user told why.
    void endWithMessage(Ending ending, int code);
    // Probes the box at `ipv4` (dotted) that the user typed as `typed`.
    void probeTypedHost(const QString& ipv4, uint16_t port, const QString& typed);
    // No answer came from the typed address in time: the dialog says so.
    void typedProbeUnanswered();
    // The one place that turns a look into the items' states.
    void setLook(Look look);
    // The outcome of connectServer, or of startMirror after it.
    void startFinished(int result);
    // The line under the main button for a mirroring without sound, empty
    // when the sound streams.
    QString soundNoteText();
    // What a desktop without a screen-share service tells the user to install.
    QString noScreenShareText();
    // The line under the main button while idle; empty hides it.
    void setIdleNote(const QString& note);
    // Writes a text the user is shown to standard error as well.
    void logShown(const QString& text);
    // The tray icon's menu and its two pictures.
    void setUpTray();
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    void setServerButtonText(const QString& text);
    bool applyMode(int mode);

    QGraphicsWidget* m_root;
    MainButton* m_mainButton;
    FullscreenButton* m_fullscreenButton;
    RoundedRectButton* m_serverButton;
    ConfigButton* m_configButton;
    ExitButton* m_exitButton;
    ServerPanel* m_serverPanel;
    ConfigWindow* m_configWindow;
    // The facade, on a worker thread of the window's own.
    FacadeThread* m_conductor;
    // The top-level window's name for the desktop's screen-share dialog, made
    // at the first start (a child of that native window; null before).
    ParentWindowHandle* m_parentWindow = nullptr;
    // Connecting: connectServer and startMirror are under way; the main button
    // says so and ignores clicks until the box has answered.
    Look m_look = Look::Idle;
    // The call's setup has begun (connectServer succeeded) while connecting: a
    // call end from then on belongs to this call and is kept for startFinished.
    bool m_setupBegun = false;
    std::optional<Reason> m_endedWhileStarting;
    // The session was locked while connecting: a call that comes up is stopped.
    bool m_stopAfterStart = false;
    ServerList m_history;
    QList<ServerList::ServerInfo> m_found;
    int m_currentIndex = -1;
    bool m_autoSelect = true;
    bool m_firstPending = true;
    // Detection rounds begun so far.
    int m_roundsRun = 0;
    // A profile was read: until then a call would ask the box for a 0 x 0
    // picture at 0 frames per second.
    bool m_profileLoaded = false;
    QTimer* m_detectTimer;
    // The typed address whose answer the dialog waits for, as probed and as typed.
    QString m_typedProbe;
    QString m_typedName;
    QTimer* m_typedProbeTimer;
    // Under the main button while mirroring: why there is no sound.
    QGraphicsSimpleTextItem* m_soundNote;
    // Under the main button while idle: a start the user cancelled.
    QGraphicsSimpleTextItem* m_idleNote;
    QSystemTrayIcon* m_trayIcon;
    QMenu* m_trayMenu;
    QAction* m_trayMirrorAction;
    QIcon m_idleIcon;
    QIcon m_mirroringIcon;
    // The chosen box itself: a detection round empties m_found and refills it
    // in answer order, so m_currentIndex alone may point past its end or at
    // another box by the time the main button is clicked.
    ServerList::ServerInfo m_currentServer;
};
