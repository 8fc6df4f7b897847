#include "MainWindow.h"
#include "GuiThread.h"

#include "config/ConfigWindow.h"
#include "graphics/ConfigButton.h"
#include "graphics/ConfigCloseButton.h"
#include "graphics/ExitButton.h"
#include "graphics/FullscreenButton.h"
#include "graphics/GraphicsTheme.h"
#include "graphics/MainButton.h"
#include "graphics/MinimizeButton.h"
#include "graphics/RoundedRectButton.h"
#include "panels/ServerPanel.h"
#include "platform/ParentWindowHandle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsWidget>
#include <QHostAddress>
#include <QHostInfo>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <exception>

namespace {

constexpr int kWidth = 322;
constexpr int kHeight = 495;
constexpr int kDetectIntervalMs = 5000;
// How long a typed address has to answer its probe; a box on the local network
// answers within milliseconds.
constexpr int kTypedProbeWaitMs = 3000;
// The call-end reason of a box that hung up.
constexpr Reason kBoxHungUp = 2;

// Every message of the program: modal, titled "TavoClient", one OK button and
// no default button.
void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    if (icon == QMessageBox::Information)
        QMessageBox::information(parent, "TavoClient", text, QMessageBox::Ok,
                                 QMessageBox::NoButton);
    else
        QMessageBox::warning(parent, "TavoClient", text, QMessageBox::Ok, QMessageBox::NoButton);
}

// Copies `text` into a fixed record field. A text that does not fit (the
// field keeps width - 1 bytes and its terminating zero) is refused rather than
// cut, since a cut address names a different host.
bool fillField(char* field, std::size_t width, const QByteArray& text) {
    if (static_cast<std::size_t>(text.size()) >= width) return false;
    std::memset(field, 0, width);
    std::memcpy(field, text.constData(), static_cast<std::size_t>(text.size()));
    return true;
}

// Names and serials only describe the probe (the facade reads the address):
// cutting them is harmless, as UTF-8 (what the fields hold) and at a character
// boundary so no half character is left.
void fillTextCut(char* field, std::size_t width, const QString& text) {
    QString cut = text;
    while (cut.toUtf8().size() >= static_cast<int>(width)) {
        cut.chop(1);
        if (!cut.isEmpty() && QChar(cut.back()).isHighSurrogate()) cut.chop(1);
    }
    fillField(field, width, cut.toUtf8());
}

// "major.minor.build" of a discovery version (bits 24..31, 16..23, 0..15).
QString versionText(uint32_t version) {
    return QStringLiteral("%1.%2.%3").arg(version >> 24).arg((version >> 16) & 0xFF).arg(version & 0xFFFF);
}

QString fieldText(const char* field, std::size_t width) {
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, width)));
}

