// Screen-cast capture on a Wayland desktop of the test's own (tests/tools/with-wayland
// inside tests/tools/with-x, so that DISPLAY is set too, as with XWayland): the
// real portal frontend with the recording test backend, or with GNOME's own
// backend and its dialog (--desktop gnome), real PipeWire, the headless compositor
// showing seven colour bars. The pump's trace, the log of each request the
// backend got and the receiver's decoded pictures are what is judged. What only
// the test backend can be told to do is skipped on GNOME.
#include "CaptureClock.h"
#include "FailingEncoder.h"
#include "PumpResult.h"
#include "PumpTestKit.h"
#include "RestoreToken.h"
#include "CaptureStandIn.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace pumptest;
using namespace mediapump;
using gstkit::wallClockNs;

namespace {

// The bars from left to right, each 1/7 of the width.
const uint32_t kBars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// GNOME's backend, its dialog answered by tests/tools/share-dialog.
bool onGnome() { return env("TAVO_WAYLAND_DESKTOP") == "gnome"; }
// KDE's backend, its dialog answered by tests/tools/kde-share-dialog.
bool onKde() { return env("TAVO_WAYLAND_DESKTOP") == "kde"; }
// A desktop's own backend and dialog, not the test backend.
bool onRealDesktop() { return onGnome() || onKde(); }

class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(env("TAVO_PORTAL_LOG").empty()) << "run inside tests/tools/with-wayland";
        // The grant file lives in the working directory: one of the test's own.
        char tmpl[] = "/tmp/tavo-portal-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        control({});
        m_logStart = readLines(env("TAVO_PORTAL_LOG")).size();
    }
    void TearDown() override {
        if (m_pump) m_pump->stop();
        m_pump.reset();
        control({});
        runCommand("rm -rf '" + m_dir + "'");
    }
    // What the test backend answers from now on.
    void control(const std::vector<std::string>& lines) {
        std::ofstream out(env("TAVO_PORTAL_CONTROL"), std::ios::trunc);
        for (const auto& l : lines) out << l << "\n";
    }
    // The backend's log lines of one method since the test began.
    std::vector<std::string> requests(const std::string& method) const {
        std::vector<std::string> found;
        auto lines = readLines(env("TAVO_PORTAL_LOG"));
        for (size_t i = m_logStart; i < lines.size(); ++i)
            if (lines[i].find("\"method\": \"" + method + "\"") != std::string::npos ||
                lines[i].find("\"method\":\"" + method + "\"") != std::string::npos)
                found.push_back(lines[i]);
        return found;
    }
    static bool has(const std::string& line, const std::string& key, const std::string& value) {
        return line.find("\"" + key + "\": " + value) != std::string::npos ||
               line.find("\"" + key + "\":" + value) != std::string::npos;
    }
    int startPump(const MirrorParams& p) {
        EXPECT_EQ(m_pump->init(), MP_OK);
        EXPECT_EQ(m_pump->setAudioDevice(-4), MP_OK);
        EXPECT_EQ(m_pump->setParams(&p), MP_OK);
        EXPECT_EQ(m_pump->setDestination("127.0.0.1", m_rx.port(), m_rx.port()), MP_OK);
        return m_pump->start();
    }
    // The desktop's own records since the test began (GNOME: "dialog" for each
    // share dialog shown, see tests/tools/share-dialog and portal-watch).
    std::vector<std::string> events(const std::string& event) const {
        std::vector<std::string> found;
        auto lines = readLines(env("TAVO_PORTAL_LOG"));
        for (size_t i = m_logStart; i < lines.size(); ++i)
            if (lines[i].find("\"event\": \"" + event + "\"") != std::string::npos) found.push_back(lines[i]);
        return found;
    }
    size_t dialogsShown() const { return events("dialog").size(); }
    std::string grantPath() const { return m_dir + "/" + kRestoreTokenFileName; }
    std::string savedToken() const { return RestoreToken(grantPath()).load(); }
    bool barsShown(std::string& why) const {
        Picture p = m_rx.latestPicture();
        for (int i = 0; i < 7; ++i) {
            int x = (2 * i + 1) * p.width / 14;
            for (int y : {p.height / 4, p.height / 2, 3 * p.height / 4}) {
                uint32_t got = p.at(x, y);
                if (!sameColour(got, kBars[i])) {
                    char text[96];
                    std::snprintf(text, sizeof text, "bar %d at %d,%d is %06X, not %06X", i, x, y,
                                  got, kBars[i]);
                    why = text;
                    return false;
                }
            }
        }
        return true;
    }
    bool waitForBars(int w, int h) {
        std::string why;
        bool ok = m_rx.waitUntil([&] {
            if (m_rx.pictureCount() == 0) return false;
            Picture p = m_rx.latestPicture();
            return p.width == w && p.height == h && barsShown(why);
        });
        if (!ok) ADD_FAILURE() << "no picture of the bars: " << why;
        return ok;
    }

    std::string m_dir;
    size_t m_logStart = 0;
    TraceLines m_trace;
    Receiver m_rx{Receiver::Video};
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

