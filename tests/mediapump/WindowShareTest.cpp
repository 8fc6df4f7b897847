// One window shared instead of the screen, on X11: real windows of known colour
// on the test's own Xvfb (1280x720, no window manager), the pump capturing one
// of them, a receiver decoding what arrives on loopback. The pictures are
// judged by their pixels: the window's colour inside, black bars where its
// aspect leaves room, nothing of the other windows or of the screen.
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <future>
#include <thread>

using namespace pumptest;
using namespace mediapump;

namespace {

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kBlack = 0x000000;

// Windows of the test's own, each a plain colour (the server paints the
// background itself: no drawing, no event loop).
class Windows {
public:
    Windows() : m_display(XOpenDisplay(nullptr)) {}
    ~Windows() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }
    Window open(const char* name, int x, int y, int w, int h, uint32_t rgb) {
        Window win = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, 0, rgb);
        XStoreName(m_display, win, name);
        XMapWindow(m_display, win);
        XSync(m_display, False);
        return win;
    }
    void resize(Window win, int w, int h) {
        XResizeWindow(m_display, win, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(m_display, False);
    }
    void close(Window win) {
        XDestroyWindow(m_display, win);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

std::string hexId(Window w) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(w));
    return text;
}

class WindowShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_windows.ok()) << "no X display";
        paintScreen({{0, 0, 1280, 720, 0x808080}});
    }
    void TearDown() override {
        if (m_pump) m_pump->stop();
    }
    int startSharing(const char* window, const MirrorParams& p = profile(640, 360)) {
        EXPECT_EQ(m_pump->init(), MP_OK);
        EXPECT_EQ(m_pump->setAudioDevice(-4), MP_OK);
        EXPECT_EQ(m_pump->setParams(&p), MP_OK);
        EXPECT_EQ(m_pump->setDestination("127.0.0.1", m_rx.port(), m_rx.port()), MP_OK);
        EXPECT_EQ(mediaPumpSetShareWindow(m_pump.get(), window), MP_OK);
        return m_pump->start();
    }
    // The latest picture is the profile's size, `inside` at each point of
    // `window` and black at each point of `bars`.
    bool waitForPicture(std::vector<std::pair<int, int>> window, uint32_t inside,
                        std::vector<std::pair<int, int>> bars, std::string& why) {
        return m_rx.waitUntil([&] {
            if (m_rx.pictureCount() == 0) return false;
            Picture p = m_rx.latestPicture();
            if (p.width != 640 || p.height != 360) {
                why = "a picture of " + std::to_string(p.width) + "x" + std::to_string(p.height);
                return false;
            }
            auto check = [&](const std::vector<std::pair<int, int>>& points, uint32_t want) {
                for (auto [x, y] : points) {
                    if (!sameColour(p.at(x, y), want)) {
                        char text[80];
                        std::snprintf(text, sizeof text, "%06X at %d,%d, not %06X", p.at(x, y), x, y, want);
                        why = text;
                        return false;
                    }
                }
                return true;
            };
            return check(window, inside) && check(bars, kBlack);
        });
    }
    // The trace lines holding `text`, for a failure's message.
    std::string traced(const std::string& text) const {
        std::string out;
        for (const std::string& line : m_trace.lines())
            if (line.find(text) != std::string::npos) out += "\n  " + line;
        return out;
    }
    size_t traceCount(const std::string& text) const {
        size_t n = 0;
        for (const std::string& line : m_trace.lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    Windows m_windows;
    TraceLines m_trace;
    Receiver m_rx{Receiver::Video};
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

// Found by its title among others; a 4:3 window in a 16:9 picture has bars
// left and right, and after a resize to 3:1 above and below; closed, the
// stream ends by itself with one line, as a share the desktop ended.
TEST_F(WindowShareTest, ANamedWindowIsFollowedInItsSizeAndItsCloseEndsTheStream) {
    m_windows.open("notes", 700, 50, 300, 300, kBlue);
    Window slides = m_windows.open("slides - Presentation", 100, 100, 400, 300, kRed);
    ASSERT_EQ(startSharing("slides"), MP_OK);
    EXPECT_TRUE(m_trace.contains("sharing the window " + hexId(slides) + " \"slides - Presentation\" (400x300)"));
    std::string why;
    // 400x300 fits 480x360 in the middle: bars of 80 on either side.
    EXPECT_TRUE(waitForPicture({{100, 20}, {320, 180}, {540, 340}}, kRed, {{30, 180}, {610, 180}}, why)) << why;

    // 600x200 fits 640x212 in the middle: bars of 74 above and below.
    m_windows.resize(slides, 600, 200);
    EXPECT_TRUE(waitForPicture({{20, 100}, {320, 180}, {620, 260}}, kRed, {{320, 30}, {320, 330}}, why)) << why;

    m_windows.close(slides);
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_pump->isRunning() == 0; })) << "the stream goes on";
    EXPECT_EQ(mediaPumpEndReason(m_pump.get()), MP_SHARE_REFUSED);
    EXPECT_EQ(traceCount("the shared window " + hexId(slides) + " \"slides - Presentation\" closed"), 1u);
    EXPECT_EQ(traceCount("the shared window closed: streaming stops"), 1u);
    EXPECT_EQ(traceCount("X error "), 0u) << "the capture's failing requests are not logged one by one"
                                          << traced("X error ");
    EXPECT_EQ(traceCount("video ends"), 0u);
}