// The tray picture while mirroring: the program's icon with a red dot at its
// top right, as recording and "live" are shown.
QIcon mirroringIcon(const QPixmap& base) {
    QPixmap picture = base;
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal size = picture.width();
    const QRectF dot(size * 0.58, size * 0.02, size * 0.40, size * 0.40);
    painter.setPen(QPen(Qt::white, size * 0.05));
    painter.setBrush(QColor(229, 57, 53));
    painter.drawEllipse(dot);
    return QIcon(picture);
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : GraphicsWindow(new QGraphicsScene(0, 0, kWidth, kHeight), parent) {
    TC_ASSERT_GUI_THREAD();
    setFixedSize(kWidth, kHeight);
    QGraphicsScene* canvas = scene();
    canvas->setBackgroundBrush(Qt::white);

    // The program ends through the exit button, a signal or the end of the
    // session, never by Qt's rule that the last visible window closing ends it:
    // with the window in the tray, closing any message box would end it.
    QApplication::setQuitOnLastWindowClosed(false);

    GraphicsTheme::s_current = new GraphicsTheme;
    const GraphicsTheme& theme = *GraphicsTheme::s_current;

    m_root = new QGraphicsWidget;
    m_root->resize(kWidth, kHeight);

    auto* minimizeButton = new MinimizeButton(m_root);
    minimizeButton->setPos(252, 12);
    connect(minimizeButton, &GraphicsButton::clicked, this, &MainWindow::minimizeSlot);
    auto* closeButton = new ConfigCloseButton(theme.primaryColor, m_root);
    closeButton->setPos(288, 12);
    connect(closeButton, &GraphicsButton::clicked, this, &MainWindow::closeSlot);
    canvas->addLine(11, 40, 311, 40, theme.linePen);

    m_mainButton = new MainButton(m_root);
    m_mainButton->setPos(40, 62);
    // Return or Space starts and stops mirroring, as a click does.
    m_mainButton->setFlag(QGraphicsItem::ItemIsFocusable);
    m_mainButton->setFocus();
    connect(m_mainButton, &GraphicsButton::clicked, this, &MainWindow::mirror);
    m_soundNote = new QGraphicsSimpleTextItem(m_root);
    m_soundNote->setFont(buttonFont("Microsoft YaHei", 9, QFont::Normal));
    m_soundNote->setBrush(QColor(230, 130, 40));
    m_soundNote->hide();
    // The same place while idle: what became of the last start, when it asks
    // nothing of the user (no message box to close).
    m_idleNote = new QGraphicsSimpleTextItem(m_root);
    m_idleNote->setFont(buttonFont("Microsoft YaHei", 9, QFont::Normal));
    m_idleNote->setBrush(QColor(110, 110, 120));
    m_idleNote->hide();
    m_fullscreenButton = new FullscreenButton(m_root);
    m_fullscreenButton->setPos(190, 237);
    m_fullscreenButton->hide();
    connect(m_fullscreenButton, &GraphicsButton::clicked, this, &MainWindow::fullscreen);

    canvas->addLine(0, 332, 163, 332, QPen(QColor(152, 146, 254), 3, Qt::SolidLine));
    canvas->addLine(163, 332, 326, 332, QPen(QColor(253, 177, 93), 3, Qt::SolidLine));
    canvas->addRect(0, 332.5, 326, 90, Qt::NoPen, theme.primaryColor);

    m_serverButton = new RoundedRectButton(QSizeF(262, 39), m_root);
    m_serverButton->setPos(30, 359);
    m_serverButton->checked = true;
    m_serverButton->text = tr("请选择主机");
    connect(m_serverButton, &GraphicsButton::clicked, this, &MainWindow::requestServerPanel);
    m_configButton = new ConfigButton(m_root);
    m_configButton->setPos(29, 442);
    connect(m_configButton, &GraphicsButton::clicked, this, &MainWindow::requestConfigPanel);
    m_exitButton = new ExitButton(m_root);
    m_exitButton->setPos(227, 448);
    connect(m_exitButton, &GraphicsButton::clicked, this, &QWidget::close);
    canvas->addItem(m_root);

    m_serverPanel = new ServerPanel(&m_found, &m_history);
    canvas->addItem(m_serverPanel);
    m_serverPanel->setPos(0, 0);
    m_serverPanel->hide();

    // Made, used and deleted on the worker thread only.
    m_conductor = new FacadeThread(this);
    m_profileLoaded = applyMode(RealtimeVideo);

    m_configWindow = new ConfigWindow(m_conductor);
    // Closing the settings window while the main window sits in the tray must
    // not end the program.
    m_configWindow->setAttribute(Qt::WA_QuitOnClose, false);

    qRegisterMetaType<Reason>("Reason");
    qRegisterMetaType<ServerList::ServerInfo>("ServerList::ServerInfo");
    connect(this, &MainWindow::callEndSignal, this, &MainWindow::callEndSlot, Qt::QueuedConnection);
    connect(this, &MainWindow::callUpdateSignal, this, &MainWindow::callUpdateSlot,
            Qt::QueuedConnection);
    connect(this, &MainWindow::mirrorStateSignal, this, &MainWindow::mirrorStateSlot,
            Qt::QueuedConnection);
    // A lost call is got back by the library; the window shows it meanwhile.
    m_conductor->setResumeNotify(this);
    connect(this, &MainWindow::addServerSignal, this,
            qOverload<ServerList::ServerInfo>(&MainWindow::addServerSlot), Qt::QueuedConnection);
    connect(m_serverPanel, &ServerPanel::selected, this, &MainWindow::selectServer);
    connect(m_serverPanel, &ServerPanel::manualSetupServer, this,
            qOverload<QUrl>(&MainWindow::addServerSlot));

    m_history.load(ServerList::readFile());
    // Written at each change, not only at the exit: a crash or a killed session
    // must not cost the boxes chosen since the start.
    m_history.keepInFile();

    m_detectTimer = new QTimer(this);
    m_detectTimer->setInterval(kDetectIntervalMs);
    connect(m_detectTimer, &QTimer::timeout, this, &MainWindow::serverTimeout);
    m_typedProbeTimer = new QTimer(this);
    m_typedProbeTimer->setSingleShot(true);
    m_typedProbeTimer->setInterval(kTypedProbeWaitMs);
    connect(m_typedProbeTimer, &QTimer::timeout, this, &MainWindow::typedProbeUnanswered);

    setUpTray();

    m_detectTimer->stop();
    setServerButtonText(tr("请选择主机"));
    m_currentIndex = -1;
    serverTimeout();
    m_detectTimer->start();
}

void MainWindow::setUpTray() {
    TC_ASSERT_GUI_THREAD();
    const QPixmap base(":/icon/tray.bmp");
    m_idleIcon = QIcon(base);
    m_mirroringIcon = mirroringIcon(base);
    m_trayIcon = new QSystemTrayIcon(m_idleIcon, this);
    m_trayIcon->setToolTip("TavoClient");
    // The icon only hands the menu to the tray; it does not own it.
    m_trayMenu = new QMenu(this);
    m_trayMenu->setObjectName("trayMenu");
    m_trayMenu->addAction(tr("显示窗口"), this, &MainWindow::showWindow);
    m_trayMirrorAction = m_trayMenu->addAction(tr("开始投屏"));
    // As the main button's click: it starts with the box chosen, stops what runs.
    connect(m_trayMirrorAction, &QAction::triggered, this, [this] {
        // Without a box chosen the list opens: in the window, brought back.
        if (m_look == Look::Idle && m_currentIndex < 0) showWindow();
        mirror(m_look == Look::Mirroring || m_look == Look::Reconnecting);
    });
    m_trayMenu->addSeparator();
    m_trayMenu->addAction(tr("退出"), this, &QWidget::close);
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason) {
    TC_ASSERT_GUI_THREAD();
    // The right button opens the menu (the tray shows it by itself).
    if (reason == QSystemTrayIcon::Context) return;
    // Later, not now: an X11 tray icon is a widget inside the tray that is
    // still handling this very click, and showWindow hides, that is deletes, it.
    QTimer::singleShot(0, this, &MainWindow::showWindow);
}

MainWindow::~MainWindow() {
    TC_ASSERT_GUI_THREAD();
    // The settings window holds the facade; it goes first.
    delete m_configWindow;
    delete m_conductor;
    delete GraphicsTheme::s_current;
    GraphicsTheme::s_current = nullptr;
    m_history.writeFile();
}

bool MainWindow::applyMode(int mode) {
    TC_ASSERT_GUI_THREAD();
    // A missing or broken profile file makes the facade throw; at start-up that
    // would end the program, so the user is told which file and why, and the
    // program runs on (the main button reads the file again before each call
    // until it succeeds).
    QString problem;
    try {
        m_conductor->setMirrorMode(mode);
        return true;
    } catch (const std::exception& error) {
        problem = QString::fromLocal8Bit(error.what());
    } catch (...) {
        problem = tr("未知错误");
    }
    // The INI parser's texts start with the file name, the property tree's do not.
    const QString file = QStringLiteral("TavoClient.ini");
    if (!problem.startsWith(file)) problem = file + ": " + problem;
    // The file is looked up in the working directory, which the launcher sets
    // up; a program started by hand from elsewhere finds none there.
    const QString where = QDir::current().absoluteFilePath(file);
    showMessage(this, QMessageBox::Warning,
                tr("无法读取投屏配置文件。\n%1\n\n查找位置：%2\n请通过 tavo-client 启动程序（桌面菜单中的 "
                   "TavoClient），它会在数据文件夹中准备好配置文件。")
                    .arg(problem, where));
    return false;
}

void MainWindow::serverFound(const ServerRecord* record) {
    ServerList::ServerInfo info;
    info.ipv4 = fieldText(record->ipv4, sizeof record->ipv4);
    info.port = record->port;
    info.name = fieldText(record->name, sizeof record->name);
    info.serial = fieldText(record->serial, sizeof record->serial);
    info.version = record->version;
    emit addServerSignal(info);
}

void MainWindow::callEnd(const Reason& reason) { emit callEndSignal(reason); }

void MainWindow::callUpdate(bool fullscreen) { emit callUpdateSignal(fullscreen); }

void MainWindow::mirrorState(int32_t state, int32_t) { emit mirrorStateSignal(state); }

void MainWindow::mirrorStateSlot(int state) {
    TC_ASSERT_GUI_THREAD();
    // Only the call the user sees: one already stopped reports nothing more.
    if (m_look != Look::Mirroring && m_look != Look::Reconnecting) return;
    setLook(state == CONDUCTOR_STATE_RECONNECTING ? Look::Reconnecting : Look::Mirroring);
}

void MainWindow::mirror(bool mirroring) {
    TC_ASSERT_GUI_THREAD();
    // A click while connecting is ignored on purpose: the box's answer (or the
    // time-out) decides, and a second start or a stop could not overtake it.
    if (m_look == Look::Connecting) return;
    if (mirroring) {
        m_conductor->stopMirror();
        setLook(Look::Idle);
        return;
    }
    if (m_currentIndex < 0) {
        // Nothing to mirror to yet: the list shows what detection finds.
        requestServerPanel();
        return;
    }
    if (!m_profileLoaded) {
        // The user may have mended the file since; the mode is the one the
        // settings window shows.
        m_profileLoaded = applyMode(m_configWindow->mirrorMode());
        if (!m_profileLoaded) return;
    }
    // Both wait for the box, up to 10 seconds each: on the worker, while the
    // window goes on painting and the main button says it is connecting.
    const QByteArray ipv4 = m_currentServer.ipv4.toLatin1();
    const unsigned short port = m_currentServer.port;
    // The desktop's screen-share dialog (Wayland) belongs to the top-level
    // window this one is shown in (the host's), over which it then opens.
    if (!m_parentWindow && window()->windowHandle())
        m_parentWindow = new ParentWindowHandle(window()->windowHandle());
    const QByteArray parent = m_parentWindow ? m_parentWindow->handle().toLatin1() : QByteArray();
    setIdleNote(QString());
    setLook(Look::Connecting);
    m_setupBegun = false;
    m_endedWhileStarting.reset();
    m_conductor->post(
        [this, ipv4, port, parent](ConductorIntf& facade) {
            if (facade.setParentWindow(parent.constData()) != 0)
                qWarning() << "the screen-share dialog cannot be made this window's:" << parent;
            const int connected = facade.connectServer(ipv4.constData(), port);
            if (connected != 0) return connected;
            // Queued behind every call end of an older session (connectServer
            // has detached it), ahead of any of this call's.
            QMetaObject::invokeMethod(this, [this] { m_setupBegun = true; }, Qt::QueuedConnection);
            return facade.startMirror();
        },
        [this](int result) { startFinished(result); });
}

void MainWindow::startFinished(int result) {
    TC_ASSERT_GUI_THREAD();
    const bool stopAfterStart = m_stopAfterStart;
    m_stopAfterStart = false;
    const std::optional<Reason> ended = m_endedWhileStarting;
    m_endedWhileStarting.reset();
    m_setupBegun = false;
    // Any result but 0 is a failed start: nothing streams (no setup answer, the
    // connection lost during the wait, the box's refusal or hang-up, the media
    // library not started), and for most of these no call end follows, so the
    // window must not look as if it mirrored. A call end heard meanwhile said
    // the same thing: the result's message is the one shown.
    if (result != 0) {
        endWithMessage(Ending::Start, result);
        return;
    }
    if (stopAfterStart) {
        m_conductor->stopMirror();
        setLook(Look::Idle);
        return;
    }
    // The call ended just after its start succeeded: shown as the end of the
    // call it was.
    if (ended) {
        endWithMessage(Ending::Call, *ended);
        return;
    }
    const QString note = soundNoteText();
    m_soundNote->setText(QFontMetricsF(m_soundNote->font()).elidedText(note, Qt::ElideRight, kWidth - 20));
    m_soundNote->setToolTip(note);
    m_soundNote->setPos((kWidth - m_soundNote->boundingRect().width()) / 2, 309);
    setLook(Look::Mirroring);
}

QString MainWindow::soundNoteText() {
    TC_ASSERT_GUI_THREAD();
    if (m_configWindow->noSoundChosen()) return tr("无声音：设置中的音频设备为“无”");
    switch (m_conductor->mirrorSound()) {
    case SOUND_BOX_TAKES_NONE: return tr("无声音：该主机不接收声音");
    case SOUND_UNAVAILABLE: return tr("无声音：无法录制声音（声音服务未运行？）");
    default: return QString();
    }
}

void MainWindow::endWithMessage(Ending ending, int code) {
    TC_ASSERT_GUI_THREAD();
    m_conductor->stopMirror();
    setLook(Look::Idle);
    const bool starting = ending == Ending::Start;
    QMessageBox::Icon icon = QMessageBox::Warning;
    QString text;
    bool boxAtFault = false;
    if (code == CONDUCTOR_SHARE_CANCELLED) {
        // The user said no in the desktop's own dialog: nothing to mend, so
        // no box to close; the window says what became of the click.
        const QString note = tr("已取消屏幕共享，未投屏。");
        setIdleNote(note);
        logShown(note);
        return;
    }
    if (code == CONDUCTOR_SHARE_REFUSED) {
        // The desktop refused its screen share, or ended it (the user stopped
        // it there): the box is not at fault.
        icon = QMessageBox::Information;
        text = starting ? tr("屏幕共享被拒绝，未能投屏。") : tr("屏幕共享已结束。");
    } else if (code == CONDUCTOR_NO_SCREEN_SHARE) {
        // Nothing on this computer can share its screen: the user (or whoever
        // keeps the computer) has a package to install.
        text = noScreenShareText();
    } else if (code == CONDUCTOR_NO_SHARE_STREAM) {
        text = tr("桌面允许了屏幕共享，但没有提供屏幕画面，未能投屏。请重试；如仍不行，请重新登录桌面。");
    } else if (code == CONDUCTOR_CAPTURE_FAILED) {
        text = tr("投屏失败：无法获取屏幕画面。");
    } else if (code == CONDUCTOR_NO_PICTURE) {
        // The share was granted but the desktop's capture delivers nothing (a
        // stalled compositor or driver): the box is not at fault.
        text = tr("桌面没有发送屏幕画面。");
    } else if (code == kBoxHungUp) {
        // The box ended the call on purpose (its operator, another sender):
        // nothing is wrong with the box, so it stays chosen for the next call.
        icon = QMessageBox::Information;
        text = tr("Tavo主机已结束投屏");
    } else if (code == CONDUCTOR_SCREEN_FULL) {
        boxAtFault = true;
        text = tr("屏幕已满，请稍后再试");
    } else {
        boxAtFault = true;
        icon = starting ? QMessageBox::Information : QMessageBox::Warning;
        text = starting ? tr("投屏失败，请检查主机状态。") : tr("与Tavo连接中断");
    }
    if (boxAtFault) {
        setCurrentServer(-1);
        m_autoSelect = true;
        m_detectTimer->start();
    }
    logShown(text);
    showMessage(this, icon, text);
}

QString MainWindow::noScreenShareText() {
    TC_ASSERT_GUI_THREAD();
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    const char* package = m_conductor->screenSharePackage();
    const QString shown = desktop.isEmpty() ? tr("未知") : desktop.left(64);
    if (package)
        return tr("此桌面（%1）没有屏幕共享服务，无法投屏。请安装软件包 %2，然后重新登录。").arg(shown, QString::fromLatin1(package));
    return tr("此桌面（%1）没有屏幕共享服务，无法投屏。请安装适合此桌面的屏幕共享门户后端"
              "（GNOME：xdg-desktop-portal-gnome，KDE：xdg-desktop-portal-kde，"
              "sway 等 wlroots 桌面：xdg-desktop-portal-wlr），然后重新登录。")
        .arg(shown);
}

void MainWindow::setIdleNote(const QString& note) {
    TC_ASSERT_GUI_THREAD();
    m_idleNote->setText(QFontMetricsF(m_idleNote->font()).elidedText(note, Qt::ElideRight, kWidth - 20));
    m_idleNote->setToolTip(note);
    m_idleNote->setPos((kWidth - m_idleNote->boundingRect().width()) / 2, 309);
    m_idleNote->setVisible(m_look == Look::Idle && !note.isEmpty());
}

void MainWindow::logShown(const QString& text) {
    TC_ASSERT_GUI_THREAD();
    // Also on standard error (the journal, for a desktop session): what the
    // user was told, for whoever helps them afterwards.
    std::fprintf(stderr, "TavoClient: %s\n", qUtf8Printable(text));
}

void MainWindow::fullscreen(bool fullscreen) {
    TC_ASSERT_GUI_THREAD();
    m_fullscreenButton->checked = !fullscreen;
    m_fullscreenButton->update();
    if (fullscreen)
        m_conductor->exitFullscreen();
    else
        m_conductor->requestFullscreen();
}

void MainWindow::requestServerPanel() {
    TC_ASSERT_GUI_THREAD();
    if (m_autoSelect)
        m_autoSelect = false;
    else
        serverTimeout();
    m_root->hide();
    m_serverPanel->show();
    m_serverPanel->setFocus();
    m_detectTimer->start();
}

void MainWindow::requestConfigPanel() {
    TC_ASSERT_GUI_THREAD();
    m_configWindow->showOver(parentWidget() ? parentWidget() : this);
}

void MainWindow::selectServer(int index) {
    TC_ASSERT_GUI_THREAD();
    if (index >= 0 && index < m_found.size()) m_history.bringToFront(m_found.at(index));
    m_root->show();
    m_serverPanel->hide();
    m_mainButton->setFocus();
    setCurrentServer(index);
    m_conductor->stopMirror();
    setLook(Look::Idle);
    // Closed with no box to choose from, the list was no refusal of the boxes
    // it offered: the first box that answers is chosen by itself again.
    if (index < 0 && m_found.isEmpty()) {
        m_autoSelect = true;
        m_detectTimer->start();
    }
}

void MainWindow::addServerSlot(QUrl url) {
    TC_ASSERT_GUI_THREAD();
    m_detectTimer->start();
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty()) {
        showMessage(this, QMessageBox::Warning, tr("主机地址无效。"));
        return;
    }
    // No port given: -1, which the 16-bit field holds as 65535.
    const uint16_t port = static_cast<uint16_t>(url.port(-1));
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol) {
        probeTypedHost(address.toString(), port, host);
        return;
    }
    // A name: looked up off the GUI thread (the resolver may wait seconds for
    // a name server). The facade probes dotted addresses only.
    QHostInfo::lookupHost(host, this, [this, host, port](const QHostInfo& info) {
        for (const QHostAddress& found : info.addresses()) {
            if (found.protocol() == QAbstractSocket::IPv4Protocol) {
                probeTypedHost(found.toString(), port, host);
                return;
            }
        }
        m_serverPanel->refuseTypedAddress(tr("无法解析主机名“%1”"), host);
    });
}

