// TavoClient as a native Wayland client (or under XWayland) on the test's own headless compositor
// (tests/tools/with-wayland --colours: seven colour bars fill the monitor behind
// it), inside a network namespace of its own with a software box. The program is
// driven by the compositor's own pointer and judged by the compositor's picture
// (tests/tools/wayland-desk); the box reports what it decoded; the portal backend
// records what the program asked for.
#include "E2eSupport.h"

#include <QImage>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using e2e::Box;
using e2e::Child;
using e2e::WorkDir;

constexpr int kWidth = 1280, kHeight = 720, kFps = 15;
// The desktop's bars, left to right, each 1/7 of the width.
const QRgb kBars[7] = {qRgb(255, 255, 255), qRgb(255, 255, 0), qRgb(0, 255, 255), qRgb(0, 255, 0),
                       qRgb(255, 0, 255),   qRgb(255, 0, 0),   qRgb(0, 0, 255)};
// The main window (client/MainWindow.cpp): its size, two of its buttons, and the
// purple half of the line between its two parts, by which it is found on screen.
const QSize kMainWindowSize(322, 495);
const QRect kMainButton(40, 62, 244, 244);
const QRect kServerButton(30, 359, 262, 39);
// Inside the main button's disc, left of its texts: filled while the program
// mirrors, white while it is idle or still connecting (when it ignores clicks).
const QPoint kDiscInside(60, 184);
const QRgb kDiscFill = qRgb(79, 210, 194);
// The main button's bottom: the compositor puts the program's messages over the
// top of the window (native Wayland) or over its middle (XWayland); this part
// stays in sight.
const QRect kMainButtonLow(40, 252, 244, 54);
const QRgb kLineColour = qRgb(152, 146, 254);
constexpr int kLineRow = 331;  // its one row of pure colour (the others are blended)
// A spot of the main window that no item takes: presses there drag the window.
const QPoint kEmptySpot(150, 30);

std::string tool(const std::string& name) { return std::string(TAVO_TOOLS_DIR "/") + name; }

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Mean absolute difference per colour channel; "infinitely" far for other sizes.
double difference(const QImage& a, const QImage& b) {
    if (a.isNull() || a.size() != b.size()) return 1e9;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            sum += std::abs(qRed(p[col]) - qRed(q[col])) + std::abs(qGreen(p[col]) - qGreen(q[col])) +
                   std::abs(qBlue(p[col]) - qBlue(q[col]));
    }
    return sum / (3.0 * x.width() * x.height());
}

// Pixels that differ between two pictures of the monitor outside `skip`.
int changedPixels(const QImage& a, const QImage& b, const QRect& skip) {
    if (a.size() != b.size()) return a.width() * a.height();
    int changed = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (!skip.contains(x, y) && !near(a.pixel(x, y), b.pixel(x, y), 24)) ++changed;
        }
    }
    return changed;
}

// The whole monitor, through the compositor's screen cast.
QImage screen() {
    char path[] = "/tmp/tavo-screen.XXXXXX.png";
    const int fd = mkstemps(path, 4);
    if (fd < 0) return {};
    close(fd);
    Child shot({tool("wayland-desk"), "shot", path});
    QImage image;
    if (shot.wait() == 0) image.load(QString::fromLocal8Bit(path));
    unlink(path);
    return image;
}

bool pointer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{tool("wayland-desk")};
    argv.insert(argv.end(), args.begin(), args.end());
    Child desk(argv);
    return desk.wait() == 0;
}

// The main window's top-left corner on `image`: the purple line's left end and
// its first row of pure colour.
std::optional<QPoint> locateMainWindow(const QImage& image) {
    // The line is about 163 pixels long; the purple gear icon below it is far
    // narrower. Two such lines are two windows: none is the one.
    std::optional<QPoint> found;
    int lastRow = -10;
    for (int y = 0; y < image.height(); ++y) {
        int count = 0, first = -1;
        for (int x = 0; x < image.width(); ++x) {
            if (!near(image.pixel(x, y), kLineColour, 12)) continue;
            if (first < 0) first = x;
            ++count;
        }
        if (count < 150 || count > 175) continue;
        if (found && y != lastRow + 1) return std::nullopt;
        if (!found) found = QPoint(first, y - kLineRow);
        lastRow = y;
    }
    return found;
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What the portal backend was asked since the test began.
class PortalRecord {
public:
    PortalRecord() : m_path(std::getenv("TAVO_PORTAL_LOG")), m_start(readLines(m_path).size()) {}
    std::vector<std::string> calls(const std::string& method) const {
        std::vector<std::string> out;
        const std::vector<std::string> lines = readLines(m_path);
        for (size_t i = m_start; i < lines.size(); ++i) {
            if (contains(lines[i], "\"method\": \"" + method + "\"")) out.push_back(lines[i]);
        }
        return out;
    }

    // The desktop's own records (GNOME: "dialog" for each share dialog shown).
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> out;
        const std::vector<std::string> lines = readLines(m_path);
        for (size_t i = m_start; i < lines.size(); ++i) {
            if (contains(lines[i], "\"event\": \"" + event + "\"")) out.push_back(lines[i]);
        }
        return out;
    }

private:
    std::string m_path;
    size_t m_start;
};

