// The stream over an impaired link, for real: `tavo mirror` to a headless box
// inside a network namespace of the test's own (tests/tools/in-netns), whose
// loopback the test impairs with nft rules (loss) and tbf (a slow link).
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        clear();
    }
    void TearDown() override {
        clear();
        unsetenv("TAVO_MEDIAPUMP_FEEDBACK");
    }
    static void clear() {
        sh("nft delete table ip impair");
        sh("tc qdisc del dev lo root");
    }
    // Drops `perMille` of the UDP packets to `port`.
    static bool loss(int port, int perMille) {
        return sh("nft add table ip impair") == 0 &&
               sh("nft 'add chain ip impair out { type filter hook output priority 0 ; }'") == 0 &&
               sh("nft add rule ip impair out udp dport " + std::to_string(port) + " numgen random mod 1000 lt " +
                  std::to_string(perMille) + " drop") == 0;
    }
    static std::string fileText(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

struct LossCase {
    const char* name;
    bool feedback;
};

class LossTest : public NetworkTest, public ::testing::WithParamInterface<LossCase> {};

// 5 % of the video packets lost. With feedback the box asks for them again and
// the picture is whole most of the time; without (a box or client of another
// maker, or feedback switched off) it is the stream as before: pictures keep
// coming and every loss costs a key-frame request through the signalling.
TEST_P(LossTest, FivePercentLoss) {
    const LossCase& c = GetParam();
    if (!c.feedback) setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    e2e::WorkDir dir(1280, 720, 30);
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none"}));
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 10; }))
        << tavo.errText();
    ASSERT_TRUE(loss(int(e2e::jsonNumber(box.readyLine(), "video_port")), 50)) << "nft cannot drop packets";
    const std::string a = box.stats();
    const auto ta = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(6));  // the measured stretch
    const std::string b = box.stats();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ta).count();
    auto delta = [&](const char* key) { return e2e::jsonNumber(b, key) - e2e::jsonNumber(a, key); };

    // Pictures keep coming (the rate itself depends on the machine's load).
    EXPECT_GT(delta("frames"), 5 * ms / 1000) << b;
    if (c.feedback) {
        EXPECT_GT(delta("packets_repaired"), 0) << b;
        EXPECT_LT(delta("damaged_ms"), 0.3 * ms) << b;
        EXPECT_GT(e2e::jsonNumber(b, "rtcp_received"), 0) << b;
    } else {
        EXPECT_EQ(0, e2e::jsonNumber(b, "packets_repaired")) << b;
        EXPECT_EQ(0, e2e::jsonNumber(b, "rtcp_received")) << b;
        EXPECT_GT(delta("packets_lost"), 0) << b;
        EXPECT_GT(delta("key_frames"), 0) << "losses are mended by key frames " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Feedback, LossTest,
                         ::testing::Values(LossCase{"on", true}, LossCase{"off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link slower than the profile's rate: the sender lowers its rate below the
// link's, never above the profile's.
TEST_F(NetworkTest, ASlowLinkLowersTheRate) {
    // Noise costs the profile's whole rate at any quality.
    e2e::Child picture({GST_LAUNCH_PATH, "-q", "videotestsrc", "pattern=snow", "is-live=true", "!",
                        "video/x-raw,width=1280,height=720,framerate=30/1", "!", "videoconvert", "!", "ximagesink",
                        "sync=false"});
    e2e::WorkDir dir(1280, 720, 30, "ultrafast", 4000);
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    ASSERT_EQ(0, sh("tc qdisc add dev lo root tbf rate 2mbit burst 32kb latency 100ms")) << "tc cannot limit lo";
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none"}));
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 10; }))
        << tavo.errText();
    const std::regex rate("bit rate ([0-9]+) kbit/s");
    int lowest = 1 << 30, highest = 0;
    const auto deadline = Clock::now() + e2e::kWait;
    while (Clock::now() < deadline && lowest >= 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // polling interval of the log
        const std::string log = fileText(dir.file("tavo_cm.log"));
        for (auto it = std::sregex_iterator(log.begin(), log.end(), rate); it != std::sregex_iterator(); ++it) {
            lowest = std::min(lowest, std::stoi((*it)[1]));
            highest = std::max(highest, std::stoi((*it)[1]));
        }
    }
    EXPECT_LT(lowest, 2000) << "the rate never went below the link's";
    EXPECT_LE(highest, 4000) << "above the profile's rate";
    tavo.stop();
}

}  // namespace