void MainWindow::probeTypedHost(const QString& ipv4, uint16_t port, const QString& typed) {
    TC_ASSERT_GUI_THREAD();
    // The dialog waits for this address's answer (addServerSlot), or says that
    // none came (typedProbeUnanswered).
    m_typedProbe = ipv4;
    m_typedName = typed;
    m_typedProbeTimer->start();
    ServerRecord record{};
    fillField(record.ipv4, sizeof record.ipv4, ipv4.toLatin1());
    // The name typed describes the probe only; the box answers with its own.
    fillTextCut(record.name, sizeof record.name, typed);
    record.port = port;
    m_conductor->detectServer(&record);
}

void MainWindow::callEndSlot(Reason reason) {
    TC_ASSERT_GUI_THREAD();
    // A call that ends while it is being set up, or while the pump starts (on
    // Wayland the user may sit in the share dialog), is settled when the start
    // is back.
    if (m_look == Look::Connecting) {
        if (m_setupBegun && !m_endedWhileStarting) m_endedWhileStarting = reason;
        return;
    }
    // Only a call the user sees can end: the session of a refused call, or of
    // one the user already stopped, may still close later (the box goes away),
    // and that must neither clear the choice nor report a lost connection.
    if (m_look != Look::Mirroring && m_look != Look::Reconnecting) return;
    endWithMessage(Ending::Call, reason);
}

