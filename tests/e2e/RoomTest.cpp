// A meeting room's box shared by several laptops, for real: four `tavo mirror`
// senders, each on a computer of its own (a network namespace with its own
// address, host name and Xvfb screen filled with one colour), into one
// `tavo-box --max-senders 4` full screen on the test's own X screen, all inside
// a network namespace of the test's own (tests/tools/in-netns, tests/tools/with-x). The box takes all four, refuses a fifth, lays its
// screen out again when one hangs up, times out one whose link vanished while
// the others' pictures go on, and gives the whole screen to a sender that asks.
#include "E2eSupport.h"

#include <QImage>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using e2e::contains;
using e2e::jsonArray;
using e2e::jsonField;
using e2e::jsonNumber;

// Small pictures at a low rate: five encoders and four decoders at once on a
// loaded machine.
constexpr int kWidth = 640, kHeight = 360, kFps = 10;
constexpr int kMaxSenders = 4;
constexpr int kSilenceSeconds = 4;  // the box's --media-silence-timeout here

struct Laptop {
    const char* name;  // its host name: the sender's computer name on the box
    uint32_t colour;   // 0xRRGGBB, its whole screen
};
const Laptop kLaptops[] = {{"red-laptop", 0xFF0000},
                           {"green-laptop", 0x00FF00},
                           {"blue-laptop", 0x0000FF},
                           {"yellow-laptop", 0xFFFF00},
                           {"fifth-laptop", 0xFF00FF}};

// The screens' colours of these laptops, in this order.
std::vector<uint32_t> coloursOf(std::initializer_list<int> laptops) {
    std::vector<uint32_t> out;
    for (int i : laptops) out.push_back(kLaptops[i].colour);
    return out;
}

// Tile k's rectangle of a w x h screen showing `count` pictures: one fills it,
// two side by side, three or four in a 2x2 grid, in call order, row by row
// (the third of three centred under the first two).
QRect tile(int k, int count, int w, int h) {
    if (count == 1) return {0, 0, w, h};
    if (count == 2) return {k * w / 2, 0, w / 2, h};
    if (count == 3 && k == 2) return {w / 4, h / 2, w / 2, h / 2};  // centred under the first two
    return {(k % 2) * w / 2, (k / 2) * h / 2, w / 2, h / 2};
}

