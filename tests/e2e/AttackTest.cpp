// A hostile host on the meeting room's network against a call and against an
// idle box: the real `tavo mirror` and `tavo-box` inside a network namespace of
// the test's own (tests/tools/in-netns); the sender and the box talk over
// 127.0.0.1, the intruder sends from the namespace's second address
// (tests/tools/udp-intruder, or gst-launch for real streams).
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Box;
using e2e::Child;
using e2e::jsonField;
using e2e::jsonNumber;
using e2e::WorkDir;

constexpr const char* kIntruder = "10.231.7.1";  // in-netns gives tavo0 this address
constexpr int kWidth = 640, kHeight = 360, kFps = 30;

std::string intruderTool() { return std::string(TAVO_TOOLS_DIR) + "/udp-intruder"; }

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/tools/with-x";
        std::string error;
        ASSERT_TRUE(e2e::paintRootBars(m_bars, &error)) << error;
    }

    static int videoPort(Box& box) { return int(jsonNumber(box.readyLine(), "video_port")); }
    static int audioPort(Box& box) { return int(jsonNumber(box.readyLine(), "audio_port")); }

    // `tavo mirror` to the box, once the box decodes its pictures.
    std::unique_ptr<Child> startCall(Box& box, const std::vector<std::string>& more = {"--audio", "none"}) {
        auto tavo = std::make_unique<Child>(e2e::mirrorArgs(m_dir, box.signallingPort(), more));
        Child& t = *tavo;
        std::string last;
        box.statsUntil([&](const std::string& s) { return jsonNumber(s, "frames") >= 10 || !t.running(); }, &last);
        EXPECT_GE(jsonNumber(last, "frames"), 10) << last << "\n" << tavo->errText();
        return tavo;
    }

    // Runs the intruder tool to its end; its JSON line (what it sent and got back).
    static std::string intrude(const std::vector<std::string>& args) {
        std::vector<std::string> argv{intruderTool(), "--from", kIntruder};
        argv.insert(argv.end(), args.begin(), args.end());
        Child tool(argv);
        const std::string line = tool.waitOut([](const std::string& l) { return l.rfind("{", 0) == 0; });
        EXPECT_EQ(0, tool.wait()) << tool.errText();
        EXPECT_FALSE(line.empty()) << tool.errText();
        return line;
    }

    // gst-launch from the intruder's address; it ends by itself (num-buffers).
    static std::unique_ptr<Child> launch(const std::string& pipeline) {
        std::vector<std::string> argv{GST_LAUNCH_PATH, "-q"};
        std::string word;
        for (char ch : pipeline + " ") {
            if (ch != ' ') word += ch;
            else if (!word.empty()) argv.push_back(std::move(word)), word.clear();
        }
        return std::make_unique<Child>(argv);
    }

    // The box's last picture is the caller's bars.
    void expectTheCallersPicture(Box& box) {
        const std::string png = m_dir.file("shown.png");
        const std::string reply = box.command("snapshot " + png);
        ASSERT_EQ("true", jsonField(reply, "ok")) << reply;
        QImage picture(QString::fromStdString(png));
        ASSERT_EQ(kWidth, picture.width());
        ASSERT_EQ(kHeight, picture.height());
        for (size_t i = 0; i < m_bars.size(); ++i) {
            const int x = int((double(i) + 0.5) * kWidth / double(m_bars.size()));
            const QRgb got = picture.pixel(x, kHeight / 2);
            SCOPED_TRACE("bar " + std::to_string(i));
            // H.264 in 4:2:0 and two colour conversions: close, not exact.
            EXPECT_NEAR(int(m_bars[i] >> 16), qRed(got), 40);
            EXPECT_NEAR(int((m_bars[i] >> 8) & 0xFF), qGreen(got), 40);
            EXPECT_NEAR(int(m_bars[i] & 0xFF), qBlue(got), 40);
        }
    }

    // Red, green, blue, white from left to right; the intruder's picture is magenta.
    const std::vector<uint32_t> m_bars{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    WorkDir m_dir{kWidth, kHeight, kFps};
};

// An H.264 stream of its own at the box's video port during a call: the box
// keeps showing the caller's picture, counts the intruder's packets, and the
// caller's pictures never stop coming.
TEST_F(AttackTest, AnIntrudersStreamDoesNotReplaceTheCallersPicture) {
    Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    auto tavo = startCall(box);
    const std::string before = box.stats();
    auto intruder = launch("videotestsrc is-live=true num-buffers=120 pattern=solid-color foreground-color=0xFFFF00FF"
                           " ! video/x-raw,width=320,height=240,framerate=30/1 ! x264enc tune=zerolatency"
                           " key-int-max=15 ! rtph264pay pt=96 ssrc=0x1BADCAFE config-interval=1"
                           " ! udpsink host=127.0.0.1 port=" + std::to_string(videoPort(box)) +
                           " bind-address=" + kIntruder + " sync=true");
    // Pictures keep coming while the intruder sends (4 s).
    double frames = jsonNumber(before, "frames");
    for (int second = 0; second < 4; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::string s = box.stats();
        EXPECT_GT(jsonNumber(s, "frames"), frames) << "the caller's pictures stopped: " << s;
        frames = jsonNumber(s, "frames");
    }
    ASSERT_EQ(0, intruder->wait()) << intruder->errText();
    std::string after;
    ASSERT_TRUE(box.statsUntil([&](const std::string& s) { return jsonNumber(s, "frames") > frames + 10; }, &after))
        << after;
    EXPECT_GT(jsonNumber(after, "foreign_packets"), 100) << after;
    EXPECT_EQ(kWidth, jsonNumber(after, "width")) << after;
    expectTheCallersPicture(box);
    EXPECT_TRUE(tavo->running()) << tavo->errText();
}