TEST_F(PortalTest, WaylandSessionWithDisplayCapturesTheCompositorsPicture) {
    ASSERT_FALSE(env("DISPLAY").empty()) << "run inside tests/tools/with-x too";
    EXPECT_EQ(m_pump->init(), MP_OK);
    EXPECT_EQ(m_pump->screenCount(), 1) << "the portal's dialog chooses the monitor";
    ASSERT_EQ(startPump(profile(1280, 720, 30)), MP_OK);
    EXPECT_TRUE(
        m_trace.contains("capture through screen-cast portal: Wayland session (WAYLAND_DISPLAY="));
    EXPECT_TRUE(waitForBars(1280, 720));

    // One monitor, the cursor in the picture, a grant to remember.
    auto select = requests("SelectSources");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_TRUE(has(select[0], "types", "1")) << select[0];
    EXPECT_TRUE(has(select[0], "multiple", "false")) << select[0];
    EXPECT_TRUE(has(select[0], "cursor_mode", "2")) << select[0];
    EXPECT_TRUE(has(select[0], "persist_mode", "2")) << select[0];
    EXPECT_TRUE(has(select[0], "restore_data", "null")) << "no grant yet: " << select[0];
    EXPECT_FALSE(m_trace.contains("video ends"));
}

// The program's window that the dialog belongs to reaches the portal's Start as
// it was set, and stays for the next start; none is an empty parent. A handle
// of another form is refused and changes nothing. GNOME's backend is given a
// real window's handle by the program's own test (e2e_wayland_gnome_test): the
// made-up ones here name no window it could put its dialog over.
TEST_F(PortalTest, TheParentWindowReachesTheDialogsRequest) {
    if (onRealDesktop()) GTEST_SKIP() << "needs handles of real windows on a desktop's own backend";
    EXPECT_EQ(mediaPumpSetParentWindow(m_pump.get(), "x11:1a2B3c"), MP_OK);
    EXPECT_EQ(mediaPumpSetParentWindow(m_pump.get(), "window:7"), MP_BAD_ARGUMENT);
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    m_pump->stop();
    // The grant would spare the second start its dialog: each start asks anew.
    std::remove(grantPath().c_str());
    EXPECT_EQ(mediaPumpSetParentWindow(m_pump.get(), "wayland:8f0e-42"), MP_OK);
    ASSERT_EQ(m_pump->start(), MP_OK);
    m_pump->stop();
    std::remove(grantPath().c_str());
    EXPECT_EQ(mediaPumpSetParentWindow(m_pump.get(), nullptr), MP_OK);
    ASSERT_EQ(m_pump->start(), MP_OK);
    auto start = requests("Start");
    ASSERT_EQ(start.size(), 3u);
    EXPECT_TRUE(has(start[0], "parent_window", "\"x11:1a2B3c\"")) << start[0];
    EXPECT_TRUE(has(start[1], "parent_window", "\"wayland:8f0e-42\"")) << start[1];
    EXPECT_TRUE(has(start[2], "parent_window", "\"\"")) << start[2];
}