// The colour of `picture` around the middle of `r` (six points, well inside a
// letterboxed picture, away from a caption at its edge and from the sender's
// mouse pointer in the middle of its screen) is `colour`.
::testing::AssertionResult showsColour(const QImage& picture, const QRect& r, uint32_t colour) {
    const QPoint c = r.center();
    const int dx = r.width() / 8, dy = r.height() / 8;
    for (const QPoint& p : {c + QPoint(dx, 0), c + QPoint(-dx, 0), c + QPoint(dx, dy), c + QPoint(-dx, dy),
                            c + QPoint(dx, -dy), c + QPoint(-dx, -dy)}) {
        const QRgb got = picture.pixel(p);
        // H.264 in 4:2:0 and colour conversions: close, not exact.
        if (std::abs(int(colour >> 16) - qRed(got)) > 40 || std::abs(int((colour >> 8) & 0xFF) - qGreen(got)) > 40 ||
            std::abs(int(colour & 0xFF) - qBlue(got)) > 40) {
            char text[96];
            std::snprintf(text, sizeof text, "at %d,%d: #%06x, not #%06x", p.x(), p.y(), unsigned(got & 0xFFFFFF),
                          unsigned(colour));
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

class RoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
        ASSERT_NE(nullptr, std::getenv("DISPLAY")) << "run through tests/tools/with-x";
        // In its window, full screen on the test's X screen: the screen it composes
        // is what the snapshot shows.
        m_box = std::make_unique<e2e::Box>(
            std::vector<std::string>{"--max-senders", std::to_string(kMaxSenders), "--bind", "0.0.0.0", "--rtp-bind",
                                     "0.0.0.0", "--no-discovery", "--media-silence-timeout",
                                     std::to_string(kSilenceSeconds), "--fullscreen", "--video-sink", "ximagesink"},
            e2e::BoxScreen{true, std::getenv("DISPLAY"), {}, ""});
        ASSERT_TRUE(m_box->ready()) << m_box->process().errText();
    }

    // Laptop i's computer, its work folder and its `tavo mirror`, started; waits
    // until the box shows that laptop's call in place `place` with pictures.
    void join(int i, int place, const std::vector<std::string>& more = {}) {
        auto host = std::make_unique<e2e::SenderHost>(i, kLaptops[i].name, std::to_string(kWidth) + "x" +
                                                                                std::to_string(kHeight));
        ASSERT_EQ("", host->error());
        ASSERT_TRUE(host->paint(kLaptops[i].colour));
        auto dir = std::make_unique<e2e::WorkDir>(kWidth, kHeight, kFps);
        std::vector<std::string> options{"--audio", "none"};
        options.insert(options.end(), more.begin(), more.end());
        auto sender = std::make_unique<e2e::Child>(e2e::mirrorFrom(*host, *dir, m_box->signallingPort(), options));
        m_hosts[size_t(i)] = std::move(host);
        m_dirs[size_t(i)] = std::move(dir);
        e2e::Child& tavo = *sender;
        m_senders[size_t(i)] = std::move(sender);
        if (place < 0) return;
        std::string last;
        ASSERT_TRUE(m_box->statsUntil(
            [&](const std::string& s) {
                return !tavo.running() || (device(s, place) == kLaptops[i].name && frames(s, place) >= 5);
            },
            &last))
            << last;
        ASSERT_TRUE(tavo.running()) << tavo.errText();
        ASSERT_EQ(kLaptops[i].name, device(last, place)) << last;
    }
    // The first `n` laptops, one after the other: laptop i in place i.
    void joinAll(int n) {
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(kLaptops[i].name);
            ASSERT_NO_FATAL_FAILURE(join(i, i));
        }
    }

    static std::string call(const std::string& stats, int place) {
        const auto calls = jsonArray(stats, "calls");
        return size_t(place) < calls.size() ? calls[size_t(place)] : "";
    }
    static std::string device(const std::string& stats, int place) { return jsonField(call(stats, place), "device"); }
    static double frames(const std::string& stats, int place) {
        const auto streams = jsonArray(stats, "streams");
        return size_t(place) < streams.size() ? jsonNumber(streams[size_t(place)], "frames") : -1;
    }

    // The box's composed screen now.
    QImage snapshot(const std::string& name) {
        const std::string png = m_dirs[0]->file(name);
        const std::string reply = m_box->command("snapshot " + png);
        EXPECT_EQ("true", jsonField(reply, "ok")) << reply;
        return QImage(QString::fromStdString(png));
    }
    // Waits until the snapshot shows `colours` (0xRRGGBB, in call order) in
    // their tiles; the last snapshot's failure otherwise.
    ::testing::AssertionResult screenShows(const std::vector<uint32_t>& colours, const std::string& name) {
        ::testing::AssertionResult result = ::testing::AssertionFailure() << "no snapshot";
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const QImage picture = snapshot(name);
            if (picture.isNull()) return ::testing::AssertionFailure() << "no snapshot written";
            result = ::testing::AssertionSuccess();
            for (size_t k = 0; k < colours.size() && result; ++k) {
                result = showsColour(picture, tile(int(k), int(colours.size()), picture.width(), picture.height()),
                                     colours[k]);
                if (!result) result << " (tile " << k + 1 << " of " << colours.size() << ")";
            }
            if (result) break;
            std::this_thread::sleep_for(100ms);  // the next picture
        }
        // The last snapshot stays, for whoever looks at the screen or at a failure.
        const std::string kept = TAVO_SCREENSHOT_DIR "/e2e-room-" + name;
        std::error_code ignored;
        std::filesystem::copy_file(m_dirs[0]->file(name), kept, std::filesystem::copy_options::overwrite_existing,
                                   ignored);
        if (!result) result << "; the screen is in " << kept;
        return result;
    }

    // Where a laptop's picture may be while the screen is laid out again: each
    // tile as {tile, of how many}, the last one where it ends up.
    struct Moving {
        int laptop;
        std::vector<std::pair<int, int>> tiles;
    };
    // Snapshots one after the other until every laptop is in its last tile;
    // in each of them every laptop's picture is in one of its tiles: none of
    // them goes black or vanishes while the others move.
    ::testing::AssertionResult neverBlack(const std::vector<Moving>& laptops, const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        int seen = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const QImage picture = snapshot(name);
            if (picture.isNull()) return ::testing::AssertionFailure() << "no snapshot written";
            ++seen;
            bool settled = true;
            for (const Moving& m : laptops) {
                bool somewhere = false;
                for (size_t t = 0; t < m.tiles.size(); ++t) {
                    const auto [k, count] = m.tiles[t];
                    const bool here = showsColour(picture, tile(k, count, picture.width(), picture.height()),
                                                  kLaptops[m.laptop].colour);
                    somewhere = somewhere || here;
                    if (t + 1 == m.tiles.size()) settled = settled && here;
                }
                if (!somewhere) {
                    const std::string kept = TAVO_SCREENSHOT_DIR "/e2e-room-" + name;
                    std::error_code ignored;
                    std::filesystem::copy_file(m_dirs[0]->file(name), kept,
                                               std::filesystem::copy_options::overwrite_existing, ignored);
                    return ::testing::AssertionFailure() << kLaptops[m.laptop].name << " is in none of its tiles in snapshot "
                                                         << seen << "; the screen is in " << kept;
                }
            }
            if (settled) {
                std::printf("laid out again after %d snapshots\n", seen);
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << "not laid out again within " << e2e::kWait.count() << " s";
    }

    // Laptop i's user asks for full screen (SIGUSR1) or normal display (SIGUSR2);
    // waits until the box has heard it from that call.
    void ask(int i, bool fullScreen) {
        e2e::Child& tavo = *m_senders[size_t(i)];
        size_t from = m_box->process().outLines(), said = 0;
        const std::string callId = jsonField(call(m_box->stats(), i), "call_id");
        ASSERT_EQ(0, ::kill(tavo.pid(), fullScreen ? SIGUSR1 : SIGUSR2));
        const std::string line = fullScreen ? "asked the box for full screen" : "asked the box for normal display";
        EXPECT_FALSE(tavo.waitErr([&](const std::string& l) { return contains(l, line); }, &said).empty())
            << tavo.errText();
        const std::string modify = m_box->process().waitOut(
            [&](const std::string& l) { return e2e::isEvent(l, "modify") && jsonField(l, "call_id") == callId; },
            &from);
        ASSERT_FALSE(modify.empty()) << "the box did not hear " << line;
        EXPECT_EQ(fullScreen ? "true" : "false", jsonField(modify, "fullscreen")) << modify;
        EXPECT_EQ(fullScreen ? "true" : "false", jsonField(call(m_box->stats(), i), "fullscreen"));
    }

    std::unique_ptr<e2e::Box> m_box;
    // Destroyed senders first, then their folders and computers.
    std::unique_ptr<e2e::SenderHost> m_hosts[std::size(kLaptops)];
    std::unique_ptr<e2e::WorkDir> m_dirs[std::size(kLaptops)];
    std::unique_ptr<e2e::Child> m_senders[std::size(kLaptops)];
};

