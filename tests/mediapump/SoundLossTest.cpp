// The sound server goes away mid-stream: only the sound branch ends.
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace pumptest;
using namespace mediapump;

TEST(SoundLoss, VideoGoesOnWhenTheSoundServerDies) {
    const char* pid = std::getenv("TAVO_PULSE_PID");
    ASSERT_NE(pid, nullptr) << "run under tests/tools/with-pulse";
    TraceLines trace;
    Receiver video(Receiver::Video), sound(Receiver::Sound);
    std::unique_ptr<MediaPumpIntf> pump(createMediaPump());
    MirrorParams p = profile(320, 180);
    ASSERT_EQ(pump->init(), MP_OK);
    ASSERT_EQ(pump->setAudioDevice(-3), MP_OK);
    ASSERT_EQ(pump->setParams(&p), MP_OK);
    ASSERT_EQ(pump->setDestination("127.0.0.1", video.port(), sound.port()), MP_OK);
    ASSERT_EQ(pump->start(), MP_OK);
    // Sound must be flowing before the server is killed, or the test would not show a loss in
    // mid-stream.
    ASSERT_TRUE(sound.waitUntil([&] { return !sound.packets().empty(); }));

    // SIGKILL cannot be caught, so the server gets no orderly shutdown. Success only means the
    // signal was sent; the trace line shows the pump noticed.
    ASSERT_EQ(kill(std::atoi(pid), SIGKILL), 0);
    ASSERT_TRUE(trace.waitFor("sound ends, video goes on"));
    // Counted after the sound has ended, so earlier pictures prove nothing: from 40, at least 51
    // are needed.
    size_t pictures = video.pictureCount();
    paintScreen({{0, 0, 320, 180, 0x00FF00}});
    EXPECT_TRUE(video.waitUntil([&] { return video.pictureCount() > pictures + 10; }));
    EXPECT_NE(pump->isRunning(), 0);
    EXPECT_EQ(pump->stop(), MP_OK);
    EXPECT_EQ(pump->isRunning(), 0);
}
