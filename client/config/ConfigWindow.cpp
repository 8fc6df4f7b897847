/*
 * Builds the settings window in one graphics scene and passes choices on to the conductor as they
 * are clicked. A tab click runs through its slot to showTab, which opens the list with the same
 * index. A row click is settled by ConfigList first and then arrives as selected(row), where a
 * slot turns the row number into the value to set. Row order is therefore part of the logic:
 * moving a row changes what it does.
 */
#include "config/ConfigWindow.h"
#include "GuiThread.h"

#include "ConductorIntf.h"
#include "graphics/ConfigCloseButton.h"
#include "graphics/ConfigLableButton.h"
#include "config/ConfigList.h"
#include "graphics/GraphicsTheme.h"
#include "panels/PanelLook.h"

#include <QGraphicsPixmapItem>
#include <QKeyEvent>
#include <QScreen>
#include <QtMath>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QMessageBox>
#include <QPalette>

#include <algorithm>
#include <cstring>
#include <exception>

namespace {
// audioDeviceName writes at most this many bytes, the terminating zero included.
constexpr int kDeviceNameBytes = 128;
constexpr int kWidth = 800;
constexpr int kHeight = 600;
// Kept free around the window when it has to shrink to its screen.
constexpr int kScreenMargin = 16;
}  // namespace

// The conductor must not be null, since it is asked for devices and screens here. setChecked emits
// nothing, so the initial checks reach no slot; the audio device and the screen are sent
// explicitly instead.
ConfigWindow::ConfigWindow(ConductorIntf* conductor, QWidget* parent)
    : GraphicsWindow(new QGraphicsScene(0, 0, 800, 600), parent), m_conductor(conductor) {
    TC_ASSERT_GUI_THREAD();
    setWindowTitle(tr("Config"));
    // Closing it only hides it: while the main window sits in the tray this may
    // be the last visible window, and that must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedSize(kWidth, kHeight);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QGraphicsScene* scene = this->scene();
    scene->setBackgroundBrush(QColor(238, 242, 251));

    scene->addPixmap(QPixmap(":/windows/grayconfig.png"))->setPos(36, 25);
    auto* title = scene->addSimpleText(tr("配 置"), buttonFont("Microsoft YaHei", 15, 63));
    title->setBrush(graphicsTheme().textGrey);
    title->setPos(70, 25);
    auto* cross = new ConfigCloseButton(graphicsTheme().textGrey);
    cross->setPos(750, 21);
    scene->addItem(cross);
    connect(cross, &GraphicsButton::clicked, this, &ConfigWindow::close);

    // The page starts where the 230-wide tabs end and reaches the window's bottom edge, 73 + 527 =
    // 600. The five lists lie on top of one another at its origin, so only one may be visible at a
    // time.
    auto* page = new QGraphicsWidget;
    page->resize(571, 527);
    panel_look::paintWhite(page);
    page->setPos(230, 73);
    scene->addItem(page);
    // Named so that tests and tools can tell the four tabs and lists apart.
    auto addList = [page](const char* name) {
        auto* list = new ConfigList(page);
        list->setObjectName(QLatin1String(name));
        return list;
    };
    m_modeList = addList("modeList");
    m_captureList = addList("captureList");
    m_audioList = addList("audioList");
    m_screenList = addList("screenList");
    m_shareList = addList("shareList");
    connect(m_modeList, &ConfigList::selected, this, &ConfigWindow::modeSelected);
    connect(m_captureList, &ConfigList::selected, this, &ConfigWindow::videoSelected);
    connect(m_audioList, &ConfigList::selected, this, &ConfigWindow::audioSelected);
    connect(m_screenList, &ConfigList::selected, this, &ConfigWindow::screenSelected);
    connect(m_shareList, &ConfigList::selected, this, &ConfigWindow::shareSelected);
    m_captureList->hide();
    m_audioList->hide();
    m_screenList->hide();
    m_shareList->hide();

    auto addTab = [scene](const QString& text, qreal y, const char* name) {
        auto* tab = new ConfigLableButton(text);
        tab->setObjectName(QLatin1String(name));
        tab->setPos(0, y);
        scene->addItem(tab);
        return tab;
    };
    m_modeTab = addTab(tr("投屏模式"), 73, "modeTab");
    m_captureTab = addTab(tr("截屏设置"), 126, "captureTab");
    m_audioTab = addTab(tr("音频设备"), 179, "audioTab");
    m_screenTab = addTab(tr("切换分屏"), 232, "screenTab");
    m_shareTab = addTab(tr("共享内容"), 285, "shareTab");
    m_modeTab->checked = true;
    m_modeTab->update(QRectF());
    connect(m_modeTab, &GraphicsButton::clicked, this, &ConfigWindow::onModeTabSelected);
    connect(m_captureTab, &GraphicsButton::clicked, this, &ConfigWindow::onVideoTabSelected);
    connect(m_audioTab, &GraphicsButton::clicked, this, &ConfigWindow::onAudioTabSelected);
    connect(m_screenTab, &GraphicsButton::clicked, this, &ConfigWindow::onScreenTabSelected);
    connect(m_shareTab, &GraphicsButton::clicked, this, &ConfigWindow::onShareTabSelected);

    // What each profile of "TavoClient.ini" is for, in a line.
    m_modeList->addItem(tr("办公模式"), tr("文档、幻灯片和表格：小字清晰，帧率较低"));
    m_modeList->addItem(tr("影音模式"), tr("视频和动画：动作流畅，画质与流量均衡"));
    m_modeList->addItem(tr("性能模式"), tr("游戏和快速画面：帧率最高，需要较快的电脑和网络"));
    // m_modeRow is still 1 here, so the second row starts checked, which mirrorMode() reports as
    // mode 2.
    m_modeList->setChecked(m_modeRow);
    m_captureList->addItem(tr("整个屏幕（模式1）"), tr("每帧截取整个屏幕：画面总是完整，处理器占用较高"));
    m_captureList->addItem(tr("仅变化区域（模式2）"),
                           tr("只截取有变化的区域：静止画面更省资源，个别程序的画面可能更新不及时"));
    m_captureList->setChecked(0);
    // The whole screen until the user says otherwise (the pump's default).
    m_shareList->addItem(tr("整个屏幕"), tr("桌面上的一切都显示在主机上"));
    m_shareList->addItem(tr("一个窗口"),
                         tr("每次投屏时选择一个窗口（点击它，或在桌面的共享对话框中选择），主机只显示这个窗口"));
    m_shareList->setChecked(0);
    // These four fixed rows must stay ahead of the devices: audioSelected subtracts 4 from the
    // row, which gives them -4 to -1 and leaves 0 and up for the devices.
    m_audioList->addItem(tr("无"));
    m_audioList->addItem(tr("默认播放设备"));
    m_audioList->addItem(tr("默认录制设备"));
    m_audioList->addItem(tr("默认通信设备"));
    m_audioList->setChecked(1);

    m_conductor->setAudioDevice(-3);
    const int devices = m_conductor->audioDeviceCount();
    for (int i = 0; i < devices; ++i) {
        char name[kDeviceNameBytes];
        // The zeroed buffer and the forced last zero make sure fromUtf8 finds an end. A device
        // without a name still gets its row, since skipping one would shift the device numbers of
        // the rows after it.
        std::memset(name, 0, sizeof name);
        m_conductor->audioDeviceName(i, name);
        name[kDeviceNameBytes - 1] = '\0';
        m_audioList->addItem(QString::fromUtf8(name));
    }

    const int screens = m_conductor->screenCount();
    m_conductor->setScreen(0);
    if (screens < 2) {
        m_screenTab->hide();
        // No gap where the screen tab would be.
        m_shareTab->setPos(0, 232);
    } else {
        for (int i = 0; i < screens; ++i)
            m_screenList->addItem(tr("显示器") + ' ' + QString::number(i));
        m_screenList->setChecked(0);
    }
}