bool onDesktop(const char* name) {
    const char* desktop = std::getenv("TAVO_WAYLAND_DESKTOP");
    return desktop && std::string(desktop) == name;
}
// GNOME's own backend and dialog (with-wayland --desktop gnome).
bool onGnome() { return onDesktop("gnome"); }
// A desktop's own backend and dialog: GNOME's or KDE's (--desktop kde).
bool onRealDesktop() { return onGnome() || onDesktop("kde"); }

// The box as the program finds it by its sweep: answering, and listening, on the
// namespace's own addresses (the sweep's answer names the one it came from).
std::vector<std::string> boxArgs() {
    return {"--name", "Wayland Box", "--bind", "0.0.0.0", "--rtp-bind", "0.0.0.0"};
}

void control(const std::string& text) { std::ofstream(std::getenv("TAVO_PORTAL_CONTROL")) << text; }

// One run of TavoClient on the Wayland platform in `dir`.
class Program {
public:
    explicit Program(const WorkDir& dir)
        : m_child({TAVO_CLIENT_PATH}, dir.path()), m_log(dir.file("tavo_cm.log")) {}

    Child& process() { return m_child; }
    // Polls the screen until the main window shows; false after e2e::kWait.
    bool waitForWindow() {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        QImage shot;
        while (std::chrono::steady_clock::now() < deadline && m_child.running()) {
            shot = screen();
            if (std::optional<QPoint> at = locateMainWindow(shot)) {
                m_at = *at;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        shot.save(QString(TAVO_SCREENSHOT_DIR "/e2e-wayland-no-window.png"));
        ADD_FAILURE() << "program running: " << m_child.running() << ", screen " << shot.width() << "x"
                      << shot.height() << "\n" << m_child.errText();
        return false;
    }
    // Keeps the screen, the program's trace and its standard error as they were
    // when a wait failed, for whoever reads the failure.
    std::string keep(const std::string& name) {
        const std::string path = TAVO_SCREENSHOT_DIR "/e2e-wayland-" + name;
        screen().save(QString::fromStdString(path + ".png"));
        std::error_code ignored;
        std::filesystem::copy_file(m_log, path + ".log", std::filesystem::copy_options::overwrite_existing,
                                   ignored);
        std::ofstream(path + ".err") << m_child.errText();
        return "; the screen, trace and standard error are in " + path + ".png, .log and .err";
    }
    QPoint at() const { return m_at; }
    void relocate(QPoint at) { m_at = at; }
    QRect onScreen() const { return QRect(m_at, kMainWindowSize); }
    QImage region(const QImage& shot, const QRect& inMainWindow) const {
        return shot.copy(inMainWindow.translated(m_at));
    }
    bool click(QPoint inMainWindow) {
        const QPoint p = m_at + inMainWindow;
        return pointer({"click", std::to_string(p.x()), std::to_string(p.y())});
    }
    // Polls until the region looks like `expected` (near) or unlike it (!near).
    bool waitForRegion(const QRect& inMainWindow, const QImage& reference, bool same,
                       std::chrono::seconds limit = e2e::kWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const double d = difference(region(screen(), inMainWindow), reference);
            if (same ? d < 3.0 : d > 8.0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }
    // Polls until the region changed in more than `pixels` pixels against `reference`.
    bool waitForChange(const QRect& inMainWindow, const QImage& reference, int pixels) {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (changedPixels(region(screen(), inMainWindow), reference, QRect()) > pixels)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }
    // Polls until the main button shows that the program mirrors: past
    // connecting, when a click stops the stream.
    bool waitForMirroringLook() {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const QImage shot = screen();
            const QPoint spot = m_at + kDiscInside;
            if (shot.rect().contains(spot) && near(shot.pixel(spot), kDiscFill, 24)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    }

private:
    Child m_child;
    std::string m_log;  // the program's trace
    QPoint m_at;
};

class WaylandMirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run through tests/tools/with-wayland";
        ASSERT_NE(std::getenv("TAVO_PORTAL_LOG"), nullptr);
        // The program's platform (TAVO_E2E_QT_PLATFORM=xcb: under XWayland, with
        // tests/tools/with-wayland --xwayland); the box and the tools need none.
        const char* platform = std::getenv("TAVO_E2E_QT_PLATFORM");
        setenv("QT_QPA_PLATFORM", platform && *platform ? platform : "wayland", 1);
        control("");
    }

    // The program with its window found, then the box, and the program's choice
    // of it taken: ready for the user's click (a click before that opens the box
    // list instead). The box comes second so that the server button is seen
    // without a choice first; the program finds it by its next sweep.
    std::unique_ptr<Box> startBoth(Program& program) {
        [&] { ASSERT_TRUE(program.waitForWindow()) << "the main window did not show"; }();
        if (HasFatalFailure()) return nullptr;
        const QImage unchosen = program.region(screen(), kServerButton);
        auto box = std::make_unique<Box>(boxArgs());
        [&] {
            ASSERT_TRUE(box->ready()) << box->process().errText();
            ASSERT_TRUE(box->statsUntil([](const std::string& s) {
                return e2e::jsonNumber(s, "probes_answered") >= 1;
            })) << "the program's sweep did not reach the box";
            // The server button shows the box's name in place of the prompt.
            ASSERT_TRUE(program.waitForChange(kServerButton, unchosen, 100))
                << "the program did not choose the box" << program.keep("no-choice");
        }();
        return box;
    }
};

// The user clicks once: the box receives the compositor's picture, the portal was
// asked for one monitor with the cursor in the picture and a remembered grant.
// Stopped and clicked again, the grant is passed back and nobody is asked.
TEST_F(WaylandMirrorTest, OneClickMirrorsTheCompositorsPictureAndTheGrantIsKept) {
    PortalRecord record;
    WorkDir dir(kWidth, kHeight, kFps);
    Program program(dir);
    const std::unique_ptr<Box> started = startBoth(program);
    if (HasFatalFailure()) return;
    Box& box = *started;
    const QImage idle = program.region(screen(), kMainButton);

    ASSERT_TRUE(program.click(kMainButton.center()));
    ASSERT_FALSE(box.waitEvent("login").empty()) << "the click started no call" << program.keep("no-login");
    ASSERT_FALSE(box.waitEvent("setup").empty());
    std::string stats;
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 10; }, &stats))
        << "the box decoded no picture: " << stats;
    EXPECT_EQ(kWidth, e2e::jsonNumber(stats, "width")) << stats;
    EXPECT_EQ(kHeight, e2e::jsonNumber(stats, "height")) << stats;
    ASSERT_TRUE(program.waitForMirroringLook())
        << "the program does not show that it mirrors" << program.keep("not-mirroring");

    // The bars where the program's window does not cover them, near the bottom.
    const std::string snapshot = dir.file("box.png");
    ASSERT_TRUE(contains(box.command("snapshot " + snapshot), "\"ok\":true"));
    QImage picture(QString::fromStdString(snapshot));
    ASSERT_EQ(QSize(kWidth, kHeight), picture.size());
    picture.save(QString(TAVO_SCREENSHOT_DIR "/e2e-wayland-box-received.png"));
    const double scale = double(kWidth) / screen().width();
    const QRect covered(program.onScreen().adjusted(-25, -25, 25, 25));
    int checked = 0;
    for (int i = 0; i < 7; ++i) {
        const int sx = int((i + 0.5) * 1920 / 7), sy = 1040;
        if (covered.contains(sx, sy)) continue;
        const QRgb seen = picture.pixel(int(sx * scale), int(sy * scale));
        EXPECT_TRUE(near(seen, kBars[i], 40))
            << "bar " << i << ": " << std::hex << seen << " instead of " << kBars[i];
        ++checked;
    }
    EXPECT_GE(checked, 5);

    const std::vector<std::string> select = record.calls("SelectSources");
    ASSERT_EQ(1u, select.size());
    EXPECT_TRUE(contains(select[0], "\"types\": 1")) << select[0];
    EXPECT_TRUE(contains(select[0], "\"multiple\": false")) << select[0];
    EXPECT_TRUE(contains(select[0], "\"cursor_mode\": 2")) << select[0];
    EXPECT_TRUE(contains(select[0], "\"persist_mode\": 2")) << select[0];
    EXPECT_TRUE(contains(select[0], "\"restore_data\": null")) << select[0];
    // The dialog belongs to the program's window: the compositor's handle of it.
    const std::vector<std::string> start = record.calls("Start");
    ASSERT_EQ(1u, start.size());
    EXPECT_TRUE(contains(start[0], "\"parent_window\": \"wayland:")) << start[0];
    if (onGnome()) {
        // GNOME's backend took the handle and made its dialog the window's own.
        const std::string backendLog = std::string(std::getenv("TAVO_WAYLAND_DIR")) + "/log/portal-backend.log";
        for (const std::string& line : readLines(backendLog)) {
            EXPECT_FALSE(contains(line, "Unhandled parent window type")) << line;
            EXPECT_FALSE(contains(line, "Failed to associate portal window with parent window")) << line;
        }
    }

    // Stop, and mirror again: the grant comes back.
    ASSERT_TRUE(program.click(kMainButton.center()));
    ASSERT_TRUE(program.waitForRegion(kMainButton, idle, true))
        << "the program did not go back to idle" << program.keep("not-idle-after-stop");
    size_t from = box.process().outLines();
    ASSERT_TRUE(program.click(kMainButton.center()));
    ASSERT_FALSE(box.waitEvent("setup", &from).empty())
        << "the second click did not mirror" << program.keep("no-second-setup");
    const std::vector<std::string> again = record.calls("SelectSources");
    ASSERT_EQ(2u, again.size());
    if (onRealDesktop())
        EXPECT_EQ(1u, record.events("dialog").size()) << "the grant came back: no dialog the second time";
    else
        EXPECT_TRUE(contains(again[1], "\"restore\": \"accepted\"")) << again[1];
    EXPECT_TRUE(program.waitForMirroringLook()) << program.keep("not-mirroring-again");
}

