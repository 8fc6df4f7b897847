// Periodic intra refresh from the profile file to the box, for real: `tavo
// mirror` with "intrarefresh=1" in its profile to a headless box, feedback off
// (the boxes the setting is for), inside a network namespace of the test's own
// (tests/tools/in-netns) whose loopback loses a burst of packets by an nft rule.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

using e2e::fileText;
using e2e::sh;

std::string profiles(int intraRefresh) {
    std::string ini;
    for (const char* section : {"General", "Screensharing", "RealtimeVideo", "Performance"}) {
        ini += std::string("[") + section +
               "]\nframerate=30\npreset=ultrafast\nrf=23\nmaxbitrate=4000\nwidth=640\nheight=360\nintrarefresh=" +
               std::to_string(intraRefresh) + "\n\n";
    }
    return ini;
}

class IntraRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        sh("nft delete table ip lossy");
        setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    }
    void TearDown() override {
        sh("nft delete table ip lossy");
        unsetenv("TAVO_MEDIAPUMP_FEEDBACK");
    }
};

class IntraRefreshCase : public IntraRefreshTest, public ::testing::WithParamInterface<int> {};

// The box decodes the stream, and after a burst of loss pictures come again.
// The box asks for a key frame at the loss (through the signalling): without
// the setting the request brings an IDR picture; with it a refresh sweep comes
// instead, so the only IDR picture stays the first, and the box counts the
// picture a sweep made whole.
TEST_P(IntraRefreshCase, ProfileSettingReachesTheBoxAndLossIsMendedBySweeps) {
    const int intraRefresh = GetParam();
    e2e::WorkDir dir(profiles(intraRefresh));
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none"}));
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 30; }))
        << tavo.errText();
    EXPECT_EQ(intraRefresh == 1, fileText(dir.file("tavo_cm.log")).find(", intra refresh") != std::string::npos);

    // A burst: every video packet lost for 300 ms, then the link is clean.
    const int videoPort = int(e2e::jsonNumber(box.readyLine(), "video_port"));
    const std::string a = box.stats();
    ASSERT_EQ(0, sh("nft add table ip lossy"));
    ASSERT_EQ(0, sh("nft 'add chain ip lossy out { type filter hook output priority 0 ; }'"));
    ASSERT_EQ(0, sh("nft add rule ip lossy out udp dport " + std::to_string(videoPort) + " drop"));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(0, sh("nft delete table ip lossy"));
    std::this_thread::sleep_for(4s);  // two sweeps and more
    const std::string b = box.stats();
    auto delta = [&](const char* key) { return e2e::jsonNumber(b, key) - e2e::jsonNumber(a, key); };
    EXPECT_GT(delta("packets_lost"), 0) << b;
    EXPECT_GT(delta("frames"), 30) << "pictures stop after the loss " << b;
    if (intraRefresh) {
        EXPECT_EQ(1, e2e::jsonNumber(b, "key_frames")) << b;
        EXPECT_GT(delta("recoveries"), 0) << "the box never saw a sweep mend the picture " << b;
    } else {
        EXPECT_GT(delta("key_frames"), 0) << b;
        EXPECT_EQ(0, e2e::jsonNumber(b, "recoveries")) << b;
    }
    EXPECT_EQ(0, tavo.stop()) << tavo.errText();
}

INSTANTIATE_TEST_SUITE_P(IntraRefresh, IntraRefreshCase, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? std::string("On") : std::string("Off"); });

}  // namespace