// One window instead of the screen: the portal is asked for a window (the
// dialog lets the user pick it), without the screen's grant and without a grant
// of its own to remember; the window's stream is the one captured. The test
// backend casts the focused window, the colour bars' client (full screen); in
// GNOME's dialog the same keys as for a monitor pick the first window of its
// list, that client.
TEST_F(PortalTest, AWindowIsAskedForAndItsStreamCaptured) {
    if (onKde()) GTEST_SKIP() << "KDE's dialog is answered for a monitor only (tests/tools/kde-share-dialog)";
    // GNOME 43's dialog takes the monitor's keys for its window list too; the
    // newer one (47 and later) is answered by clicks at the monitor's places.
    const std::string gnome43 =
        "gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell -m org.freedesktop.DBus.Properties.Get "
        "org.gnome.Shell ShellVersion | grep -q \"'43\\.\"";
    if (onGnome() && runCommand(gnome43) != 0) GTEST_SKIP() << "the window list is answered on GNOME 43 only";
    // A screen's grant from before stays the screen's.
    std::string error;
    ASSERT_TRUE(RestoreToken(grantPath()).save("screen-grant", &error)) << error;
    ASSERT_EQ(mediaPumpSetShareWindow(m_pump.get(), "pick"), MP_OK);
    ASSERT_EQ(startPump(profile(1280, 720, 30)), MP_OK);
    EXPECT_TRUE(waitForBars(1280, 720));
    auto select = requests("SelectSources");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_TRUE(has(select[0], "types", "2")) << select[0];
    EXPECT_TRUE(has(select[0], "persist_mode", "null")) << select[0];
    EXPECT_TRUE(has(select[0], "restore_data", "null")) << select[0];
    auto start = requests("Start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_TRUE(has(start[0], "source_type", "2")) << start[0];
    EXPECT_TRUE(m_trace.contains("asking the screen-cast portal for a window"));
    if (onGnome()) {
        EXPECT_EQ(dialogsShown(), 1u);
    }
    EXPECT_EQ(savedToken(), "screen-grant");

    // A window by its name or id is X11's: refused before the portal is asked.
    m_pump->stop();
    ASSERT_EQ(mediaPumpSetShareWindow(m_pump.get(), "slides"), MP_OK);
    EXPECT_EQ(m_pump->start(), MP_BAD_ARGUMENT);
    EXPECT_EQ(requests("CreateSession").size(), 1u);
    EXPECT_TRUE(m_trace.contains("a window by its id or name (\"slides\") is X11's"));
}

// The setting overrides the session: X11 capture of DISPLAY (the test's Xvfb,
// 640x360, black), and the portal is not asked.
// A hardware encoder that does not start: the video goes on with x264 from a
// PipeWire connection of its own (the failed branch closed its one), and the
// start returns. The stand-in encoder plays the failing hardware (no GPU here).
TEST_F(PortalTest, AHardwareEncoderFailingAtStartGoesOnWithX264) {
    if (!registerFailingEncoder()) GTEST_SKIP() << "a real " << kFailingEncoderName << " is installed";
    const std::string dri = m_dir + "/dri";
    ASSERT_EQ(0, g_mkdir(dri.c_str(), 0700));
    std::ofstream(dri + "/renderD128") << "";
    setenv("TAVO_MEDIAPUMP_DRI_DIR", dri.c_str(), 1);
    g_failingEncoderAfter = -1;
    g_failingEncoderPictures = 0;
    const MirrorParams p = profile(640, 360);
    EXPECT_EQ(m_pump->init(), MP_OK);
    EXPECT_EQ(m_pump->setAudioDevice(-4), MP_OK);
    EXPECT_EQ(m_pump->setParams(&p), MP_OK);
    EXPECT_EQ(m_pump->setDestination("127.0.0.1", m_rx.port(), m_rx.port()), MP_OK);
    std::promise<int> started;
    std::thread starter([&] { started.set_value(m_pump->start()); });
    auto result = started.get_future();
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "start does not return";
        std::_Exit(1);  // the pump's lock is held for ever: nothing else can end
    }
    starter.join();
    unsetenv("TAVO_MEDIAPUMP_DRI_DIR");
    EXPECT_EQ(MP_OK, result.get());
    EXPECT_TRUE(m_trace.contains(std::string("video encoder ") + kFailingEncoderName));
    EXPECT_TRUE(m_trace.contains("does not start"));
    EXPECT_TRUE(m_trace.contains("video goes on with x264"));
    EXPECT_TRUE(waitForBars(640, 360));
}