// Takes the tighter direction and never enlarges. For 1024 x 568 available, across is 992 / 800 =
// 1.24 and down is 536 / 600 = 0.893, so the result is 0.893. The floor of 0.1 keeps the scale
// positive when the margins use up the whole area.
qreal ConfigWindow::fitScale(const QSize& available) {
    const qreal across = qreal(available.width() - 2 * kScreenMargin) / kWidth;
    const qreal down = qreal(available.height() - 2 * kScreenMargin) / kHeight;
    return std::max<qreal>(0.1, std::min<qreal>({1.0, across, down}));
}

// The scale is worked out afresh from the full size on each call, so the window grows back on a
// larger screen. The size is set before the position because centring and clamping use size().
void ConfigWindow::showOver(const QWidget* owner) {
    TC_ASSERT_GUI_THREAD();
    const QScreen* screen = owner ? owner->screen() : this->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, kWidth, kHeight);
    // The whole picture scaled, as the main window grows with the desktop's
    // scale: the same window, smaller.
    const qreal scale = fitScale(available.size());
    setTransform(QTransform::fromScale(scale, scale));
    setFixedSize(qFloor(kWidth * scale), qFloor(kHeight * scale));
    if (owner) {
        QRect placed(QPoint(), size());
        placed.moveCenter(owner->frameGeometry().center());
        // QRect::right() is left + width - 1, hence the + 1: on an area from 0 to 1919 an 800-wide
        // window may start at 1120 at most.
        placed.moveLeft(std::clamp(placed.left(), available.left(), available.right() + 1 - placed.width()));
        placed.moveTop(std::clamp(placed.top(), available.top(), available.bottom() + 1 - placed.height()));
        move(placed.topLeft());
    }
    show();
    raise();
    activateWindow();
}

