// Writes pictures of the server panel (rows, menu open, typed-address dialog,
// details), the history page and every tab of the settings window into the
// folder given as the first argument. Runs on a real X server (tests/tools/with-x)
// and fails when a picture cannot be written.

#include <QApplication>
#include <QDir>
#include <QTest>

#include "PanelTestKit.h"
#include "RecordingConductor.h"
#include "ServerList.h"
#include "config/ConfigList.h"
#include "config/ConfigWindow.h"
#include "graphics/MenuButton.h"
#include "graphics/ServerPanelMenuItem.h"
#include "panels/GraphicsLineEditItem.h"
#include "panels/HistoryLabel.h"
#include "panels/ServerPanel.h"
#include "panels/SetupWindow.h"

namespace {

// Set by main() once the folder exists; save() must not be called before that.
QDir g_out;
// Failures are counted instead of ending the run, so one bad picture does not cost the others.
// main() turns the count into the exit code.
int g_failures = 0;

void save(QWidget& window, const char* name) {
    // Handles pending layout and show events first, so that the picture has the state the last
    // click or call led to.
    QApplication::processEvents();
    const QString path = g_out.filePath(QLatin1String(name) + ".png");
    if (!window.grab().save(path)) {
        qWarning("cannot write %s", qPrintable(path));
        ++g_failures;
    }
}

// Returns the first match in stacking order, topmost first, or null. Hidden items match too, so a
// caller that needs a visible one must say so in `pick`. The callers below use the result
// unchecked: the item has to be in the scene by then.
template <typename T>
T* find(QGraphicsScene& scene, const std::function<bool(T*)>& pick = {}) {
    for (QGraphicsItem* item : scene.items())
        if (auto* t = dynamic_cast<T*>(item); t && (!pick || pick(t))) return t;
    return nullptr;
}

ServerList::ServerInfo box(const char* name, const char* ipv4, const char* serial) {
    ServerList::ServerInfo info;
    info.name = QString::fromUtf8(name);
    info.ipv4 = QLatin1String(ipv4);
    info.serial = QLatin1String(serial);
    info.port = 8000;
    info.version = 0x02000003;
    return info;
}

// One panel is led through all its states, so the order matters: each picture starts from what the
// steps before it left open.
void serverPanel() {
    // The main window's view: 322 x 495 over the panel's top part.
    SceneView view(QSizeF(322, 495));
    QList<ServerList::ServerInfo> found = {box("会议室 A", "192.168.1.20", "TV2000031234"),
                                           box("Meeting room B", "192.168.1.21", "TV2000035678"),
                                           box("三楼大会议室", "192.168.1.37", "TV2000039012")};
    ServerList history;
    // Each call puts its box first, so the one added last, 会议室 A, heads the history.
    history.bringToFront(box("培训室", "10.0.3.8", "TV2000030001"));
    history.bringToFront(box("会议室 A", "192.168.1.20", "TV2000031234"));
    auto* panel = new ServerPanel(&found, &history);
    view.scene().addItem(panel);
    // Set while the panel has no rows yet, since the picture is of an empty list.
    panel->setSearch(ServerPanel::Search::NothingFound);
    save(view.view(), "server_panel_nothing_found");
    for (int i = 0; i < found.size(); ++i) panel->addServer(i, found[i]);
    save(view.view(), "server_panel_rows");

    clickOn(view.view(), find<MenuButton>(view.scene()));
    save(view.view(), "server_panel_menu");

    clickOn(view.view(),
            find<ServerPanelMenuItem>(view.scene(), [](auto* i) { return i->pos().y() > 0; }));
    // The keys go to the view, which passes them to the scene's focus item, so the dialog's field
    // must have the focus by now.
    QTest::keyClicks(&view.view(), "192.168.1.50:9000");
    save(view.view(), "server_panel_setup");
    // 99999 is above 65535, the highest port number, so the dialog has to refuse it.
    find<SetupWindow>(view.scene())->field()->setPlainText("192.168.1.50:99999");
    emit find<SetupWindow>(view.scene())->field()->returnPressed();
    save(view.view(), "server_panel_setup_refused");
    find<SetupWindow>(view.scene())->field()->setPlainText("meeting-room-4.floor-3.example.com");
    emit find<SetupWindow>(view.scene())->field()->returnPressed();
    save(view.view(), "server_panel_setup_looking");
    // The refusal is handed to the dialog directly, so this picture does not wait for a real host
    // to stay silent.
    find<SetupWindow>(view.scene())->refuse(SetupWindow::tr("%1 上没有主机应答"),
                                            "meeting-room-4.floor-3.building-west.example.com");
    save(view.view(), "server_panel_setup_no_answer");
    // Otherwise the dialog would still be in the pictures that follow.
    find<SetupWindow>(view.scene())->hide();

    // Rows start at y 60 and are 50 high, so 60 + 25 + 50 = 135 is the centre of the second one.
    // At x 300 the click lands in the row's info corner and asks for details instead of picking
    // the box.
    clickAt(view.view(), QPointF(300, 60 + 25 + 50));
    save(view.view(), "server_panel_details");

    clickOn(view.view(), find<MenuButton>(view.scene()));
    clickOn(view.view(),
            find<ServerPanelMenuItem>(view.scene(), [](auto* i) { return i->pos().y() == 0; }));
    save(view.view(), "history");
    // A history row reports a pick wherever it is clicked, so its centre will do here.
    clickOn(view.view(), find<HistoryLabel>(view.scene(), [](auto* r) { return r->isVisible(); }));
    save(view.view(), "history_details");
}

void configWindow() {
    // Declared before the window, which keeps a pointer to it, so it is destroyed after the
    // window.
    RecordingConductor conductor;
    conductor.screens = 3;
    conductor.audioDevices = {"Built-in Audio Analog Stereo", "USB 麦克风"};
    ConfigWindow window(&conductor);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) ++g_failures;
    // Taken before any tab is clicked, so it shows the tab the window opens with.
    save(window, "config_mode");
    // The object name of each tab to click and the name of the picture to save.
    const std::pair<const char*, const char*> tabs[] = {{"captureTab", "config_capture"},
                                                        {"audioTab", "config_audio"},
                                                        {"screenTab", "config_screen"}};
    for (const auto& [tab, picture] : tabs) {
        // The copy `tab = tab` is needed because C++17 lambdas cannot capture a structured binding
        // by its name.
        clickOn(window, find<QGraphicsWidget>(*window.scene(), [tab = tab](auto* w) {
                    return w->objectName() == QLatin1String(tab);
                }));
        save(window, picture);
    }
}

}  // namespace

// Returns 2 when the folder argument is missing, 1 when the folder cannot be made or something
// failed on the way, and 0 otherwise.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        qWarning("usage: tavo_panel_screenshots FOLDER");
        return 2;
    }
    // Also succeeds when the folder is already there, so a second run writes over the earlier
    // pictures.
    if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
        qWarning("cannot make %s", argv[1]);
        return 1;
    }
    g_out = QDir(QString::fromLocal8Bit(argv[1]));
    // Has to exist before the first item is built and lasts until both sets of pictures are done.
    ThemeScope theme;
    serverPanel();
    configWindow();
    return g_failures == 0 ? 0 : 1;
}