TEST_F(PortalTest, TheSettingForcesX11CaptureInAWaylandSession) {
    {
        std::ofstream ini(m_dir + "/TavoClient.ini");
        ini << "[RealtimeVideo]\nframerate=30\n\n[Capture]\nsource=x11\n";
    }
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    EXPECT_TRUE(m_trace.contains("capture through X11 capture: [Capture] source=x11"));
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > 0; }));
    EXPECT_TRUE(sameColour(m_rx.latestPicture().at(320, 180), 0x000000))
        << "the Xvfb screen, not the bars";
    EXPECT_TRUE(requests("CreateSession").empty());
}

TEST_F(PortalTest, TheGrantIsRememberedOwnerOnlyAndUsedNextTime) {
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > 0; }));
    m_pump->stop();
    std::string first = savedToken();
    ASSERT_FALSE(first.empty()) << "the returned token is kept";
    struct stat st {};
    ASSERT_EQ(stat(grantPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(m_pump->start(), MP_OK);
    ASSERT_TRUE(m_trace.waitFor("with the remembered grant"));
    auto select = requests("SelectSources");
    ASSERT_EQ(select.size(), 2u);
    EXPECT_TRUE(has(select[0], "restore_data", "null")) << select[0];
    EXPECT_FALSE(has(select[1], "restore_data", "null"))
        << "the token found the grant: " << select[1];
    if (onRealDesktop())
        EXPECT_EQ(dialogsShown(), 1u) << "the grant was used: no dialog the second time";
    else
        EXPECT_NE(select[1].find("accepted"), std::string::npos) << select[1];
    size_t before = m_rx.pictureCount();
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > before; }));
    // The grant returned this time is the one kept.
    EXPECT_FALSE(savedToken().empty());
    ASSERT_EQ(stat(grantPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PortalTest, ARefusedGrantIsDroppedAndAskedForOnceMore) {
    if (onRealDesktop()) GTEST_SKIP() << "only the test backend refuses a grant it cannot use";
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    m_pump->stop();
    ASSERT_FALSE(savedToken().empty());
    control({"restore=refuse"});
    ASSERT_EQ(m_pump->start(), MP_OK);
    auto select = requests("SelectSources");
    ASSERT_EQ(select.size(), 3u) << "one retry, no more";
    EXPECT_FALSE(has(select[1], "restore_data", "null")) << select[1];
    EXPECT_TRUE(has(select[2], "restore_data", "null"))
        << "the retry goes without the grant: " << select[2];
    EXPECT_TRUE(m_trace.contains("dropping the remembered grant and asking again"));
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > 0; }));
    EXPECT_FALSE(savedToken().empty()) << "the new grant is kept";
}

// Several streams in the answer: the monitor's is taken, wherever it stands.
TEST_F(PortalTest, TheMonitorsStreamIsTakenAmongSeveral) {
    if (onRealDesktop()) GTEST_SKIP() << "GNOME's and KDE's backends answer with the one stream asked for";
    control({"window_stream_first=1"});
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    EXPECT_TRUE(waitForBars(640, 360));
    EXPECT_FALSE(m_trace.contains("node 4000000"));
}

// A damaged grant file is no grant: the user is asked, the file is replaced.
TEST_F(PortalTest, ADamagedGrantFileIsLikeNone) {
    {
        std::ofstream out(grantPath());
        out << "TavoClient screen grant 1\nnot a token; rm -rf /\n";
    }
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    auto select = requests("SelectSources");
    ASSERT_EQ(select.size(), 1u);
    EXPECT_TRUE(has(select[0], "restore_data", "null")) << select[0];
    EXPECT_FALSE(savedToken().empty());
}