void MainWindow::callUpdateSlot(bool fullscreen) {
    TC_ASSERT_GUI_THREAD();
    m_fullscreenButton->checked = fullscreen;
    m_fullscreenButton->update();
}

void MainWindow::stop() {
    TC_ASSERT_GUI_THREAD();
    if (m_look == Look::Connecting) {
        m_stopAfterStart = true;
        return;
    }
    m_conductor->stopMirror();
    setLook(Look::Idle);
}

void MainWindow::serverTimeout() {
    TC_ASSERT_GUI_THREAD();
    // The round before got no answer: the list says so while this one runs.
    const bool nothingFound = m_roundsRun > 0 && m_found.isEmpty();
    ++m_roundsRun;
    m_firstPending = true;
    m_found.clear();
    m_serverPanel->clearServers();
    m_serverPanel->setSearch(nothingFound ? ServerPanel::Search::NothingFound
                                          : ServerPanel::Search::Running);
    const int result = m_conductor->startServerDetecting();
    if (result != 0) qDebug() << result;
    for (int i = 0; i < m_history.count(); ++i) {
        const ServerList::ServerInfo& entry = m_history.at(i);
        ServerRecord record{};
        // An address too long for the record (a hand-edited list file) is not
        // probed at all rather than probed as some other host.
        if (!fillField(record.ipv4, sizeof record.ipv4, entry.ipv4.toLatin1())) continue;
        fillTextCut(record.serial, sizeof record.serial, entry.serial);
        fillTextCut(record.name, sizeof record.name, entry.name);
        record.port = entry.port;
        m_conductor->detectServer(&record);
    }
}

