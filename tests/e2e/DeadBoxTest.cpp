// A box that dies in the middle of a call, for real: `tavo mirror` to a headless
// box inside a network namespace of the test's own (tests/tools/in-netns). The
// box is stopped with SIGSTOP or its link (the namespace's loopback) is set down;
// its TCP connection stays open all the while, so only the silence of its RTCP
// can tell. A box whose RTCP never reaches the sender keeps its call.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using e2e::sh;
using e2e::contains;


enum class Fault { Stopped, LinkDown };
enum class Rtcp { Both, SenderOff, BoxNeverHeard };

struct DeadBoxCase {
    const char* name;
    Fault fault;
    Rtcp rtcp;
    bool lost;  // the sender ends the call
};

class DeadBoxTest : public ::testing::TestWithParam<DeadBoxCase> {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        heal();
    }
    void TearDown() override {
        heal();
        unsetenv("TAVO_MEDIAPUMP_FEEDBACK");
    }
    void heal() {
        if (m_stopped > 0) ::kill(m_stopped, SIGCONT);
        m_stopped = -1;
        sh("ip link set lo up");
        sh("nft delete table ip deadbox");
    }
    pid_t m_stopped = -1;
};

// The box's silence, not its connection, ends the call: as a lost connection,
// after about 5 s (exit code 6 and the lost-connection line). Without RTCP from
// the box there is nothing to judge by and the call stays as it always did.
TEST_P(DeadBoxTest, SilentBoxEndsTheCallOnlyWhenItSentRtcp) {
    const DeadBoxCase& c = GetParam();
    if (c.rtcp == Rtcp::SenderOff) setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    e2e::WorkDir dir(640, 360, 30);
    // The box must not end the call itself while it hears nothing.
    e2e::Box box({"--no-audio", "--media-silence-timeout", "120"});
    ASSERT_TRUE(box.ready());
    const int videoPort = int(e2e::jsonNumber(box.readyLine(), "video_port"));
    if (c.rtcp == Rtcp::BoxNeverHeard) {
        // A box of another maker, as far as the sender can tell: no RTCP arrives.
        ASSERT_EQ(0, sh("nft add table ip deadbox"));
        ASSERT_EQ(0, sh("nft 'add chain ip deadbox out { type filter hook output priority 0 ; }'"));
        ASSERT_EQ(0, sh("nft add rule ip deadbox out udp sport " + std::to_string(videoPort + 1) + " drop"));
    }
    // Today's end of a lost call, not its mending (ResumeTest.cpp).
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none", "--no-resume"}));
    std::string stats;
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 10; }, &stats))
        << tavo.errText();
    // Well past the box's first reports, which the sender must have heard.
    std::this_thread::sleep_for(2s);
    stats = box.stats();
    EXPECT_EQ(c.rtcp == Rtcp::SenderOff, e2e::jsonNumber(stats, "rtcp_received") == 0) << stats;

    const auto faultAt = Clock::now();
    if (c.fault == Fault::Stopped) {
        ASSERT_EQ(0, ::kill(box.process().pid(), SIGSTOP));
        m_stopped = box.process().pid();
    } else {
        ASSERT_EQ(0, sh("ip link set lo down")) << "cannot set the link down";
    }

    if (c.lost) {
        const auto ended = tavo.errTime([](const std::string& l) { return contains(l, "mirroring ended"); });
        ASSERT_TRUE(ended) << tavo.errText();
        const double s = std::chrono::duration<double>(*ended - faultAt).count();
        std::printf("the sender ended the call %.1f s after the fault\n", s);
        // 5 s after the box's last regular report, which came up to two report
        // intervals (randomised around 1 s) before the fault.
        EXPECT_GE(s, 2.5) << tavo.errText();
        EXPECT_LE(s, 20.0) << tavo.errText();
        EXPECT_EQ(6, tavo.wait()) << tavo.errText();
        EXPECT_TRUE(contains(tavo.errText(), "tavo: mirroring ended: the connection to the box was interrupted\n"))
            << tavo.errText();
        heal();
        if (c.fault == Fault::Stopped) {
            // Woken, the box finds the hang-up the sender left it.
            size_t from = 0;
            EXPECT_FALSE(box.waitEvent("hangup", &from).empty());
        }
        return;
    }
    // Longer than the bound, shorter than the box's own give-up.
    std::this_thread::sleep_for(8s);
    EXPECT_TRUE(tavo.running()) << tavo.errText();
    heal();
    const double before = e2e::jsonNumber(box.stats(), "frames");
    EXPECT_TRUE(box.statsUntil([&](const std::string& s) { return e2e::jsonNumber(s, "frames") > before + 10; }))
        << "the call does not go on";
    EXPECT_TRUE(tavo.running()) << tavo.errText();
    EXPECT_EQ(0, tavo.stop()) << tavo.errText();
}

INSTANTIATE_TEST_SUITE_P(
    DeadBox, DeadBoxTest,
    ::testing::Values(DeadBoxCase{"Stopped", Fault::Stopped, Rtcp::Both, true},
                      DeadBoxCase{"LinkDown", Fault::LinkDown, Rtcp::Both, true},
                      DeadBoxCase{"StoppedWithFeedbackOff", Fault::Stopped, Rtcp::SenderOff, false},
                      DeadBoxCase{"StoppedBoxWithoutRtcp", Fault::Stopped, Rtcp::BoxNeverHeard, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