// A profile change restarts the pipeline on a PipeWire connection of its own,
// within the same grant: the user is not asked again.
TEST_F(PortalTest, AProfileChangeGoesOnWithoutAskingAgain) {
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    ASSERT_TRUE(waitForBars(640, 360));
    MirrorParams bigger = profile(960, 540, 25);
    ASSERT_EQ(m_pump->setParams(&bigger), MP_OK);
    EXPECT_TRUE(waitForBars(960, 540));
    EXPECT_TRUE(m_trace.contains("restarting video"));
    EXPECT_EQ(requests("SelectSources").size(), 1u);
    EXPECT_NE(m_pump->isRunning(), 0);
}

// The user takes a while in the dialog: start waits, and a key-frame request
// from the signalling thread meanwhile is answered at once.
TEST_F(PortalTest, StartWaitsForTheDialogWithoutBlockingKeyFrameRequests) {
    control({"start_delay_ms=2000"});
    std::atomic<bool> started{false};
    int result = -100;
    auto t0 = std::chrono::steady_clock::now();
    std::thread program([&] {
        result = startPump(profile(640, 360));
        started = true;
    });
    std::this_thread::sleep_for(500ms);
    auto k0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m_pump->requestKeyFrame(), MP_NOT_RUNNING);
    EXPECT_LT(std::chrono::steady_clock::now() - k0, 100ms);
    EXPECT_FALSE(started) << "start did not wait for the answer";
    program.join();
    EXPECT_EQ(result, MP_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > 0; }));
}

// A program that ends while the user sits in the desktop's dialog cancels the
// start from another thread: it gives up the dialog as a cancelled share, and
// later starts do not wait either. (Answered, the dialog would take 60 s and
// the start would succeed.)
TEST_F(PortalTest, ACancelledStartGivesUpTheDialog) {
    if (onRealDesktop()) GTEST_SKIP() << "with a dialog: AnAbandonedStartWithdrawsTheDialog";
    control({"start_delay_ms=60000"});
    int result = -100;
    std::thread program([&] { result = startPump(profile(640, 360)); });
    const bool asked = m_trace.waitFor("asking the screen-cast portal");
    EXPECT_TRUE(asked);
    EXPECT_EQ(mediaPumpCancelStart(m_pump.get()), MP_OK);
    program.join();
    EXPECT_EQ(result, MP_SHARE_CANCELLED);
    EXPECT_TRUE(m_trace.contains("the program is ending: the screen-cast portal is no longer waited for"));
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_EQ(m_pump->start(), MP_SHARE_CANCELLED);
    EXPECT_TRUE(m_rx.packets().empty());
    EXPECT_EQ(mediaPumpCancelStart(nullptr), MP_BAD_ARGUMENT);
}

// No portal on the bus (here: no bus at all): a clear line and a result of its own.
TEST_F(PortalTest, NoPortalIsAClearFailure) {
    std::string bus = env("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + m_dir + "/no-bus").c_str(), 1);
    int result = startPump(profile(640, 360));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    EXPECT_EQ(result, MP_NO_SCREEN_SHARE);
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_trace.contains("no screen share (no portal): no session bus"));
    EXPECT_TRUE(m_rx.packets().empty());
}