void MainWindow::displayChange() {
    TC_ASSERT_GUI_THREAD();
    m_conductor->onDisplayChange();
}

void MainWindow::typedProbeUnanswered() {
    TC_ASSERT_GUI_THREAD();
    m_typedProbe.clear();
    m_serverPanel->refuseTypedAddress(tr("%1 上没有主机应答"), m_typedName);
}

void MainWindow::addServerSlot(ServerList::ServerInfo info) {
    TC_ASSERT_GUI_THREAD();
    if (!m_typedProbe.isEmpty() && info.ipv4 == m_typedProbe) {
        m_typedProbe.clear();
        m_typedProbeTimer->stop();
        m_serverPanel->typedAddressFound();
    }
    // One row per box: a box answers from each of its networks (and again from
    // 127.0.0.1 once "localhost" was typed) with the same serial. Its further
    // addresses go to the row's details.
    for (ServerList::ServerInfo& found : m_found) {
        const bool sameBox = found.ipv4 == info.ipv4 || (!info.serial.isEmpty() && found.serial == info.serial);
        if (!sameBox) continue;
        if (!found.addresses.contains(info.ipv4)) found.addresses << info.ipv4;
        return;
    }
    info.addresses = QStringList{info.ipv4};
    const int n = m_found.size();
    m_serverPanel->addServer(n, info);
    m_found.append(info);
    if (!m_autoSelect) return;
    const bool expected = m_firstPending && info.version == ServerList::kExpectedVersion;
    const bool chosenLast = m_history.count() > 0 && info == m_history.at(0);
    if (!expected && !chosenLast) return;
    m_firstPending = false;
    setCurrentServer(n);
}

