// Outages the sender mends by itself, for real: `tavo mirror` to a headless box
// inside a network namespace of the test's own (tests/tools/in-netns). The link
// (the namespace's loopback) goes down for a while, or the box is killed and
// started again on the same port; the sender says it is reconnecting and, with
// nobody clicking anything, mirrors again with the same profile once the box
// can be reached. What ends it for good: the setting's time running out, and a
// stop by the user while it tries. A second computer is still refused.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using e2e::sh;
using e2e::contains;


double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        sh("ip link set lo up");
    }
    void TearDown() override { sh("ip link set lo up"); }

    // A work folder whose lost calls are tried again for `seconds`.
    static std::unique_ptr<e2e::WorkDir> workDir(int seconds) {
        auto dir = std::make_unique<e2e::WorkDir>(640, 360, 30);
        std::ofstream(dir->file("TavoClient.ini"), std::ios::app) << "[Resume]\nseconds=" << seconds << "\n";
        return dir;
    }
    // Until the box decodes pictures and the sender has heard its RTCP.
    static bool mirroring(e2e::Box& box) {
        return box.statsUntil([](const std::string& s) {
            return e2e::jsonNumber(s, "frames") >= 10 && e2e::jsonNumber(s, "rtcp_sent") > 0;
        });
    }
};

enum class Fault { LinkDown, BoxRestarted };

struct OutageCase {
    const char* name;
    Fault fault;
    int downSeconds;  // LinkDown
};

class OutageTest : public ResumeTest, public ::testing::WithParamInterface<OutageCase> {};

// The outage costs a frozen picture, not a new start: the sender gets the call
// back by itself, with the profile it had, and the box shows pictures again.
TEST_P(OutageTest, TheCallComesBackWithoutAClick) {
    const OutageCase& c = GetParam();
    auto dir = workDir(90);
    // Long enough that the box keeps the dead call through a short outage (the
    // sender must then take it over, not be refused), the default otherwise.
    auto box = std::make_unique<e2e::Box>(std::vector<std::string>{"--no-audio"});
    ASSERT_TRUE(box->ready());
    const int port = box->signallingPort();
    e2e::Child tavo(e2e::mirrorArgs(*dir, port, {"--audio", "none"}));
    ASSERT_TRUE(mirroring(*box)) << tavo.errText();
    size_t from = 0;
    const std::string firstConnect = box->waitEvent("connect", &from);
    ASSERT_FALSE(firstConnect.empty());

    Clock::time_point backAt;
    if (c.fault == Fault::LinkDown) {
        ASSERT_EQ(0, sh("ip link set lo down")) << "cannot set the link down";
        std::this_thread::sleep_for(std::chrono::seconds(c.downSeconds));
        ASSERT_EQ(0, sh("ip link set lo up"));
        backAt = Clock::now();
    } else {
        ASSERT_EQ(0, ::kill(box->process().pid(), SIGKILL));
        box->process().wait();
        ASSERT_TRUE(tavo.waitErr([](const std::string& l) { return contains(l, "reconnecting"); }).size())
            << tavo.errText();
        box = std::make_unique<e2e::Box>(std::vector<std::string>{"--no-audio", "--port", std::to_string(port)});
        ASSERT_TRUE(box->ready());
        backAt = Clock::now();
        from = 0;
    }
    const auto again = tavo.errTime([](const std::string& l) { return contains(l, "again"); });
    ASSERT_TRUE(again) << tavo.errText();
    // The box shows the new call's pictures.
    const double framesBefore = e2e::jsonNumber(box->stats(), "frames");
    ASSERT_TRUE(box->statsUntil([&](const std::string& s) { return e2e::jsonNumber(s, "frames") >= framesBefore + 30; }))
        << tavo.errText();
    std::printf("%s: mirroring again %.2f s after the box could be reached, pictures %.2f s after\n", c.name,
                std::chrono::duration<double>(*again - backAt).count(), secondsSince(backAt));
    EXPECT_LT(std::chrono::duration<double>(*again - backAt).count(), 10.0) << tavo.errText();

    const std::string err = tavo.errText();
    EXPECT_TRUE(contains(err, "reconnecting")) << err;
    EXPECT_FALSE(contains(err, "mirroring ended")) << err;
    EXPECT_TRUE(tavo.running()) << err;
    // The box never refused the sender, and the new call has the old profile.
    const std::string setup = box->waitEvent("setup", &from);
    ASSERT_FALSE(setup.empty());
    EXPECT_EQ(0, e2e::jsonNumber(setup, "result")) << setup;
    const std::string connect = box->waitEvent("connect", &from);
    ASSERT_FALSE(connect.empty());
    for (const char* key : {"width", "height", "frame_rate", "max_bitrate"})
        EXPECT_EQ(e2e::jsonNumber(firstConnect, key), e2e::jsonNumber(connect, key)) << key << ": " << connect;
    if (c.fault == Fault::LinkDown && c.downSeconds < 10) {
        // The box still held the dead call: the sender took it over.
        size_t all = 0;
        EXPECT_FALSE(box->process()
                         .waitOut([](const std::string& l) { return e2e::isEvent(l, "call_taken_over"); }, &all, 0ms)
                         .empty())
            << "the box did not take its sender back";
    }
    EXPECT_EQ(0, tavo.stop()) << tavo.errText();
}