// The program gives up a start while the desktop's dialog is still open (it is
// ending): the request is withdrawn, the dialog goes, and the next start is
// asked anew.
TEST_F(PortalTest, AnAbandonedStartWithdrawsTheDialog) {
    if (!onRealDesktop()) GTEST_SKIP() << "the test backend shows no dialog";
    control({"dialog=leave"});
    int result = -100;
    std::thread program([&] { result = startPump(profile(640, 360)); });
    EXPECT_TRUE(m_rx.waitUntil([&] { return dialogsShown() == 1; }, 30s)) << "no dialog";
    EXPECT_EQ(mediaPumpCancelStart(m_pump.get()), MP_OK);
    program.join();
    EXPECT_EQ(result, MP_SHARE_CANCELLED);
    if (onKde()) {
        // kde-share-dialog records each dialog it saw with KWin's id for it, and
        // records that id again once the dialog has gone.
        const std::string shown = events("dialog").back();
        const size_t at = shown.find("\"id\": ");
        ASSERT_NE(at, std::string::npos) << shown;
        const std::string id = shown.substr(at, shown.find(',', at) - at);
        EXPECT_TRUE(m_rx.waitUntil(
            [&] {
                for (const std::string& gone : events("dialog-gone"))
                    if (gone.find(id) != std::string::npos) return true;
                return false;
            },
            10s))
            << "the dialog stayed: " << shown;
    } else {
        // Its title: "Screen Share" (GNOME 43), "Share Screen" (47 and later).
        const std::string dialogOpen =
            "gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell/Introspect "
            "-m org.gnome.Shell.Introspect.GetWindows | grep -q -E \"'(Screen Share|Share Screen)'\"";
        EXPECT_TRUE(m_rx.waitUntil([&] { return runCommand(dialogOpen) != 0; }, 10s)) << "the dialog stayed";
    }
    EXPECT_EQ(events("client closed its request").size(), 1u) << "the request was not withdrawn";
    EXPECT_TRUE(m_rx.packets().empty());
}

// The portal without any screen-cast backend (with-wayland --no-backend), as on
// a desktop whose backend package is not installed: a result of its own, and
// the line says what is missing.
TEST_F(PortalTest, NoBackendForTheDesktopIsNoScreenShare) {
    if (env("TAVO_PORTAL_BACKEND") != "none") GTEST_SKIP() << "needs with-wayland --no-backend";
    EXPECT_EQ(startPump(profile(640, 360)), MP_NO_SCREEN_SHARE);
    EXPECT_EQ(m_pump->isRunning(), 0);
    std::string trace;
    for (const std::string& line : m_trace.lines()) trace += line + "\n";
    EXPECT_NE(trace.find("no screen share (no portal)"), std::string::npos) << trace;
    EXPECT_TRUE(m_rx.packets().empty());
}

struct RefusalCase {
    const char* name;
    const char* control;
    int result;
    const char* trace;
    bool inDialog;  // the user can give this answer in a desktop's dialog
};

class PortalRefusalTest : public PortalTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PortalRefusalTest, StartFailsAndNothingIsStreamed) {
    if (onRealDesktop() && !GetParam().inDialog) GTEST_SKIP() << "only the test backend answers " << GetParam().control;
    control({GetParam().control});
    EXPECT_EQ(startPump(profile(640, 360)), GetParam().result);
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_trace.contains(GetParam().trace)) << GetParam().trace;
    std::this_thread::sleep_for(500ms);  // what would have come by now
    EXPECT_TRUE(m_rx.packets().empty());
    EXPECT_TRUE(savedToken().empty());
    // The next try, answered, streams.
    control({});
    ASSERT_EQ(m_pump->start(), MP_OK);
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > 0; }));
}

INSTANTIATE_TEST_SUITE_P(Answers, PortalRefusalTest,
                         ::testing::Values(RefusalCase{"dialog_cancelled", "select_response=1", MP_SHARE_CANCELLED,
                                                       "the screen share was cancelled", false},
                                           // On GNOME: Alt+C in its dialog.
                                           RefusalCase{"share_cancelled", "start_response=1", MP_SHARE_CANCELLED,
                                                       "the screen share was cancelled", true},
                                           RefusalCase{"session_refused", "create_response=2", MP_SHARE_REFUSED,
                                                       "the screen-cast portal refused", false},
                                           RefusalCase{"share_refused", "start_response=2", MP_SHARE_REFUSED,
                                                       "the screen-cast portal refused the share", false},
                                           RefusalCase{"granted_without_stream", "no_stream=1", MP_NO_SHARE_STREAM,
                                                       "granted the share but started no stream", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortalTest, TheDesktopEndsTheShareMidStream) {
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK);
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > 0; }));
    { std::ofstream touch(env("TAVO_PORTAL_CLOSE")); }
    ASSERT_TRUE(m_trace.waitFor("video ends"));
    // The owner learns it from isRunning: the share cannot come back by itself.
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_pump->isRunning() == 0; }, 5s));
    // Nothing more goes out (a packet already on its way may still arrive).
    std::this_thread::sleep_for(300ms);
    size_t after = m_rx.packets().size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(m_rx.packets().size(), after) << "no black or stale picture goes on being sent";
    EXPECT_EQ(m_pump->requestKeyFrame(), MP_NOT_RUNNING);
    // The user may share again.
    EXPECT_EQ(m_pump->stop(), MP_OK);
    ASSERT_EQ(m_pump->start(), MP_OK);
    size_t before = m_rx.pictureCount();
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > before; }));
}