void MainWindow::closeSlot() {
    TC_ASSERT_GUI_THREAD();
    QWidget* host = parentWidget() ? parentWidget() : this;
    // Without a tray (many desktops show none) a hidden window could never be
    // brought back, and a second start would only find this copy running.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        host->showMinimized();
        return;
    }
    host->hide();
    m_trayIcon->show();
}

void MainWindow::showWindow() {
    TC_ASSERT_GUI_THREAD();
    QWidget* host = parentWidget() ? parentWidget() : this;
    m_trayIcon->hide();
    host->setWindowState(host->windowState() & ~Qt::WindowMinimized);
    host->show();
    host->raise();
    host->activateWindow();
}

void MainWindow::minimizeSlot() {
    TC_ASSERT_GUI_THREAD();
    (parentWidget() ? parentWidget() : this)->showMinimized();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    TC_ASSERT_GUI_THREAD();
    m_configWindow->close();
    if (parentWidget()) parentWidget()->close();
    event->accept();
    QCoreApplication::quit();
}

void MainWindow::setCurrentServer(int index) {
    TC_ASSERT_GUI_THREAD();
    m_detectTimer->stop();
    // An index past the found boxes (they were replaced by a later round) is
    // no choice.
    if (index >= m_found.size()) index = -1;
    if (index < 0) {
        setServerButtonText(tr("请选择主机"));
        m_currentServer = ServerList::ServerInfo();
    } else {
        m_currentServer = m_found.at(index);
        setServerButtonText(m_currentServer.name);
        if (m_currentServer.version != ServerList::kExpectedVersion)
            showMessage(this, QMessageBox::Warning,
                        tr("主机“%1”的软件版本为 %2，本程序适用于 %3。\n投屏可能仍可进行；"
                           "如画面或声音出现问题，请将主机或本程序更新到相同版本。")
                            .arg(m_currentServer.name, versionText(m_currentServer.version),
                                 versionText(ServerList::kExpectedVersion)));
    }
    m_currentIndex = index;
}

