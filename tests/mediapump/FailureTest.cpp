// What the environment or the caller gets wrong: each case is a value and a trace
// line, never a crash. Runs on its own Xvfb; cases that need no display or no
// sound server change the environment for the duration of the case only.
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

using namespace pumptest;
using namespace mediapump;

namespace {

// Sets an environment variable (or removes it, for null) for one scope.
class EnvScope {
public:
    // The old value is copied into m_old, as a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    EnvScope(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // An object local to a test body ends before the fixture's TearDown, so the final stop()
    // already runs with the environment restored.
    ~EnvScope() {
        if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
        else unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    // Tells a variable that was unset from one set to an empty string; without it an unset
    // variable would come back as empty.
    bool m_had = false;
};

// The pump is created with the fixture, before the test body, so an EnvScope in a test covers
// init() and start() but not createMediaPump(). m_trace is declared before m_pump and therefore
// outlives it.
class FailureTest : public ::testing::Test {
protected:
    // Also runs when an ASSERT has left the test early, so a running stream never reaches the next
    // case.
    void TearDown() override { m_pump->stop(); }
    // Returns the result of start() alone; refused parameters or a refused destination would show
    // up there. Video and audio get the same port, and since it is not zero, sound counts as
    // wanted.
    int startTo(uint16_t port) {
        MirrorParams p = profile(320, 180);
        m_pump->setParams(&p);
        m_pump->setDestination("127.0.0.1", port, port);
        return m_pump->start();
    }
    TraceLines m_trace;
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

TEST_F(FailureTest, NoXDisplay) {
    EnvScope noDisplay("DISPLAY", nullptr);
    EXPECT_EQ(m_pump->init(), MP_NO_DISPLAY);
    EXPECT_EQ(m_pump->screenCount(), 0);
    EXPECT_EQ(m_pump->setScreen(0), MP_BAD_ARGUMENT);
    ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
    // init() has already failed here; start() has to report the same cause again.
    EXPECT_EQ(startTo(5004), MP_NO_DISPLAY);
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_trace.contains("cannot open X display"));
}

TEST_F(FailureTest, NoSoundServerStreamsVideoWithoutSound) {
    EnvScope noServer("PULSE_SERVER", "unix:/nonexistent/tavo-no-such-socket");
    Receiver rx(Receiver::Video);
    ASSERT_EQ(m_pump->init(), MP_OK);
    EXPECT_EQ(m_pump->audioDeviceCount(), 0);
    // With an empty device list even index 0 is out of range, while the negative value below is
    // still accepted.
    EXPECT_EQ(m_pump->setAudioDevice(0), MP_BAD_ARGUMENT);
    ASSERT_EQ(m_pump->setAudioDevice(-3), MP_OK);
    // A result other than MP_OK with the pump running: the caller has to ask isRunning() to tell
    // this from a failed start.
    EXPECT_EQ(startTo(rx.port()), MP_NO_SOUND);
    EXPECT_NE(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_trace.contains("streaming without sound"));
    EXPECT_TRUE(rx.waitUntil([&] { return rx.pictureCount() > 0; }));
}

TEST_F(FailureTest, BadDestinationKeepsThePumpStopped) {
    ASSERT_EQ(m_pump->init(), MP_OK);
    EXPECT_EQ(m_pump->start(), MP_NO_DESTINATION) << "no destination yet";
    struct Case {
        const char* ip;
        unsigned short video, audio;
    } cases[] = {{nullptr, 5004, 5006},  {"", 5004, 5006},          {"not-an-ip", 5004, 5006},
                 {"1.2.3", 5004, 5006},  {"256.1.1.1", 5004, 5006}, {"127.0.0.1 ", 5004, 5006},
                 {"0.0.0.0", 5004, 5006}, {"127.0.0.1", 0, 5006}};
    for (const Case& c : cases) {
        EXPECT_EQ(m_pump->setDestination(c.ip, c.video, c.audio), MP_BAD_ARGUMENT) << (c.ip ? c.ip : "(null)");
        // Starting after each refusal shows that no part of the refused destination was kept.
        EXPECT_EQ(m_pump->start(), MP_NO_DESTINATION) << (c.ip ? c.ip : "(null)");
        EXPECT_EQ(m_pump->isRunning(), 0);
    }
    EXPECT_TRUE(m_trace.contains("invalid destination \"not-an-ip\""));
}

// A box that offers no audio port gets the picture, whatever sound source is chosen.
TEST_F(FailureTest, BoxWithoutSoundPortGetsVideoOnly) {
    Receiver rx(Receiver::Video);
    ASSERT_EQ(m_pump->init(), MP_OK);
    m_pump->setAudioDevice(-3);
    MirrorParams p = profile(320, 180);
    m_pump->setParams(&p);
    // Audio port 0 is valid, unlike video port 0 in the case above, and start() then gives MP_OK,
    // not MP_NO_SOUND.
    ASSERT_EQ(m_pump->setDestination("127.0.0.1", rx.port(), 0), MP_OK);
    EXPECT_EQ(m_pump->start(), MP_OK);
    EXPECT_NE(m_pump->isRunning(), 0);
    EXPECT_TRUE(rx.waitUntil([&] { return rx.pictureCount() > 0; }));
    EXPECT_TRUE(m_trace.contains("the box takes no sound"));
}

TEST_F(FailureTest, StopTwiceStartTwiceAndBadIndexes) {
    Receiver rx(Receiver::Video);
    ASSERT_EQ(m_pump->init(), MP_OK);
    ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
    EXPECT_EQ(m_pump->stop(), MP_OK) << "stop before start";
    ASSERT_EQ(startTo(rx.port()), MP_OK);
    EXPECT_EQ(m_pump->start(), MP_ALREADY_RUNNING);
    EXPECT_NE(m_pump->isRunning(), 0);
    size_t pictures = rx.pictureCount();
    // Counts from the moment after the second start(): with 3 pictures by then, the wait ends at
    // the 9th.
    EXPECT_TRUE(rx.waitUntil([&] { return rx.pictureCount() > pictures + 5; })) << "still streaming";

    EXPECT_EQ(m_pump->setScreen(99), MP_BAD_ARGUMENT);
    EXPECT_EQ(m_pump->setScreen(-1), MP_BAD_ARGUMENT);
    char name[128];
    // Filled with a non-zero byte so that the check for '\0' proves the refused call wrote an
    // empty name.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(m_pump->audioDeviceName(99, name), MP_BAD_ARGUMENT);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(m_pump->audioDeviceName(0, nullptr), MP_BAD_ARGUMENT);
    EXPECT_EQ(m_pump->setAudioDevice(-5), MP_BAD_ARGUMENT);
    EXPECT_EQ(m_pump->setParams(nullptr), MP_BAD_ARGUMENT);
    MirrorParams bad = profile(320, 180);
    // The rest of the profile stays valid, so the refusal can come from the frame rate alone.
    bad.framerate = 0;
    EXPECT_EQ(m_pump->setParams(&bad), MP_BAD_ARGUMENT);
    EXPECT_NE(m_pump->isRunning(), 0) << "refused settings leave the stream alone";

    EXPECT_EQ(m_pump->stop(), MP_OK);
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_EQ(m_pump->stop(), MP_OK) << "second stop";
    EXPECT_EQ(m_pump->requestKeyFrame(), MP_NOT_RUNNING);
}

// Last in this process: the encoder is taken out of GStreamer's registry.
TEST_F(FailureTest, ZMissingElementIsNamed) {
    ASSERT_EQ(m_pump->init(), MP_OK);
    ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
    // The lookup returns a reference of its own, which keeps the factory valid while the registry
    // drops it and is released afterwards.
    GstElementFactory* factory = gst_element_factory_find("x264enc");
    ASSERT_NE(factory, nullptr);
    gst_registry_remove_feature(gst_registry_get(), GST_PLUGIN_FEATURE(factory));
    gst_object_unref(factory);
    EXPECT_EQ(startTo(5004), MP_MISSING_ELEMENT);
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_trace.contains("missing element x264enc"));
}

}  // namespace
