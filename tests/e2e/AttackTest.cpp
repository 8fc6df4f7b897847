// A hostile host on the meeting room's network against a call and against an
// idle box: the real `tavo mirror` and `tavo-box` inside a network namespace of
// the test's own (tests/tools/in-netns); the sender and the box talk over
// 127.0.0.1, the intruder sends from the namespace's second address
// (tests/tools/udp-intruder, or gst-launch for real streams). Against the
// sender, the intruder learns the call from the namespace's loopback as a host
// on a shared segment would (the SSRCs, the newest packet, the sender's RTCP
// port) and counts on the wire what the sender then sends.
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <QImage>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using e2e::Box;
using e2e::Child;
using e2e::jsonField;
using e2e::jsonNumber;
using e2e::WorkDir;

constexpr const char* kIntruder = "10.231.7.1";  // in-netns gives tavo0 this address
constexpr const char* kBoxAddress = "127.0.0.1";  // a forger of the box's own address sends from it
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
    static std::string intrude(const std::vector<std::string>& args, const char* from = kIntruder) {
        std::vector<std::string> argv{intruderTool(), "--from", from};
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

    // The figures of the sender's statistics line (written every 5 s once the
    // box's reports come in).
    struct SenderFigures {
        int lines = 0;  // such lines so far
        long reports = -1, keyFramesAsked = -1, folded = -1, sentAgain = -1, asked = -1, overBudget = -1,
             rateKbps = -1, refusedReports = -1, foreignRtcp = -1;
    };
    SenderFigures senderFigures() const {
        // Each figure on its own: the line of an older build names fewer (-1).
        static const std::regex reports("receiver reports ([0-9]+)"), asked("key frames asked ([0-9]+)"),
            folded("\\(([0-9]+) folded\\)"), again("sent again ([0-9]+) of ([0-9]+) asked"),
            overBudget("([0-9]+) over budget"), rate("rate ([0-9]+) kbit/s"), refused("refused ([0-9]+) reports"),
            foreign("([0-9]+) RTCP packets of other hosts");
        SenderFigures f;
        const std::pair<const std::regex*, std::vector<long*>> fields[] = {
            {&reports, {&f.reports}},       {&asked, {&f.keyFramesAsked}},     {&folded, {&f.folded}},
            {&again, {&f.sentAgain, &f.asked}}, {&overBudget, {&f.overBudget}}, {&rate, {&f.rateKbps}},
            {&refused, {&f.refusedReports}}, {&foreign, {&f.foreignRtcp}}};
        std::istringstream log(e2e::fileText(m_dir.file("tavo_cm.log")));
        std::smatch m;
        for (std::string line; std::getline(log, line);) {
            if (!std::regex_search(line, m, reports)) continue;
            f = SenderFigures{f.lines + 1};  // the newest line's figures
            for (const auto& [pattern, to] : fields) {
                if (!std::regex_search(line, m, *pattern)) continue;
                for (size_t k = 0; k < to.size(); ++k) *to[k] = std::stol(m[k + 1]);
            }
        }
        return f;
    }
    // The figures of the first statistics line after the `after`th.
    SenderFigures nextSenderFigures(int after) const {
        SenderFigures f = senderFigures();
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        while (f.lines <= after && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // polling interval of the log
            f = senderFigures();
        }
        EXPECT_GT(f.lines, after) << "no statistics line from the sender";
        return f;
    }

    // What one attack on the sender did: the intruder's JSON line (with what
    // it saw on the wire), the sender's figures and the box's statistics
    // before and after.
    struct SenderAttack {
        std::string flood;
        SenderFigures before, after;
        std::string boxBefore, boxAfter;
        std::string senderLog;  // from the first packet on
        double wire(const char* key) const { return jsonNumber(flood, std::string("wire_") + key); }
        // For a failure's message.
        std::string text() const {
            auto figures = [](const SenderFigures& f) {
                return "reports " + std::to_string(f.reports) + ", key frames asked " +
                       std::to_string(f.keyFramesAsked) + " (" + std::to_string(f.folded) + " folded), sent again " +
                       std::to_string(f.sentAgain) + " of " + std::to_string(f.asked) + ", " +
                       std::to_string(f.overBudget) + " over budget, rate " + std::to_string(f.rateKbps) +
                       ", other hosts' RTCP " + std::to_string(f.foreignRtcp);
            };
            return "sender before: " + figures(before) + "\nsender after: " + figures(after) + "\nintruder: " + flood;
        }
    };
    // During a call, the intruder learns the call from the wire, then sends
    // `count` packets of `kind` at `rate` a second from `from` to the sender's
    // RTCP socket, and listens `listen` s more. Whatever it sent, the sender
    // sends nothing to it, and the call goes on: pictures keep coming and the
    // box's reports are still heard after it.
    SenderAttack attackTheSender(const char* kind, const char* from, int rate, int count, double listen) {
        SenderAttack a;
        Box box({"--no-audio"});
        EXPECT_TRUE(box.ready());
        if (!box.ready()) return a;
        auto tavo = startCall(box);
        a.before = nextSenderFigures(0);
        a.boxBefore = box.stats();
        const size_t logStart = e2e::fileText(m_dir.file("tavo_cm.log")).size();
        a.flood = intrude({"--sniff", std::to_string(videoPort(box)), "--to", "sender-rtcp", "--kind", kind, "--rate",
                           std::to_string(rate), "--count", std::to_string(count), "--listen", std::to_string(listen)},
                          from);
        a.after = nextSenderFigures(senderFigures().lines);
        a.boxAfter = box.stats();
        a.senderLog = e2e::fileText(m_dir.file("tavo_cm.log")).substr(logStart);
        EXPECT_GT(jsonNumber(a.flood, "wire_media_bytes"), 0) << "the intruder saw no stream: " << a.flood;
        EXPECT_EQ(0, jsonNumber(a.flood, "received_packets")) << a.flood;
        EXPECT_EQ(0, a.wire("to_intruder_bytes")) << a.flood;
        EXPECT_TRUE(tavo->running()) << "the call ended: " << tavo->errText();
        EXPECT_GT(a.after.reports, a.before.reports) << "the box's reports are no longer heard\n" << a.text();
        const double seconds = double(count) / rate + listen;
        EXPECT_GT(jsonNumber(a.boxAfter, "frames"), jsonNumber(a.boxBefore, "frames") + 5 * seconds) << a.boxAfter;
        return a;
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

// The sender under forged feedback. Ten NACKs a second, each naming a recent
// packet and the 16 after it 300 times over (12 kB/s): from another host,
// nothing is sent again; from the box's own address (a forged source), what is
// sent again stays within 30 % of the media bytes and the statistics count the
// refused requests.
TEST_F(AttackTest, ANackFloodFromAnotherHostSendsNothingAgain) {
    const SenderAttack a = attackTheSender("nack", kIntruder, 10, 30, 1);
    // One of these NACKs would ask for 5,100 packets; the box's own requests
    // (a loss on a loaded machine) are a few, and all that is sent again.
    EXPECT_LT(a.after.asked - a.before.asked, 100) << "a request from another host was heard\n" << a.text();
    EXPECT_LE(a.wire("rtx_packets"), a.after.sentAgain - a.before.sentAgain) << a.text();
    EXPECT_GE(a.after.foreignRtcp - a.before.foreignRtcp, 30) << a.text();
}

TEST_F(AttackTest, ANackFloodWithTheBoxsAddressStaysWithinTheBudget) {
    const SenderAttack a = attackTheSender("nack", kBoxAddress, 10, 30, 1);
    EXPECT_GT(a.wire("rtx_bytes"), 0) << "the box's own requests are served: " << a.flood;
    EXPECT_LE(a.wire("rtx_bytes"), 0.30 * a.wire("media_bytes") * 1.05) << a.flood;
    EXPECT_LE(a.wire("rtx_packets"), 30 * 17) << "a packet sent again more than once per request: " << a.flood;
    EXPECT_EQ(a.before.foreignRtcp, a.after.foreignRtcp) << a.text();
    EXPECT_GT(a.after.overBudget, a.before.overBudget) << "the statistics count the refused requests\n" << a.text();
}

// A hundred PLIs a second for 3 s: from another host, no key frame is made for
// them; from the box's address, at most two key frames a second, and the
// requests are still answered.
TEST_F(AttackTest, APliFloodFromAnotherHostMakesNoKeyFrame) {
    const SenderAttack a = attackTheSender("pli", kIntruder, 100, 300, 1);
    // The flood asks 300 times; the box's own requests (a loss on a loaded
    // machine) are a few.
    EXPECT_LE(a.after.keyFramesAsked - a.before.keyFramesAsked, 3) << "a request from another host was heard\n"
                                                                    << a.text();
    EXPECT_LE(a.wire("key_frames"), 3) << a.flood;
    EXPECT_GE(a.after.foreignRtcp - a.before.foreignRtcp, 300) << a.text();
}

TEST_F(AttackTest, APliFloodWithTheBoxsAddressBringsAtMostTwoKeyFramesASecond) {
    const SenderAttack a = attackTheSender("pli", kBoxAddress, 100, 300, 1);
    EXPECT_GE(a.wire("key_frames"), 2) << "the requests were not answered: " << a.flood;
    // 3 s of requests, 1 s of the stream before and after them.
    EXPECT_LE(a.wire("key_frames"), 2 * 3 + 2) << a.flood;
    EXPECT_GT(a.after.folded, a.before.folded) << "requests in between are folded\n" << a.text();
    EXPECT_GE(jsonNumber(a.boxAfter, "key_frames") - jsonNumber(a.boxBefore, "key_frames"), 2) << a.boxAfter;
}

// Receiver reports of all packets lost, about the sender's stream but from
// another host, ten a second for 10 s: the rate control never hears of that
// loss (it may still move the rate for the box's own reports: a call's rate
// climbs after its start).
TEST_F(AttackTest, ForgedReportsFromAnotherHostDoNotMoveTheRate) {
    const SenderAttack a = attackTheSender("rr-loss", kIntruder, 10, 100, 1);
    static const std::regex change("bit rate ([0-9]+) kbit/s \\(loss ([0-9.]+) %");
    for (auto it = std::sregex_iterator(a.senderLog.begin(), a.senderLog.end(), change); it != std::sregex_iterator();
         ++it)
        EXPECT_LT(std::stod((*it)[2]), 50) << "the forged loss moved the rate: " << (*it)[0];
    EXPECT_GE(a.after.foreignRtcp - a.before.foreignRtcp, 100) << a.text();
}

struct ByeCase {
    const char* name;
    const char* from;
};

class ByeAttackTest : public AttackTest, public ::testing::WithParamInterface<ByeCase> {};

// The box's SSRC says goodbye, ten times a second for 3 s, from another host or
// with the box's address: the call goes on past the sender's 5 s limit for a
// silent box, and the box's reports are still heard.
TEST_P(ByeAttackTest, AForgedGoodbyeDoesNotEndTheCall) {
    attackTheSender("bye", GetParam().from, 10, 30, 6);  // its checks are the call's
}

INSTANTIATE_TEST_SUITE_P(Sender, ByeAttackTest,
                         ::testing::Values(ByeCase{"from_another_host", kIntruder},
                                           ByeCase{"with_the_boxs_address", kBoxAddress}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