// Four laptops at once, each in its own place with its own ports and pictures;
// the screen shows all four, laid out again at once when the fourth comes; a
// fifth is told the screen is full.
TEST_F(RoomTest, FourSendersShareTheScreenAndAFifthIsRefused) {
    ASSERT_NO_FATAL_FAILURE(joinAll(kMaxSenders - 1));
    EXPECT_TRUE(screenShows(coloursOf({0, 1, 2}), "three-first.png"));
    // The fourth's call starts: blue moves from the middle to the bottom left,
    // red and green stay, none of them black on the way.
    ASSERT_NO_FATAL_FAILURE(join(3, -1));
    EXPECT_TRUE(neverBlack({{0, {{0, 3}, {0, 4}}}, {1, {{1, 3}, {1, 4}}}, {2, {{2, 3}, {2, 4}}}}, "joined.png"));
    std::string stats;
    ASSERT_TRUE(m_box->statsUntil(
        [](const std::string& s) { return device(s, 3) == kLaptops[3].name && frames(s, 3) >= 5; }, &stats))
        << stats;
    for (int k = 0; k < kMaxSenders; ++k) {
        SCOPED_TRACE(kLaptops[k].name);
        EXPECT_EQ("true", jsonField(call(stats, k), "connected")) << stats;
        EXPECT_EQ(kWidth, jsonNumber(jsonArray(stats, "streams")[size_t(k)], "width")) << stats;
    }
    // Each call's media came to ports of its own, from its own sender only.
    EXPECT_EQ(0, jsonNumber(stats, "foreign_packets")) << stats;
    const auto ports = jsonArray(m_box->readyLine(), "video_ports");
    ASSERT_EQ(size_t(kMaxSenders), ports.size()) << m_box->readyLine();

    EXPECT_TRUE(screenShows(coloursOf({0, 1, 2, 3}), "four.png"));

    ASSERT_NO_FATAL_FAILURE(join(4, -1));
    e2e::Child& fifth = *m_senders[4];
    EXPECT_EQ(4, fifth.wait()) << fifth.errText();
    EXPECT_TRUE(contains(fifth.errText(), "screen is full")) << fifth.errText();
    // The four go on as before.
    const std::string after = m_box->stats();
    for (int k = 0; k < kMaxSenders; ++k) {
        EXPECT_TRUE(m_senders[size_t(k)]->running()) << m_senders[size_t(k)]->errText();
        EXPECT_EQ(jsonField(call(stats, k), "call_id"), jsonField(call(after, k), "call_id")) << after;
    }
    EXPECT_TRUE(m_box->statsUntil([&](const std::string& s) { return frames(s, 3) >= frames(after, 3) + 2 * kFps; }));
}