void MainWindow::setLook(Look look) {
    TC_ASSERT_GUI_THREAD();
    const bool wasInCall = m_look == Look::Mirroring || m_look == Look::Reconnecting;
    m_look = look;
    const bool reconnecting = look == Look::Reconnecting;
    const bool mirroring = look == Look::Mirroring || reconnecting;
    const bool connecting = look == Look::Connecting;
    m_mainButton->checked = mirroring;
    m_mainButton->connecting = connecting;
    m_mainButton->reconnecting = reconnecting;
    m_mainButton->update();
    // The same call going on (lost and got back): the box keeps its full screen.
    if (!(mirroring && wasInCall)) {
        m_fullscreenButton->checked = false;
        m_fullscreenButton->update();
    }
    m_fullscreenButton->setVisible(mirroring);
    m_soundNote->setVisible(mirroring && !m_soundNote->text().isEmpty());
    m_idleNote->setVisible(look == Look::Idle && !m_idleNote->text().isEmpty());
    m_serverButton->setEnabled(look == Look::Idle);
    // Its mode and audio choices would wait behind the connection.
    m_configWindow->setEnabled(!connecting);
    m_trayIcon->setIcon(mirroring ? m_mirroringIcon : m_idleIcon);
    m_trayIcon->setToolTip(reconnecting ? tr("TavoClient：正在重新连接…")
                           : mirroring  ? tr("TavoClient：正在投屏")
                                        : QStringLiteral("TavoClient"));
    m_trayMirrorAction->setText(connecting  ? GraphicsButton::tr("正在连接…")
                                : mirroring ? tr("结束投屏")
                                            : tr("开始投屏"));
    m_trayMirrorAction->setEnabled(!connecting);
}

void MainWindow::setServerButtonText(const QString& text) {
    TC_ASSERT_GUI_THREAD();
    m_serverButton->text = text;
    // A name cut to the button's width is whole in its tooltip.
    m_serverButton->setToolTip(m_serverButton->textCut() ? text : QString());
    m_serverButton->update();
}