// Escape is accepted and kept from the base class; other keys go on to it.
void ConfigWindow::keyPressEvent(QKeyEvent* event) {
    TC_ASSERT_GUI_THREAD();
    if (event->key() != Qt::Key_Escape) {
        GraphicsWindow::keyPressEvent(event);
        return;
    }
    event->accept();
    close();
}

void ConfigWindow::onModeTabSelected(bool checked) {
    TC_ASSERT_GUI_THREAD();
    showTab(0, checked);
}
void ConfigWindow::onVideoTabSelected(bool checked) {
    TC_ASSERT_GUI_THREAD();
    showTab(1, checked);
}
void ConfigWindow::onAudioTabSelected(bool checked) {
    TC_ASSERT_GUI_THREAD();
    showTab(2, checked);
}
void ConfigWindow::onScreenTabSelected(bool checked) {
    TC_ASSERT_GUI_THREAD();
    showTab(3, checked);
}
void ConfigWindow::onShareTabSelected(bool checked) {
    TC_ASSERT_GUI_THREAD();
    showTab(4, checked);
}

// Both arrays follow the numbers the tab slots pass, 0 to 4, so a new tab needs the same index in
// both and a higher loop bound. wasChecked is the state the tab showed when clicked: true means
// its list is already open.
void ConfigWindow::showTab(int tab, bool wasChecked) {
    TC_ASSERT_GUI_THREAD();
    if (wasChecked) return;
    ConfigLableButton* const tabs[] = {m_modeTab, m_captureTab, m_audioTab, m_screenTab, m_shareTab};
    ConfigList* const lists[] = {m_modeList, m_captureList, m_audioList, m_screenList, m_shareList};
    for (int i = 0; i < 5; ++i) {
        tabs[i]->checked = i == tab;
        tabs[i]->update(QRectF());
        lists[i]->setVisible(i == tab);
    }
}

// The list has already checked the new row when this runs, while m_modeRow still holds the last
// accepted one. It advances only after setMirrorMode returns: with row 1 in force, a failing click
// on row 2 asks for mode 3 and ends with row 1 checked again.
void ConfigWindow::modeSelected(int index) {
    TC_ASSERT_GUI_THREAD();
    // The facade reads the profile file on every mode change and lets the
    // parser's errors through as exceptions; none may leave this slot.
    try {
        m_conductor->setMirrorMode(index + 1);
        m_modeRow = index;
    } catch (const std::exception& e) {
        // checkOnly emits nothing, so going back starts no second mode change. It comes before the
        // message so that the list is right while the box is open.
        m_modeList->checkOnly(m_modeRow);
        showProfileError(QString::fromUtf8(e.what()));
    } catch (...) {
        m_modeList->checkOnly(m_modeRow);
        showProfileError(tr("未知错误"));
    }
}

void ConfigWindow::showProfileError(const QString& problem) {
    TC_ASSERT_GUI_THREAD();
    // The INI parser's own texts start with the file name ("TavoClient.ini: cannot
    // open file", "TavoClient.ini(3): ..."); the property tree's do not.
    const QString file = QLatin1String(kProfileFile);
    // A text such as "bad value" becomes "TavoClient.ini: bad value"; one that starts with the
    // file name is kept, so the name does not appear twice.
    const QString detail =
        problem.startsWith(file) ? problem : file + QStringLiteral(": ") + problem;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("TavoClient"),
                    tr("无法读取投屏配置文件。\n%1").arg(detail), QMessageBox::Ok, this);
    box.exec();
}

void ConfigWindow::videoSelected(int index) {
    TC_ASSERT_GUI_THREAD();
    // The pump belongs to the facade; without one there is nothing to set.
    if (MediaPumpIntf* pump = m_conductor->mediaPump()) pump->setCaptureMode(index != 0);
}

// With no row checked, checkedIndex() gives -1 and the answer is false.
bool ConfigWindow::noSoundChosen() const {
    TC_ASSERT_GUI_THREAD();
    return m_audioList->checkedIndex() == 0;
}

void ConfigWindow::audioSelected(int index) {
    // Row 1 gives -3, the value the constructor sends, and row 4, the first listed device, gives
    // 0, its index in audioDeviceName.
    TC_ASSERT_GUI_THREAD();
    m_conductor->setAudioDevice(index - 4);
}

void ConfigWindow::screenSelected(int index) {
    TC_ASSERT_GUI_THREAD();
    m_conductor->setScreen(index);
}

// Row 1: the user picks the window at each start (the facade's "pick").
void ConfigWindow::shareSelected(int index) {
    TC_ASSERT_GUI_THREAD();
    m_conductor->setShareWindow(index == 1 ? "pick" : "");
}