// A laptop that stops mirroring frees its place; the other three go on and
// the screen is laid out for three at once, none of them black meanwhile.
TEST_F(RoomTest, AHangUpLeavesThree) {
    ASSERT_NO_FATAL_FAILURE(joinAll(kMaxSenders));
    size_t from = m_box->process().outLines();
    ASSERT_EQ(0, ::kill(m_senders[1]->pid(), SIGTERM));
    // Red stays top left; blue moves up from the bottom left, yellow from the
    // bottom right to the middle, each without a black picture on the way.
    EXPECT_TRUE(neverBlack({{0, {{0, 4}, {0, 3}}}, {2, {{2, 4}, {1, 3}}}, {3, {{3, 4}, {2, 3}}}}, "relayout.png"));
    EXPECT_EQ(0, m_senders[1]->wait()) << m_senders[1]->errText();
    EXPECT_FALSE(m_box->waitEvent("hangup", &from).empty());
    std::string stats;
    ASSERT_TRUE(m_box->statsUntil([](const std::string& s) { return call(s, 1) == "null"; }, &stats)) << stats;
    const std::string before = stats;
    for (int k : {0, 2, 3}) EXPECT_EQ(kLaptops[k].name, device(stats, k)) << stats;
    // The others' pictures keep coming.
    EXPECT_TRUE(m_box->statsUntil([&](const std::string& s) {
        return frames(s, 0) >= frames(before, 0) + 2 * kFps && frames(s, 2) >= frames(before, 2) + 2 * kFps &&
               frames(s, 3) >= frames(before, 3) + 2 * kFps;
    }, &stats)) << stats;
    EXPECT_TRUE(screenShows(coloursOf({0, 2, 3}), "three.png"));
}

