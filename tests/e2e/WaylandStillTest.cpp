// A still Wayland desktop (tests/tools/with-wayland without a moving client: the
// compositor sends a picture only when something changes) mirrored through the
// portal by `tavo mirror` to the software box on loopback. Nothing may be lost
// and the box needs the first key frame only, as with X11 capture.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using e2e::Box;
using e2e::Child;
using e2e::WorkDir;

TEST(WaylandStillTest, AStillDesktopLosesNothingAndNeedsOneKeyFrame) {
    ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run inside tests/tools/with-wayland";
    Box box({"--bind", "127.0.0.1", "--rtp-bind", "127.0.0.1", "--no-discovery", "--port", "0",
             "--no-audio"});
    ASSERT_TRUE(box.ready()) << box.process().errText();
    WorkDir dir(1920, 1080, 30);
    Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none", "--duration", "10"}));
    ASSERT_EQ(0, tavo.wait(std::chrono::seconds(90))) << tavo.errText();
    const std::string stats = box.stats();
    EXPECT_GE(e2e::jsonNumber(stats, "frames"), 10) << "a picture at least every second: " << stats;
    EXPECT_EQ(0, e2e::jsonNumber(stats, "packets_lost")) << stats;
    EXPECT_EQ(0, e2e::jsonNumber(stats, "jitter_lost")) << stats;
    EXPECT_EQ(1, e2e::jsonNumber(stats, "key_frames")) << stats;
    EXPECT_EQ(0, e2e::jsonNumber(stats, "damaged_ms")) << stats;
    EXPECT_EQ(std::string::npos, box.process().errText().find("key frame wanted (packets lost)"))
        << box.process().errText();
}

}  // namespace
