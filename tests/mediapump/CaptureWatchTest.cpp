// The capture's watch on X11: a still screen keeps mirroring past both bounds,
// and a capture that agrees on its format and then sends nothing ends the stream
// by itself within the first-picture bound, with the reason and a log line that
// names the capture and its caps. Runs on its own Xvfb; the silent capture
// replaces ximagesrc in the registry for its test only.
#include "MediaPumpIntf.h"
#include "MirrorStream.h"
#include "PumpResult.h"
#include "PumpTestKit.h"
#include "CaptureStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace pumptest;
using namespace mediapump;

namespace {

class CaptureWatchTest : public ::testing::Test {
protected:
    void TearDown() override { m_pump->stop(); }
    int start() {
        MirrorParams p = profile(320, 180);
        m_pump->init();
        m_pump->setAudioDevice(AUDIO_NONE);
        m_pump->setParams(&p);
        m_pump->setDestination("127.0.0.1", m_rx.port(), 0);
        return m_pump->start();
    }
    TraceLines m_trace;
    Receiver m_rx{Receiver::Video};
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

TEST_F(CaptureWatchTest, CaptureSendingNothingEndsTheStream) {
    CaptureStandIn silent("ximagesrc");
    ASSERT_TRUE(silent.active());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(start(), MP_OK) << "the capture starts and agrees on a format";
    ASSERT_TRUE(m_trace.waitFor("the capture sends no picture: none in"));
    ASSERT_TRUE(m_trace.waitFor("the capture sends no picture: streaming stops"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(MirrorStream::kFirstPictureMs)) << "not before the bound";
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_EQ(mediaPumpEndReason(m_pump.get()), MP_NO_PICTURE);
    // The line names the capture source, the element and the negotiated caps.
    bool named = false;
    for (const std::string& line : m_trace.lines())
        if (line.find("the capture sends no picture: none in") != std::string::npos)
            named = line.find("X11 capture") != std::string::npos && line.find("ximagesrc") != std::string::npos &&
                    line.find("caps video/x-raw") != std::string::npos && line.find("width=(int)640") != std::string::npos;
    EXPECT_TRUE(named);
    EXPECT_EQ(m_rx.pictureCount(), 0u);
    // The next start clears the reason, and fails the same way again.
    ASSERT_EQ(start(), MP_OK);
    EXPECT_EQ(mediaPumpEndReason(m_pump.get()), 0);
    EXPECT_EQ(m_pump->stop(), MP_OK);
    EXPECT_EQ(mediaPumpEndReason(m_pump.get()), 0) << "a stop is no end by itself";
}

// After the test before: the real capture is back in the registry.
TEST_F(CaptureWatchTest, StillScreenKeepsMirroringPastTheBounds) {
    paintScreen({{0, 0, 640, 360, 0x2040c0}});
    ASSERT_EQ(start(), MP_OK);
    ASSERT_TRUE(m_trace.waitFor("first picture from the capture after"));
    EXPECT_TRUE(m_trace.contains("caps video/x-raw")) << "the log names what was negotiated";
    // Past the stall bound, the screen unchanged all along.
    std::this_thread::sleep_for(std::chrono::milliseconds(MirrorStream::kStalledCaptureMs + 1000));
    EXPECT_EQ(m_pump->isRunning(), 1);
    EXPECT_EQ(mediaPumpEndReason(m_pump.get()), 0);
    EXPECT_FALSE(m_trace.contains("the capture sends no picture"));
    EXPECT_FALSE(m_trace.contains("the capture stopped sending pictures"));
    const size_t before = m_rx.pictureCount();
    EXPECT_TRUE(m_rx.waitUntil([&] { return m_rx.pictureCount() > before + 5; })) << "pictures still arrive";
}

}  // namespace