// A laptop whose link vanishes (no hang-up, no closed connection) is timed out
// by the box; the other three neither lose a picture nor stall meanwhile.
TEST_F(RoomTest, AVanishedSenderIsTimedOutAndTheOthersGoOn) {
    ASSERT_NO_FATAL_FAILURE(joinAll(kMaxSenders));
    const std::string before = m_box->stats();
    const std::string gone = jsonField(call(before, 2), "call_id");
    size_t from = m_box->process().outLines();
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_hosts[2]->unplug());

    // The others' pictures arrive all the while, sampled every second until
    // the box has freed the vanished one's place.
    std::string stats = before, stalled, timeout;
    bool freed = false;
    for (int i = 0; i < int(e2e::kWait.count()) && !freed; ++i) {
        std::this_thread::sleep_for(1s);  // the sampling interval
        const std::string now = m_box->stats();
        for (int k : {0, 1, 3})
            if (stalled.empty() && frames(now, k) <= frames(stats, k))
                stalled = std::string(kLaptops[k].name) + " got no picture for a second: " + now;
        stats = now;
        freed = call(now, 2) == "null";
    }
    ASSERT_TRUE(freed) << stats;
    EXPECT_EQ("", stalled);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - unplugged).count();
    timeout = m_box->waitEvent("call_timeout", &from);
    EXPECT_EQ(gone, jsonField(timeout, "call_id")) << timeout;
    EXPECT_TRUE(contains(timeout, "no media")) << timeout;
    EXPECT_GE(seconds, kSilenceSeconds - 0.5) << timeout;
    // Only that one: the others hold the calls they had.
    size_t next = from;
    EXPECT_EQ("", m_box->process().waitOut([](const std::string& l) { return e2e::isEvent(l, "call_timeout"); },
                                           &next, 0ms));
    for (int k : {0, 1, 3}) {
        EXPECT_EQ(jsonField(call(before, k), "call_id"), jsonField(call(stats, k), "call_id")) << stats;
        EXPECT_TRUE(m_senders[size_t(k)]->running()) << m_senders[size_t(k)]->errText();
    }
    EXPECT_TRUE(screenShows(coloursOf({0, 1, 3}), "vanished.png"));
}

// A laptop's "full screen" fills the box's screen with its picture while the
// others' calls go on; the newest request wins; "normal display" from it, or
// its end, brings the split back.
TEST_F(RoomTest, AFullScreenRequestFillsTheScreen) {
    ASSERT_NO_FATAL_FAILURE(joinAll(kMaxSenders));
    const uint32_t red = kLaptops[0].colour, green = kLaptops[1].colour, blue = kLaptops[2].colour,
                   yellow = kLaptops[3].colour;
    ASSERT_NO_FATAL_FAILURE(ask(2, true));
    EXPECT_TRUE(screenShows({blue}, "blue-full.png"));
    const std::string before = m_box->stats();
    // Its full screen keeps the other calls: their pictures still arrive.
    EXPECT_TRUE(m_box->statsUntil([&](const std::string& s) {
        return frames(s, 0) >= frames(before, 0) + kFps && frames(s, 1) >= frames(before, 1) + kFps &&
               frames(s, 3) >= frames(before, 3) + kFps;
    }));
    ASSERT_NO_FATAL_FAILURE(ask(0, true));
    EXPECT_TRUE(screenShows({red}, "red-full.png"));
    ASSERT_NO_FATAL_FAILURE(ask(0, false));
    ASSERT_NO_FATAL_FAILURE(ask(2, false));
    EXPECT_TRUE(screenShows({red, green, blue, yellow}, "split-again.png"));

    // The end of the full-screen call brings the split of the others back.
    ASSERT_NO_FATAL_FAILURE(ask(3, true));
    EXPECT_TRUE(screenShows({yellow}, "yellow-full.png"));
    EXPECT_EQ(0, m_senders[3]->stop()) << m_senders[3]->errText();
    EXPECT_TRUE(m_box->statsUntil([](const std::string& s) { return call(s, 3) == "null"; }));
    EXPECT_TRUE(screenShows({red, green, blue}, "split-of-three.png"));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(m_senders[size_t(k)]->running()) << m_senders[size_t(k)]->errText();
}

}  // namespace
