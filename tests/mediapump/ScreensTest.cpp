// Monitors: the test's own Xvfb has one 3840x1080 screen, cut into monitors with
// `xrandr --setmonitor`; the pump lists them, captures the chosen one and follows
// a changed layout without ending the stream.
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace pumptest;
using namespace mediapump;

namespace {

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;

void xrandr(const std::string& args) { ASSERT_EQ(runCommand("xrandr " + args + " >/dev/null 2>&1"), 0) << args; }

class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Left half, then the right half as two colours.
        paintScreen({{0, 0, 1920, 1080, kRed}, {1920, 0, 960, 1080, kGreen}, {2880, 0, 960, 1080, kBlue}});
        xrandr("--setmonitor left 1920/508x1080/286+0+0 screen");
        xrandr("--setmonitor right 1920/508x1080/286+1920+0 none");
    }
    void TearDown() override {
        m_pump->stop();
        for (const char* name : {"left", "right", "narrow", "outside"})
            runCommand(std::string("xrandr --delmonitor ") + name + " >/dev/null 2>&1");
    }
    // Waits for a picture whose samples (x, y, colour) all match.
    bool waitForPicture(const std::vector<std::tuple<int, int, uint32_t>>& samples) {
        return m_rx.waitUntil([&] {
            Picture p = m_rx.latestPicture();
            if (p.width != 960 || p.height != 540) return false;
            for (auto [x, y, colour] : samples)
                if (!sameColour(p.at(x, y), colour)) return false;
            return true;
        });
    }

    TraceLines m_trace;
    Receiver m_rx{Receiver::Video};
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
    MirrorParams m_params = profile(960, 540);
};

TEST_F(ScreensTest, ChosenMonitorIsCapturedAndLayoutChangesAreFollowed) {
    ASSERT_EQ(m_pump->init(), MP_OK);
    EXPECT_EQ(m_pump->screenCount(), 2);
    ASSERT_EQ(m_pump->setScreen(1), MP_OK);
    ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
    ASSERT_EQ(m_pump->setParams(&m_params), MP_OK);
    ASSERT_EQ(m_pump->setDestination("127.0.0.1", m_rx.port(), m_rx.port()), MP_OK);
    ASSERT_EQ(m_pump->start(), MP_OK);
    // The right half: green, then blue.
    ASSERT_TRUE(waitForPicture({{240, 270, kGreen}, {720, 270, kBlue}}));

    // The right monitor shrinks to the blue quarter: 960x1080 fits 480x540 with
    // black bars left and right.
    xrandr("--delmonitor right");
    xrandr("--setmonitor narrow 960/254x1080/286+2880+0 none");
    ASSERT_EQ(m_pump->displayChanged(&m_params), MP_OK);
    EXPECT_EQ(m_pump->screenCount(), 2);
    EXPECT_NE(m_pump->isRunning(), 0);
    ASSERT_TRUE(waitForPicture({{480, 270, kBlue}, {100, 270, 0}, {860, 270, 0}}));

    // A switch to the other monitor while streaming.
    ASSERT_EQ(m_pump->setScreen(0), MP_OK);
    ASSERT_TRUE(waitForPicture({{100, 100, kRed}, {860, 440, kRed}}));

    // When the chosen monitor goes away, screen 0 is captured.
    ASSERT_EQ(m_pump->setScreen(1), MP_OK);
    ASSERT_TRUE(waitForPicture({{480, 270, kBlue}}));
    xrandr("--delmonitor narrow");
    ASSERT_EQ(m_pump->displayChanged(&m_params), MP_OK);
    EXPECT_EQ(m_pump->screenCount(), 1);
    ASSERT_TRUE(waitForPicture({{100, 100, kRed}, {860, 440, kRed}}));

    // All of it one RTP stream.
    std::set<uint32_t> ssrcs;
    for (const Packet& p : m_rx.packets()) ssrcs.insert(p.ssrc);
    EXPECT_EQ(ssrcs.size(), 1u);
    EXPECT_NE(m_pump->isRunning(), 0);
}

TEST_F(ScreensTest, MonitorsAreListedInTheServersOrder) {
    xrandr("--setmonitor narrow 960/254x1080/286+2880+0 none");
    // Reaches past the root window: only its part on the screen is captured.
    xrandr("--setmonitor outside 1000/254x1080/286+3500+0 none");
    ASSERT_EQ(m_pump->init(), MP_OK);
    EXPECT_EQ(m_pump->screenCount(), 4);
    EXPECT_TRUE(m_trace.contains("screen 0 \"left\" 1920x1080+0+0"));
    EXPECT_TRUE(m_trace.contains("screen 1 \"right\" 1920x1080+1920+0"));
    EXPECT_TRUE(m_trace.contains("screen 2 \"narrow\" 960x1080+2880+0"));
    EXPECT_TRUE(m_trace.contains("screen 3 \"outside\" 340x1080+3500+0"));
    EXPECT_EQ(m_pump->setScreen(3), MP_OK);
    EXPECT_EQ(m_pump->setScreen(4), MP_BAD_ARGUMENT);
}

}  // namespace
