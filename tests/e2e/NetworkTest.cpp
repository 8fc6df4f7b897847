// The stream over an impaired link, for real: `tavo mirror` to a headless box
// inside a network namespace of the test's own (tests/tools/in-netns), whose
// loopback the test impairs with nft rules (loss on arrival), tbf (a slow link) and by
// setting it down; delay and jitter through a wire filter between two switches
// (vde2), the box in a second namespace.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

using e2e::sh;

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
        sh("ip link set lo up");
    }
    // Drops `perMille` of the UDP packets to `port` as they arrive (the input
    // hook), as a lossy wire does: the sender's send succeeds and it learns of
    // the loss only from the box.
    static bool loss(int port, int perMille) {
        return sh("nft add table ip impair") == 0 &&
               sh("nft 'add chain ip impair in { type filter hook input priority 0 ; }'") == 0 &&
               sh("nft add rule ip impair in udp dport " + std::to_string(port) + " numgen random mod 1000 lt " +
                  std::to_string(perMille) + " drop") == 0;
    }
};

struct FeedbackCase {
    const char* name;
    bool feedback;
};

class FeedbackTest : public NetworkTest, public ::testing::WithParamInterface<FeedbackCase> {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (!GetParam().feedback) setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    }
};

// 5 % of the video packets lost. With feedback the box asks for them again and
// the picture is whole most of the time; without (a box or client of another
// maker, or feedback switched off) it is the stream as before: pictures keep
// coming and every loss costs a key-frame request through the signalling.
TEST_P(FeedbackTest, FivePercentLoss) {
    const FeedbackCase& c = GetParam();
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

// The link down for 3 s (shorter than any bound after which a side gives up):
// nothing arrives meanwhile, and once the link is back the picture is whole
// again (a key frame, pictures flowing) in the same call.
TEST_P(FeedbackTest, ThePictureComesBackAfterTheLinkWasDown) {
    const FeedbackCase& c = GetParam();
    e2e::WorkDir dir(1280, 720, 30);
    e2e::Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none"}));
    // With feedback, the outage starts once RTCP flows both ways.
    ASSERT_TRUE(box.statsUntil([&](const std::string& s) {
        return e2e::jsonNumber(s, "frames") >= 10 && (!c.feedback || e2e::jsonNumber(s, "rtcp_received") > 0);
    })) << tavo.errText();
    ASSERT_EQ(0, sh("ip link set lo down")) << "cannot set the link down";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what was on its way is in
    const std::string down = box.stats();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string stillDown = box.stats();
    EXPECT_EQ(e2e::jsonNumber(down, "video_packets"), e2e::jsonNumber(stillDown, "video_packets"))
        << "packets over a link that is down";
    ASSERT_EQ(0, sh("ip link set lo up"));

    std::string last;
    EXPECT_TRUE(box.statsUntil(
        [&](const std::string& s) {
            return e2e::jsonNumber(s, "key_frames") > e2e::jsonNumber(stillDown, "key_frames") &&
                   e2e::jsonNumber(s, "frames") >= e2e::jsonNumber(stillDown, "frames") + 30;
        },
        &last))
        << "the picture did not come back: " << last << "\n" << tavo.errText();
    if (!c.feedback) {
        EXPECT_EQ(0, e2e::jsonNumber(last, "rtcp_received")) << last;
    }
    // The same call: neither side gave up.
    EXPECT_TRUE(tavo.running()) << tavo.errText();
    size_t from = 0;
    EXPECT_TRUE(box.process()
                    .waitOut(
                        [](const std::string& l) {
                            return e2e::isEvent(l, "hangup") || e2e::isEvent(l, "call_timeout") ||
                                   e2e::isEvent(l, "connection_closed");
                        },
                        &from, std::chrono::milliseconds(0))
                    .empty())
        << "the call ended";
    tavo.stop();
}

INSTANTIATE_TEST_SUITE_P(Feedback, FeedbackTest,
                         ::testing::Values(FeedbackCase{"on", true}, FeedbackCase{"off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link with delay and jitter: two namespaces, the sender's (the test's own)
// and the box's (made here), each with a tap device on a switch of its own, the
// two switches joined through a wire filter that delays every frame by 40 ms
// +- 10 ms each way. Traffic between two addresses of one namespace never
// leaves its loopback, hence the second namespace.
class DelayedLink {
public:
    static constexpr const char* kSenderAddress = "10.231.9.1";
    static constexpr const char* kBoxAddress = "10.231.9.2";

    DelayedLink() {
        char folder[] = "/tmp/tavo-link-XXXXXX";
        if (!mkdtemp(folder)) {
            m_error = "no scratch folder";
            return;
        }
        m_folder = folder;
        const std::string a = m_folder + "/a", b = m_folder + "/b";
        m_switchA = std::make_unique<e2e::Child>(
            std::vector<std::string>{program("vde_switch"), "--sock", a, "--tap", "tapA"});
        m_switchB = std::make_unique<e2e::Child>(
            std::vector<std::string>{program("unshare"), "--net", program("vde_switch"), "--sock", b, "--tap", "tapB"});
        // The taps exist once the switches run (tapB only in the box's namespace).
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            up = sh("ip link show tapA") == 0 && sh(inBox("ip link show tapB")) == 0;
        }
        if (!up) {
            m_error = "the switches made no tap devices (vde2 installed? scripts/setup installs it)";
            return;
        }
        if (sh("ip addr add " + std::string(kSenderAddress) + "/24 dev tapA") != 0 || sh("ip link set tapA up") != 0 ||
            sh(inBox("ip link set lo up")) != 0 ||
            sh(inBox("ip addr add " + std::string(kBoxAddress) + "/24 dev tapB")) != 0 ||
            sh(inBox("ip link set tapB up")) != 0) {
            m_error = "cannot set the tap devices up";
            return;
        }
        m_wire = std::make_unique<e2e::Child>(
            std::vector<std::string>{program("wirefilter"), "-v", a + ":" + b, "-d", "40+10"});
    }
    ~DelayedLink() {
        m_wire.reset();
        m_switchB.reset();
        m_switchA.reset();
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
    }
    const std::string& error() const { return m_error; }
    // The command line prefix that runs a program in the box's namespace.
    std::vector<std::string> boxNamespace() const {
        return {program("nsenter"), "--net=/proc/" + std::to_string(m_switchB->pid()) + "/ns/net", "--"};
    }

private:
    static std::string program(const std::string& name) {
        for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"})
            if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
        return name;
    }
    std::string inBox(const std::string& command) const {
        std::string prefix;
        for (const std::string& word : boxNamespace()) prefix += word + " ";
        return prefix + command;
    }

    std::string m_folder, m_error;
    std::unique_ptr<e2e::Child> m_switchA, m_switchB, m_wire;
};

class DelayTest : public FeedbackTest {};

// Delay and jitter alone are no congestion: the picture keeps coming in order,
// the delay shows in the round trip the sender measures and in the box's
// latency, and the rate stays near the profile's.
TEST_P(DelayTest, DelayAndJitterKeepThePictureAndTheRate) {
    const FeedbackCase& c = GetParam();
    DelayedLink link;
    ASSERT_EQ("", link.error());
    e2e::WorkDir dir(1280, 720, 30, "ultrafast", 4000);
    e2e::Box box({"--no-audio", "--bind", DelayedLink::kBoxAddress, "--rtp-bind", DelayedLink::kBoxAddress},
                 e2e::BoxScreen{false, "", link.boxNamespace(), ""});
    ASSERT_TRUE(box.ready());
    e2e::Child tavo({e2e::tavoPath(), "mirror",
                     std::string(DelayedLink::kBoxAddress) + ":" + std::to_string(box.signallingPort()), "--workdir",
                     dir.path(), "--audio", "none"});
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 10; }))
        << tavo.errText();
    const std::string a = box.stats();
    const auto ta = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(6));  // the measured stretch
    const std::string b = box.stats();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - ta).count();
    auto delta = [&](const char* key) { return e2e::jsonNumber(b, key) - e2e::jsonNumber(a, key); };

    EXPECT_GT(delta("frames"), 5 * ms / 1000) << b;
    EXPECT_LT(delta("damaged_ms"), 0.3 * ms) << b;
    // Capture to decoded: at least the one-way delay.
    EXPECT_GE(e2e::jsonNumber(b, "latency_p50_ms"), 30) << b;
    const std::string log = e2e::fileText(dir.file("tavo_cm.log"));
    if (c.feedback) {
        // The last round trip the statistics show (the first reports carry none).
        const std::regex rtt("rtt ([0-9.]+) ms");
        double last = -1;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), rtt); it != std::sregex_iterator(); ++it)
            last = std::stod((*it)[1]);
        EXPECT_GE(last, 60) << "the round trip does not show the delay";
        const std::regex rate("bit rate ([0-9]+) kbit/s");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), rate); it != std::sregex_iterator(); ++it)
            EXPECT_GE(std::stoi((*it)[1]), 2000) << "the rate fell for delay alone: " << (*it)[0];
    } else {
        EXPECT_EQ(0, e2e::jsonNumber(b, "rtcp_received")) << b;
    }
    tavo.stop();
}

INSTANTIATE_TEST_SUITE_P(Feedback, DelayTest,
                         ::testing::Values(FeedbackCase{"on", true}, FeedbackCase{"off", false}),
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
        const std::string log = e2e::fileText(dir.file("tavo_cm.log"));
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