// The bars do not move: the compositor sends nothing after the first pictures.
TEST_F(PortalTest, AStillScreenGetsItsKeyFrameAndAPictureEverySecond) {
    ASSERT_EQ(startPump(profile(640, 360, 30)), MP_OK);
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.accessUnitCount() > 0; }));
    std::this_thread::sleep_for(2500ms);
    // At least one picture a second while nothing changes.
    auto arrivals = [&] {
        std::vector<uint64_t> t;
        for (const Packet& p : m_rx.packets())
            if (p.marker) t.push_back(p.arrivalUnixNs);
        return t;
    };
    auto times = arrivals();
    ASSERT_GE(times.size(), 3u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_LE(times[i] - times[i - 1], 1000000000ull) << "gap before frame " << i;

    for (int round = 0; round < 3; ++round) {
        size_t before = m_rx.accessUnitCount();
        uint64_t asked = wallClockNs();
        ASSERT_EQ(m_pump->requestKeyFrame(), MP_OK);
        ASSERT_TRUE(m_rx.waitUntil([&] {
            for (size_t i = before; i < m_rx.accessUnitCount(); ++i) {
                auto types = m_rx.nalTypes(i);
                if (std::find(types.begin(), types.end(), 5) != types.end()) return true;
            }
            return false;
        }));
        uint64_t got = wallClockNs();
        // About one frame time (33 ms) plus encoding and the loopback.
        EXPECT_LT(got - asked, 150000000ull)
            << "key frame " << (got - asked) / 1000000 << " ms after the request";
        std::this_thread::sleep_for(700ms);
    }
    // Well past the first-picture bound with nothing new from the compositor
    // since its first pictures: the repeats are no reason to stop, and the
    // silence of a still screen is none either.
    EXPECT_TRUE(m_trace.contains("first picture from the capture after"));
    EXPECT_EQ(m_pump->isRunning(), 1);
    EXPECT_FALSE(m_trace.contains("the capture sends no picture"));
    EXPECT_FALSE(m_trace.contains("the capture stopped sending pictures"));
}

// What a compositor may mark on its buffers, made by a stand-in for pipewiresrc
// that alters the real stream's pictures (neither desktop's compositor sends
// these on demand; the stream, the grant and the dialog stay real): pictures flagged corrupted and pictures without
// data are skipped (the stream goes on, the statistics count them); a crop
// region is the picture (black bars around the part shown); a turned output's
// orientation is turned back.
struct AlteredCase {
    const char* name;
    Alterations alter;
    // Where the 1280x720 picture shows which bar (-1: black): x, y, bar.
    std::vector<std::array<int, 3>> expected;
};

class AlteredCaptureTest : public PortalTest, public ::testing::WithParamInterface<AlteredCase> {};