// The desktop does not share its screen: the user cancels its dialog (on GNOME
// with Alt+C), it refuses, it grants a share without a stream, or no backend
// serves the desktop (with-wayland --no-backend). Nothing reaches the box; the
// program stays idle and tells the user what happened and what to do, as a
// message box, or, for a cancel, which asks nothing of them, a line under the
// main button. What it told is also on its standard error (in English here).
struct ShareFailureCase {
    const char* name;
    const char* control;
    bool noBackend;       // needs the desktop without a backend (and only runs there)
    bool inDialog;        // a desktop's dialog (GNOME's, KDE's) can give this answer too
    const char* desktop;  // XDG_CURRENT_DESKTOP for the program; null: as it is
    bool messageBox;
    const char* told;
};

class ShareFailureTest : public WaylandMirrorTest, public ::testing::WithParamInterface<ShareFailureCase> {};

// The line under the main button (a note while idle).
const QRect kNoteLine(20, 308, 282, 20);

TEST_P(ShareFailureTest, NothingStreamsAndTheProgramSaysWhy) {
    const ShareFailureCase& c = GetParam();
    const char* backend = std::getenv("TAVO_PORTAL_BACKEND");
    const bool noBackendHere = backend && std::string(backend) == "none";
    if (c.noBackend != noBackendHere)
        GTEST_SKIP() << (c.noBackend ? "needs with-wayland --no-backend" : "needs a backend");
    if (onRealDesktop() && !c.inDialog) GTEST_SKIP() << "only the test backend answers " << c.control;
    control(std::string(c.control) + "\n");
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string savedDesktop = desktop ? desktop : "";
    if (c.desktop) setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    PortalRecord record;
    WorkDir dir(kWidth, kHeight, kFps);
    Program program(dir);
    setenv("XDG_CURRENT_DESKTOP", savedDesktop.c_str(), 1);
    const std::unique_ptr<Box> started = startBoth(program);
    if (HasFatalFailure()) return;
    Box& box = *started;
    const QImage before = screen();
    const QImage idle = program.region(before, kMainButtonLow);
    const QImage noNote = program.region(before, kNoteLine);

    ASSERT_TRUE(program.click(kMainButton.center()));
    const std::string told = program.process().waitErr(
        [](const std::string& line) { return line.rfind("TavoClient: ", 0) == 0; });
    EXPECT_NE(told.find(c.told), std::string::npos)
        << "told: " << told << program.keep(std::string("told-") + c.name);
    if (!c.noBackend) {
        EXPECT_EQ(1u, record.calls("CreateSession").size()) << "the portal was asked once";
    }
    // A new window (the message) appears beside or over the main window, or none.
    bool message = false;
    for (int i = 0; i < (c.messageBox ? 100 : 8) && !message; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const QImage now = screen();
        message = changedPixels(before, now, program.onScreen()) > 5000;
        if (message) now.save(QString(TAVO_SCREENSHOT_DIR "/e2e-wayland-share-") + c.name + ".png");
    }
    EXPECT_EQ(message, c.messageBox) << program.keep(std::string("share-") + c.name);
    if (!c.messageBox) {
        EXPECT_TRUE(program.waitForChange(kNoteLine, noNote, 30))
            << "no line under the main button" << program.keep(std::string("no-note-") + c.name);
        program.region(screen(), kMainButtonLow.united(kNoteLine))
            .save(QString(TAVO_SCREENSHOT_DIR "/e2e-wayland-share-") + c.name + ".png");
    }
    const std::string stats = box.stats();
    EXPECT_EQ(0, e2e::jsonNumber(stats, "video_packets")) << stats;
    EXPECT_TRUE(program.waitForRegion(kMainButtonLow, idle, true))
        << "the program is not idle" << program.keep(std::string("not-idle-") + c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ShareFailureTest,
    ::testing::Values(
        ShareFailureCase{"cancelled", "start_response=1", false, true, nullptr, false,
                         "Screen share cancelled: nothing is mirrored."},
        ShareFailureCase{"refused", "create_response=2", false, false, nullptr, true,
                         "The screen share was refused: nothing is mirrored."},
        ShareFailureCase{"granted_without_stream", "no_stream=1", false, false, nullptr, true,
                         "The desktop allowed the screen share but gave no picture of the screen"},
        ShareFailureCase{"no_backend", "", true, false, "KDE", true,
                         "This desktop (KDE) has no screen-share service: nothing can be mirrored. "
                         "Install the package xdg-desktop-portal-kde, then log in again."}),
    [](const auto& info) { return std::string(info.param.name); });

// The desktop ends the share mid-stream: the stream ends and the program goes
// back to idle.
TEST_F(WaylandMirrorTest, DesktopEndingTheShareEndsTheStream) {
    WorkDir dir(kWidth, kHeight, kFps);
    Program program(dir);
    const std::unique_ptr<Box> started = startBoth(program);
    if (HasFatalFailure()) return;
    Box& box = *started;
    const QImage idleLow = program.region(screen(), kMainButtonLow);
    ASSERT_TRUE(program.click(kMainButton.center()));
    ASSERT_TRUE(box.statsUntil([](const std::string& s) {
        return e2e::jsonNumber(s, "frames") >= 5;
    })) << "the box decoded no picture"
        << program.keep("no-stream");
    ASSERT_TRUE(program.waitForMirroringLook())
        << "the program does not show that it mirrors" << program.keep("not-mirroring-after-start");

    std::ofstream(std::getenv("TAVO_PORTAL_CLOSE")) << "";
    // The packet count comes to rest.
    int before = -1, after = int(e2e::jsonNumber(box.stats(), "video_packets"));
    for (int i = 0; i < 60 && before != after; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        before = after;
        after = int(e2e::jsonNumber(box.stats(), "video_packets"));
    }
    EXPECT_EQ(before, after) << "the stream did not end";
    // The program is idle again and says why (the picture is for a person).
    screen().save(QString(TAVO_SCREENSHOT_DIR "/e2e-wayland-share-ended.png"));
    // KWin puts the message over the middle of the main window, the main button
    // too: the user reads it and presses Enter (the message has the focus).
    if (onDesktop("kde")) {
        EXPECT_TRUE(pointer({"keys", "Return"}));
    }
    EXPECT_TRUE(program.waitForRegion(kMainButtonLow, idleLow, true))
        << "the program did not go back to idle" << program.keep("not-idle-after-end");
}

// The frameless window follows a drag from an empty spot: on Wayland only the
// compositor can move it.
TEST_F(WaylandMirrorTest, WindowFollowsADrag) {
    WorkDir dir(kWidth, kHeight, kFps);
    Program program(dir);
    ASSERT_TRUE(program.waitForWindow());
    const QPoint start = program.at();
    const QPoint from = start + kEmptySpot, by(300, 200);
    ASSERT_TRUE(pointer({"drag", std::to_string(from.x()), std::to_string(from.y()),
                         std::to_string(from.x() + by.x()), std::to_string(from.y() + by.y())}));
    std::optional<QPoint> now;
    for (int i = 0; i < 20; ++i) {
        now = locateMainWindow(screen());
        if (now && *now != start) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(start + by, *now);
}

}  // namespace