// By its id, as `xwininfo` shows it (hex) or in decimal.
TEST_F(WindowShareTest, AWindowByItsId) {
    Window w = m_windows.open("terminal", 50, 50, 320, 180, kGreen);
    ASSERT_EQ(startSharing(std::to_string(w).c_str()), MP_OK);
    std::string why;
    EXPECT_TRUE(waitForPicture({{10, 10}, {320, 180}, {630, 350}}, kGreen, {}, why)) << why;
    m_pump->stop();
    ASSERT_EQ(startSharing(hexId(w).c_str()), MP_OK);
    EXPECT_TRUE(m_trace.contains("sharing the window " + hexId(w) + " \"terminal\" (320x180)"));
}

// What names no one window fails the start with the reason, and nothing streams.
TEST_F(WindowShareTest, NoSuchWindowIsAClearFailure) {
    m_windows.open("editor - a.txt", 50, 50, 200, 200, kGreen);
    m_windows.open("editor - b.txt", 300, 50, 200, 200, kBlue);
    struct Case {
        const char* window;
        const char* said;
    };
    const Case cases[] = {
        {"0x7fffff0", "there is no window 0x7fffff0"},
        {"calendar", "no window is named \"calendar\""},
        {"editor", "2 windows are named \"editor\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(startSharing(c.window), MP_NO_DISPLAY) << c.window;
        EXPECT_EQ(m_pump->isRunning(), 0) << c.window;
        EXPECT_TRUE(m_trace.contains(std::string("no window to share: ") + c.said)) << c.window;
    }
    EXPECT_EQ(traceCount("X error "), 0u) << traced("X error ");
    // A whole name is taken even where it is also a part of another's.
    m_windows.open("editor", 600, 50, 200, 200, kRed);
    EXPECT_EQ(startSharing("editor"), MP_OK);
}

// "pick": the start waits for a click (the pointer grabbed, as a cross); the
// window clicked is shared. Escape or the right button cancels, as the desktop's
// dialog's Cancel does.
TEST_F(WindowShareTest, TheUserPicksTheWindowWithAClick) {
    m_windows.open("left", 50, 50, 400, 400, kBlue);
    m_windows.open("right", 700, 50, 400, 300, kGreen);
    struct Case {
        const char* input;
        int result;
    };
    const Case cases[] = {
        {"key Escape", MP_SHARE_CANCELLED},
        {"mousemove 200 200 click 3", MP_SHARE_CANCELLED},
        // The pointer goes away after the click: the capture draws it.
        {"mousemove 900 200 click 1 mousemove 1279 719", MP_OK},
    };
    size_t asked = 0;
    for (const Case& c : cases) {
        std::promise<int> started;
        std::thread starter([&] { started.set_value(startSharing("pick")); });
        ++asked;
        ASSERT_TRUE(m_rx.waitUntil([&] { return traceCount("click on the window to share") == asked; }))
            << "the start does not wait for a click";
        EXPECT_EQ(runCommand(std::string("xdotool ") + c.input), 0);
        auto result = started.get_future();
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the start does not return after " << c.input;
            std::_Exit(1);  // the pump's lock is held for ever: nothing else can end
        }
        starter.join();
        EXPECT_EQ(result.get(), c.result) << c.input;
    }
    EXPECT_TRUE(m_trace.contains("no window to share: picking a window was cancelled"));
    std::string why;
    // 400x300 in 640x360: the right window's green, with bars.
    EXPECT_TRUE(waitForPicture({{320, 180}, {100, 20}}, kGreen, {{30, 180}}, why)) << why << traced("window");
}

// Cancelled by the program (it is ending) while the user has not clicked yet.
TEST_F(WindowShareTest, ACancelledStartStopsWaitingForTheClick) {
    std::promise<int> started;
    std::thread starter([&] { started.set_value(startSharing("pick")); });
    ASSERT_TRUE(m_trace.waitFor("click on the window to share"));
    EXPECT_EQ(mediaPumpCancelStart(m_pump.get()), MP_OK);
    auto result = started.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    starter.join();
    EXPECT_EQ(result.get(), MP_SHARE_CANCELLED);
    EXPECT_TRUE(m_trace.contains("no window to share: the program is ending"));
    // The pointer is the desktop's again: another program can take it.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess);
    XCloseDisplay(d);
}

}  // namespace