TEST_P(AlteredCaptureTest, TheBuffersMarksAreFollowed) {
    if (onKde()) GTEST_SKIP() << "not tried on KDE's desktop";
    const AlteredCase& c = GetParam();
    CaptureStandIn altered("pipewiresrc", &c.alter);
    ASSERT_TRUE(altered.active());
    ASSERT_EQ(startPump(profile(1280, 720, 30)), MP_OK);
    std::string why;
    const bool shown = m_rx.waitUntil([&] {
        if (m_rx.pictureCount() < 5) return false;
        Picture p = m_rx.latestPicture();
        for (auto [x, y, bar] : c.expected) {
            const uint32_t want = bar < 0 ? 0x000000 : kBars[bar];
            if (!sameColour(p.at(x, y), want)) {
                char text[96];
                std::snprintf(text, sizeof text, "%06X at %d,%d, not %06X", p.at(x, y), x, y, want);
                why = text;
                return false;
            }
        }
        return true;
    });
    EXPECT_TRUE(shown) << why;
    EXPECT_FALSE(m_trace.contains("video ends"));
    EXPECT_EQ(m_pump->isRunning(), 1);
    if (c.alter.corruptEvery || c.alter.emptyEvery) {
        // The statistics (every 5 s) count what was skipped.
        EXPECT_TRUE(m_trace.waitFor("statistics: captured", std::chrono::seconds(15)));
        bool counted = false;
        for (const std::string& line : m_trace.lines()) {
            const size_t at = line.find(" skipped ");
            if (line.find("statistics: captured") != std::string::npos && at != std::string::npos)
                counted = counted || std::atoll(line.c_str() + at + 9) > 0;
        }
        EXPECT_TRUE(counted) << "no skipped buffer counted";
    }
}

// Bar i's middle in the whole 1280x720 picture, across and (turned) down.
int barAt(int i) { return (2 * i + 1) * 1280 / 14; }
int stripeAt(int i) { return (2 * i + 1) * 720 / 14; }

INSTANTIATE_TEST_SUITE_P(
    Marks, AlteredCaptureTest,
    ::testing::Values(
        AlteredCase{"corrupted_and_empty", {2, 3, {0, 0, 0, 0}, nullptr},
                    {{barAt(0), 360, 0}, {barAt(3), 360, 3}, {barAt(6), 360, 6}}},
        // The left three bars (546 of 1280) fill the height, centred from x 367.
        AlteredCase{"crop", {0, 0, {0, 0, 546, 720}, nullptr},
                    {{100, 360, -1}, {367 + 91, 360, 0}, {367 + 273, 360, 1}, {367 + 455, 360, 2}, {1180, 360, -1}}},
        AlteredCase{"turned", {0, 0, {0, 0, 0, 0}, "rotate-180"},
                    {{barAt(0), 360, 6}, {barAt(3), 360, 3}, {barAt(6), 360, 0}}},
        // Turned a quarter clockwise: 720x1280 upright, 404x720 in the middle,
        // the left bar on top.
        AlteredCase{"turned_quarter", {0, 0, {0, 0, 0, 0}, "rotate-90"},
                    {{100, 360, -1}, {640, stripeAt(0), 0}, {640, stripeAt(3), 3}, {640, stripeAt(6), 6},
                     {1180, 360, -1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// pipewiresrc is replaced, for this test, by one that agrees on the
// compositor's format and never pushes a picture, as a stalled compositor
// does. The grant is real; the stream ends by itself within the bound.
TEST_F(PortalTest, AGrantedShareWithoutPicturesEndsTheStream) {
    CaptureStandIn silent("pipewiresrc");
    ASSERT_TRUE(silent.active());
    ASSERT_EQ(startPump(profile(640, 360)), MP_OK) << "the share is granted and the format agreed";
    ASSERT_TRUE(m_trace.waitFor("the capture sends no picture: streaming stops"));
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_EQ(mediaPumpEndReason(m_pump.get()), MP_NO_PICTURE);
    bool named = false;
    for (const std::string& line : m_trace.lines())
        if (line.find("the capture sends no picture: none in") != std::string::npos)
            named = line.find("screen-cast portal") != std::string::npos &&
                    line.find("pipewiresrc node ") != std::string::npos &&
                    line.find("caps video/x-raw") != std::string::npos;
    EXPECT_TRUE(named) << "the line names the source, the node and the caps";
    EXPECT_EQ(m_rx.pictureCount(), 0u);
    EXPECT_FALSE(m_trace.contains("first picture from the capture"));
}

}  // namespace
