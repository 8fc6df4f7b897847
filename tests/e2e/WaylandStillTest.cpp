// A still Wayland desktop (tests/tools/with-wayland without a moving client: the
// compositor sends a picture only when something changes) mirrored through the
// portal by `tavo mirror` to the software box on loopback. Nothing may be lost,
// and each key frame the box asks for is one key frame, as with X11 capture.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using e2e::Box;
using e2e::Child;
using e2e::WorkDir;

TEST(WaylandStillTest, AStillDesktopLosesNothingAndEachKeyFrameRequestGetsOne) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run inside tests/tools/with-wayland";
    Box box({"--bind", "127.0.0.1", "--rtp-bind", "127.0.0.1", "--no-discovery", "--port", "0",
             "--no-audio"});
    ASSERT_TRUE(box.ready()) << box.process().errText();
    WorkDir dir(1920, 1080, 30);
    Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none", "--duration", "12"}));
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "key_frames") >= 1; }))
        << "no picture: " << tavo.errText();
    // The box asks for key frames now and then (a viewer joins, a decoder
    // resets): each request is a key frame out of a still screen.
    const int requests = 3;
    for (int i = 0; i < requests; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_NE(box.command("iframe").find("\"ok\":true"), std::string::npos);
    }
    ASSERT_EQ(0, tavo.wait(std::chrono::seconds(90))) << tavo.errText();
    const std::string stats = box.stats();
    const double lost = e2e::jsonNumber(stats, "packets_lost");
    EXPECT_GE(e2e::jsonNumber(stats, "frames"), 12) << "a picture at least every second: " << stats;
    // Nothing is lost on loopback. A machine loaded far beyond its cores may hold a
    // packet or two past the box's 30 ms jitter buffer, resend included; the fault
    // this guards against lost one every 0.6 s (about 20 here), each loss asking
    // for the next key frame.
    EXPECT_LE(lost, 3) << stats;
    // The box's own requests (a loss, a key frame late past its wait): the
    // fault made one every 0.6 s; a loaded machine may make a few.
    const std::string boxLog = box.process().errText();
    int own = 0;
    for (size_t at = boxLog.find("key frame wanted ("); at != std::string::npos;
         at = boxLog.find("key frame wanted (", at + 1))
        ++own;
    EXPECT_LE(own, 4) << boxLog;
    EXPECT_GE(e2e::jsonNumber(stats, "key_frames"), 1 + requests) << stats;
    EXPECT_LE(e2e::jsonNumber(stats, "key_frames"), 1 + requests + own) << stats << "\n" << boxLog;
}

}  // namespace