// 500 receiver reports a second for 20 s from the intruder to the box's RTCP
// port: the box's reports still go to the sender alone (the call lives on: a
// sender that hears none for 5 s hangs up), and the intruder receives nothing.
TEST_F(AttackTest, AnRtcpFloodNeitherEndsTheCallNorDrawsTheBoxsReports) {
    Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    auto tavo = startCall(box);
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return jsonNumber(s, "rtcp_sent") > 0; }));
    const std::string before = box.stats();
    const std::string flood = intrude({"--to", "127.0.0.1:" + std::to_string(videoPort(box) + 1), "--kind", "rtcp-rr",
                                       "--rate", "500", "--count", "10000", "--listen", "1"});
    const std::string after = box.stats();
    EXPECT_EQ(0, jsonNumber(flood, "received_packets")) << flood;
    EXPECT_TRUE(tavo->running()) << "the call ended: " << tavo->errText();
    EXPECT_GT(jsonNumber(after, "rtcp_sent"), jsonNumber(before, "rtcp_sent") + 100) << after;
    EXPECT_GT(jsonNumber(after, "frames"), jsonNumber(before, "frames") + 10 * 20) << after;
    EXPECT_GE(jsonNumber(after, "foreign_packets"), 10000) << after;
    // One report destination for the call: the sender's.
    const std::string log = box.process().errText();
    EXPECT_EQ(std::string::npos, log.find(std::string("RTCP to ") + kIntruder)) << log;
}

// One small RTCP packet to a box with no call: nothing comes back, ever.
TEST_F(AttackTest, AnIdleBoxAnswersNoRtcp) {
    Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    const std::string reply =
        intrude({"--to", "127.0.0.1:" + std::to_string(videoPort(box) + 1), "--kind", "rtcp-rr", "--count", "1",
                 "--listen", "3"});
    EXPECT_EQ(0, jsonNumber(reply, "received_packets")) << reply;
    const std::string stats = box.stats();
    EXPECT_EQ(0, jsonNumber(stats, "rtcp_sent")) << stats;
    EXPECT_EQ(1, jsonNumber(stats, "foreign_packets")) << stats;
}

struct SoundCase {
    const char* name;
    bool call;  // someone else's call (without sound) is on
};

class SoundAttackTest : public AttackTest, public ::testing::WithParamInterface<SoundCase> {};

// A 1 kHz Opus tone from the intruder to the box's audio port: nothing of it
// is decoded or played, by the box's own sound figures.
TEST_P(SoundAttackTest, AnIntrudersSoundIsNotPlayed) {
    Box box({});
    ASSERT_TRUE(box.ready());
    std::unique_ptr<Child> tavo;
    if (GetParam().call) tavo = startCall(box);
    auto intruder = launch("audiotestsrc is-live=true freq=1000 volume=0.5 num-buffers=150"
                           " ! audio/x-raw,rate=48000,channels=2 ! opusenc ! rtpopuspay pt=111"
                           " ! udpsink host=127.0.0.1 port=" + std::to_string(audioPort(box)) +
                           " bind-address=" + kIntruder + " sync=true");
    ASSERT_EQ(0, intruder->wait()) << intruder->errText();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what was on its way is in
    const std::string stats = box.stats();
    EXPECT_EQ(0, jsonNumber(stats, "audio_packets")) << stats;
    EXPECT_EQ(0, jsonNumber(stats, "audio_samples")) << stats;
    EXPECT_EQ("false", jsonField(stats, "audio_nonsilent")) << stats;
    EXPECT_GT(jsonNumber(stats, "foreign_packets"), 100) << stats;
    if (tavo) {
        EXPECT_TRUE(tavo->running()) << tavo->errText();
    }
}

INSTANTIATE_TEST_SUITE_P(Box, SoundAttackTest,
                         ::testing::Values(SoundCase{"idle", false}, SoundCase{"during_a_call", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// 5,000 packets from 5,000 source ports (random bytes at the RTCP port, then
// RTP with a stranger's SSRC at the video port): the box's log grows by a
// bounded number of lines, not by one per packet or port.
TEST_F(AttackTest, ForeignPacketsWriteABoundedNumberOfLogLines) {
    Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    auto tavo = startCall(box);
    const size_t before = box.process().errText().size();
    intrude({"--to", "127.0.0.1:" + std::to_string(videoPort(box) + 1), "--kind", "random", "--bytes", "8",
             "--rate", "2000", "--count", "2500", "--new-port", "--listen", "0"});
    intrude({"--to", "127.0.0.1:" + std::to_string(videoPort(box)), "--kind", "rtp", "--rate", "2000", "--count",
             "2500", "--new-port", "--listen", "0"});
    std::string stats;
    ASSERT_TRUE(box.statsUntil([](const std::string& s) { return jsonNumber(s, "foreign_packets") >= 5000; }, &stats))
        << stats;
    const std::string log = box.process().errText().substr(before);
    size_t lines = 0;
    for (size_t at = log.find(kIntruder); at != std::string::npos; at = log.find(kIntruder, at + 1)) ++lines;
    EXPECT_LE(lines, 2u) << log.substr(0, 2000);
    EXPECT_LT(log.size(), 4000u) << log.substr(0, 4000);
    EXPECT_TRUE(tavo->running()) << tavo->errText();
}

}  // namespace