INSTANTIATE_TEST_SUITE_P(Resume, OutageTest,
                         ::testing::Values(OutageCase{"LinkDown7s", Fault::LinkDown, 7},
                                           OutageCase{"LinkDown10s", Fault::LinkDown, 10},
                                           OutageCase{"LinkDown60s", Fault::LinkDown, 60},
                                           OutageCase{"BoxRestarted", Fault::BoxRestarted, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A box that stays away: "reconnecting", then the lost connection once the
// setting's seconds have passed (exit 6), as without resume.
TEST_F(ResumeTest, ABoxThatStaysAwayEndsItAfterTheSetting) {
    auto dir = workDir(3);
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(*dir, box.signallingPort(), {"--audio", "none"}));
    ASSERT_TRUE(mirroring(box)) << tavo.errText();
    ASSERT_EQ(0, ::kill(box.process().pid(), SIGKILL));
    const auto lost = tavo.errTime([](const std::string& l) { return contains(l, "reconnecting"); });
    ASSERT_TRUE(lost) << tavo.errText();
    EXPECT_EQ(6, tavo.wait()) << tavo.errText();
    const auto ended = tavo.errTime([](const std::string& l) { return contains(l, "mirroring ended"); });
    ASSERT_TRUE(ended) << tavo.errText();
    EXPECT_GE(std::chrono::duration<double>(*ended - *lost).count(), 2.9) << tavo.errText();
    EXPECT_TRUE(contains(tavo.errText(), "mirroring ended: the connection to the box was interrupted")) << tavo.errText();
}

// The user's stop while the sender tries ends it (exit 0) at once.
TEST_F(ResumeTest, AStopWhileReconnectingEndsIt) {
    auto dir = workDir(60);
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(*dir, box.signallingPort(), {"--audio", "none"}));
    ASSERT_TRUE(mirroring(box)) << tavo.errText();
    ASSERT_EQ(0, ::kill(box.process().pid(), SIGKILL));
    ASSERT_TRUE(tavo.errTime([](const std::string& l) { return contains(l, "reconnecting"); })) << tavo.errText();
    const auto stopAt = Clock::now();
    EXPECT_EQ(0, tavo.stop()) << tavo.errText();
    EXPECT_LT(secondsSince(stopAt), 10.0) << "the stop waited for the resume";
    EXPECT_TRUE(contains(tavo.errText(), "tavo: stopped")) << tavo.errText();
    EXPECT_FALSE(contains(tavo.errText(), "again")) << tavo.errText();
}

// Without resume (--no-resume) the lost connection ends the command at once.
TEST_F(ResumeTest, NoResumeEndsItAtOnce) {
    auto dir = workDir(60);
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(*dir, box.signallingPort(), {"--audio", "none", "--no-resume"}));
    ASSERT_TRUE(mirroring(box)) << tavo.errText();
    ASSERT_EQ(0, ::kill(box.process().pid(), SIGKILL));
    EXPECT_EQ(6, tavo.wait()) << tavo.errText();
    EXPECT_FALSE(contains(tavo.errText(), "reconnecting")) << tavo.errText();
}

// Another computer (a second namespace joined by a veth pair) is refused while
// the first one mirrors, even now that a box takes its own sender back.
TEST_F(ResumeTest, ASecondSenderIsStillRefused) {
    e2e::Child other({"/usr/bin/unshare", "--net", "/bin/sleep", "600"});
    bool made = false;
    for (int i = 0; i < 100 && !made; ++i) {
        std::this_thread::sleep_for(50ms);  // until unshare has made the namespace
        made = sh("ip link add tvres0 type veth peer name tvres1 netns " + std::to_string(other.pid())) == 0;
    }
    ASSERT_TRUE(made) << "cannot make the veth pair";
    const std::string inOther = "/usr/bin/nsenter --net=/proc/" + std::to_string(other.pid()) + "/ns/net -- ";
    ASSERT_EQ(0, sh("ip addr add 10.231.6.1/24 dev tvres0") + sh("ip link set tvres0 up") +
                     sh(inOther + "ip addr add 10.231.6.2/24 dev tvres1") + sh(inOther + "ip link set tvres1 up") +
                     sh(inOther + "ip link set lo up"));
    auto dir = workDir(60);
    // A box of one call: the second computer finds its screen full.
    e2e::Box box({"--no-audio", "--bind", "0.0.0.0", "--max-senders", "1"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(*dir, box.signallingPort(), {"--audio", "none"}));
    ASSERT_TRUE(mirroring(box)) << tavo.errText();

    e2e::Child second({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(other.pid()) + "/ns/net", "--",
                       TAVO_WITH_X_PATH, e2e::tavoPath(), "mirror", "10.231.6.1:" + std::to_string(box.signallingPort()),
                       "--workdir", dir->path(), "--audio", "none"});
    EXPECT_EQ(4, second.wait()) << second.errText();  // the box's screen is full
    EXPECT_TRUE(tavo.running()) << tavo.errText();
    EXPECT_FALSE(contains(tavo.errText(), "reconnecting")) << tavo.errText();
    EXPECT_EQ(0, tavo.stop()) << tavo.errText();
    sh("ip link del tvres0");
}

}  // namespace
