// The whole job, end to end on one machine: `tavo mirror` against a headless
// tavo-box over loopback, on the test's own Xvfb screen and PulseAudio server
// (tests/tools/with-x, tests/tools/with-pulse). What the box decoded is compared
// with what the screen showed and the tone that played; the box's requests
// (hang-up, I-frame, full screen), its refusal and a dropped connection are
// checked as the client reports them.
#include "BoxMessages.h"
#include "E2eSupport.h"
#include "ScriptedBox.h"

#include <QImage>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace {

using e2e::Box;
using e2e::Child;
using e2e::WorkDir;

// The profile of these tests: small, so that many tests can encode at once.
constexpr int kWidth = 640, kHeight = 360, kFps = 10;
constexpr double kToneHz = 440;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files directly inside `dir`, by name.
std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(dir, ignored))
        names.insert(e.path().filename().string());
    return names;
}

// A sine tone played into the test's PulseAudio (its default sink), until the
// object goes away.
class Tone {
public:
    Tone()
        : m_player({GST_LAUNCH_PATH, "-q", "audiotestsrc", "wave=sine",
                    "freq=" + std::to_string(int(kToneHz)), "volume=0.4", "is-live=true", "!",
                    "audioconvert", "!", "pulsesink", "client-name=e2e-tone"}) {}
    // True once the sound server plays the tone.
    bool playing() {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            Child list({PACTL_PATH, "list", "short", "sink-inputs"});
            // waitOut returns at the end of the output at the latest.
            if (!list.waitOut([](const std::string& l) { return !l.empty(); }).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling interval
        }
        return false;
    }

private:
    Child m_player;
};

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/tools/with-x";
        std::string error;
        ASSERT_TRUE(e2e::paintRootBars(m_bars, &error)) << error;
    }

    // Starts mirroring to `box` and waits until the box decodes pictures.
    std::unique_ptr<Child> startMirroring(Box& box, const std::vector<std::string>& more = {
                                                        "--audio", "none"}) {
        auto tavo = std::make_unique<Child>(e2e::mirrorArgs(m_dir, box.signallingPort(), more));
        std::string last;
        // Stops early when the client gave up.
        Child& t = *tavo;
        box.statsUntil(
            [&](const std::string& s) { return e2e::jsonNumber(s, "frames") > 0 || !t.running(); },
            &last);
        EXPECT_GT(e2e::jsonNumber(last, "frames"), 0) << "no picture decoded: " << last << "\n"
                                                      << tavo->errText();
        return tavo;
    }

    // Red, green, blue, white from left to right.
    const std::vector<uint32_t> m_bars{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    WorkDir m_dir{kWidth, kHeight, kFps};
};

TEST_F(MirrorTest, BoxDecodesTheScreenInTheProfileSizeAndTheToneThatPlays) {
    Tone tone;
    ASSERT_TRUE(tone.playing());
    Box box({});
    ASSERT_TRUE(box.ready());
    Child tavo(e2e::mirrorArgs(m_dir, box.signallingPort(), {"--duration", "3"}));
    ASSERT_EQ(0, tavo.wait()) << tavo.errText();
    EXPECT_TRUE(contains(tavo.errText(), "mirroring to 127.0.0.1:")) << tavo.errText();

    const std::string stats = box.stats();
    // At least two seconds of pictures, each of the profile's size.
    EXPECT_GE(e2e::jsonNumber(stats, "frames"), 2 * kFps) << stats;
    EXPECT_EQ(kWidth, e2e::jsonNumber(stats, "width")) << stats;
    EXPECT_EQ(kHeight, e2e::jsonNumber(stats, "height")) << stats;
    EXPECT_EQ(0, e2e::jsonNumber(stats, "packets_lost")) << stats;
    // The capture time travels with the pictures.
    EXPECT_GT(e2e::jsonNumber(stats, "latency_samples"), 0) << stats;
    // The tone, decoded from the Opus stream.
    EXPECT_EQ("true", e2e::jsonField(stats, "audio_nonsilent")) << stats;
    EXPECT_NEAR(kToneHz, e2e::jsonNumber(stats, "audio_freq_hz"), 20) << stats;

    const std::string png = m_dir.file("last.png");
    const std::string reply = box.command("snapshot " + png);
    ASSERT_EQ("true", e2e::jsonField(reply, "ok")) << reply;
    QImage picture(QString::fromStdString(png));
    ASSERT_FALSE(picture.isNull());
    ASSERT_EQ(kWidth, picture.width());
    ASSERT_EQ(kHeight, picture.height());
    for (size_t i = 0; i < m_bars.size(); ++i) {
        const int x = int((double(i) + 0.5) * kWidth / double(m_bars.size()));
        for (int y : {kHeight / 4, kHeight / 2, 3 * kHeight / 4}) {
            const QRgb got = picture.pixel(x, y);
            const uint32_t want = m_bars[i];
            SCOPED_TRACE("bar " + std::to_string(i) + " at " + std::to_string(x) + "," +
                         std::to_string(y));
            // H.264 in 4:2:0 and two colour conversions: close, not exact.
            EXPECT_NEAR(int(want >> 16), qRed(got), 40);
            EXPECT_NEAR(int((want >> 8) & 0xFF), qGreen(got), 40);
            EXPECT_NEAR(int(want & 0xFF), qBlue(got), 40);
        }
    }
}

// One window by its title: the box shows that window alone, its 4:3 fitted into
// the 16:9 picture with black bars, none of the screen's bars around it; the
// window closed, mirroring ends with one clear line and exit 10.
TEST_F(MirrorTest, OneWindowByItsTitleAndItsCloseEndsTheMirroring) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // A plain colour the server paints itself; over the screen's red and green bars.
    const Window slides = XCreateSimpleWindow(d, DefaultRootWindow(d), 60, 40, 480, 360, 0, 0, 0xFFFF00);
    XStoreName(d, slides, "Quarterly slides");
    XMapWindow(d, slides);
    XSync(d, False);
    Box box({});
    ASSERT_TRUE(box.ready());
    std::unique_ptr<Child> tavo = startMirroring(box, {"--audio", "none", "--window", "Quarterly"});
    if (HasFatalFailure() || HasFailure()) {
        XCloseDisplay(d);
        return;
    }
    const std::string png = m_dir.file("window.png");
    QImage picture;
    // The first pictures may come before the window's colour settled in the encoder.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ("true", e2e::jsonField(box.command("snapshot " + png), "ok"));
        picture = QImage(QString::fromStdString(png));
        if (!picture.isNull() && qRed(picture.pixel(kWidth / 2, kHeight / 2)) > 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(QSize(kWidth, kHeight), picture.size());
    // 480x360 fits 480x360 in the middle of 640x360: bars of 80 on either side.
    for (auto [x, y] : {std::pair{100, 20}, {320, 180}, {540, 340}}) {
        const QRgb got = picture.pixel(x, y);
        EXPECT_TRUE(qRed(got) > 200 && qGreen(got) > 200 && qBlue(got) < 60)
            << std::hex << got << " at " << std::dec << x << "," << y << ": not the window's yellow";
    }
    for (auto [x, y] : {std::pair{30, 180}, {610, 30}, {610, 330}}) {
        const QRgb got = picture.pixel(x, y);
        EXPECT_TRUE(qRed(got) < 40 && qGreen(got) < 40 && qBlue(got) < 40)
            << std::hex << got << " at " << std::dec << x << "," << y << ": not a black bar";
    }
    XDestroyWindow(d, slides);
    XSync(d, False);
    XCloseDisplay(d);
    EXPECT_EQ(10, tavo->wait()) << tavo->errText();
    EXPECT_TRUE(contains(tavo->errText(), "tavo: mirroring ended: the shared window closed")) << tavo->errText();
    EXPECT_FALSE(contains(tavo->errText(), "X error")) << tavo->errText();
}

TEST_F(MirrorTest, BoxHangsUpAndTheClientStopsSending) {
    Box box({});
    ASSERT_TRUE(box.ready());
    auto tavo = startMirroring(box, {"--audio", "none", "--duration", "120"});
    ASSERT_EQ("true", e2e::jsonField(box.command("hangup"), "ok"));
    EXPECT_EQ(5, tavo->wait()) << tavo->errText();
    // What happened, in words: no internal code.
    EXPECT_TRUE(contains(tavo->errText(), "tavo: mirroring ended: the box ended the mirroring\n"))
        << tavo->errText();
    // Nothing arrives any more: the packet count stands still (the first sample
    // after what was still in flight).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string before = box.stats();
    std::string after;
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // spacing of the samples
        after = box.stats();
        EXPECT_EQ(e2e::jsonNumber(before, "video_packets"), e2e::jsonNumber(after, "video_packets"))
            << after;
    }
}

TEST_F(MirrorTest, ScreenFullRefusalIsReported) {
    Box box({"--refuse"});
    ASSERT_TRUE(box.ready());
    Child tavo(
        e2e::mirrorArgs(m_dir, box.signallingPort(), {"--audio", "none", "--duration", "120"}));
    EXPECT_EQ(4, tavo.wait()) << tavo.errText();
    EXPECT_TRUE(contains(tavo.errText(), "screen is full")) << tavo.errText();
    EXPECT_EQ(0, e2e::jsonNumber(box.stats(), "video_packets"));
}

TEST_F(MirrorTest, DroppedConnectionEndsWithReasonMinus6) {
    Box box({});
    ASSERT_TRUE(box.ready());
    auto tavo = startMirroring(box, {"--audio", "none", "--duration", "120", "--no-resume"});
    ASSERT_EQ("true", e2e::jsonField(box.command("drop"), "ok"));
    EXPECT_EQ(6, tavo->wait()) << tavo->errText();
    EXPECT_TRUE(contains(tavo->errText(), "tavo: mirroring ended: the connection to the box was interrupted\n"))
        << tavo->errText();
}

// Without --no-resume the dropped connection is mended: the sender logs in
// again and the box gets a new call of the same sender.
TEST_F(MirrorTest, DroppedConnectionIsMendedByItself) {
    Box box({});
    ASSERT_TRUE(box.ready());
    auto tavo = startMirroring(box, {"--audio", "none", "--duration", "120"});
    size_t from = 0;
    ASSERT_FALSE(box.waitEvent("setup", &from).empty());
    ASSERT_EQ("true", e2e::jsonField(box.command("drop"), "ok"));
    EXPECT_TRUE(tavo->errTime([](const std::string& l) { return contains(l, "again"); })) << tavo->errText();
    const std::string setup = box.waitEvent("setup", &from);
    EXPECT_EQ(0, e2e::jsonNumber(setup, "result")) << setup;
    EXPECT_TRUE(contains(tavo->errText(), "the connection to the box was interrupted; reconnecting")) << tavo->errText();
    EXPECT_TRUE(tavo->running()) << tavo->errText();
    EXPECT_EQ(0, tavo->stop()) << tavo->errText();
}

TEST_F(MirrorTest, IFrameRequestBringsAnIdrPicture) {
    Box box({});
    ASSERT_TRUE(box.ready());
    auto tavo = startMirroring(box, {"--audio", "none", "--duration", "120"});
    // The encoder makes key frames on request only (and one at start).
    std::string s;
    ASSERT_TRUE(box.statsUntil(
        [](const std::string& l) { return e2e::jsonNumber(l, "key_frames") >= 1; }, &s))
        << s;
    for (int round = 0; round < 2; ++round) {
        const double before = e2e::jsonNumber(box.stats(), "key_frames");
        ASSERT_EQ("true", e2e::jsonField(box.command("iframe"), "ok"));
        EXPECT_TRUE(box.statsUntil(
            [&](const std::string& l) { return e2e::jsonNumber(l, "key_frames") > before; }, &s))
            << s;
    }
    EXPECT_EQ(0, tavo->stop());
}

TEST_F(MirrorTest, FullScreenRequestsBothWays) {
    Box box({});
    ASSERT_TRUE(box.ready());
    size_t from = 0;
    auto tavo = startMirroring(box, {"--audio", "none", "--duration", "120", "--fullscreen"});
    // The client's --fullscreen reaches the box as a modify request.
    const std::string modify = box.waitEvent("modify", &from);
    EXPECT_EQ("true", e2e::jsonField(modify, "fullscreen")) << modify;

    // The box's own requests reach the client.
    size_t at = 0;
    ASSERT_EQ("true", e2e::jsonField(box.command("fullscreen off"), "ok"));
    EXPECT_FALSE(
        tavo->waitErr(
                [](const std::string& l) { return contains(l, "shows the stream in a window"); },
                &at)
            .empty())
        << tavo->errText();
    ASSERT_EQ("true", e2e::jsonField(box.command("fullscreen on"), "ok"));
    EXPECT_FALSE(
        tavo->waitErr(
                [](const std::string& l) { return contains(l, "shows the stream full screen"); },
                &at)
            .empty())
        << tavo->errText();
    EXPECT_EQ(0, tavo->stop());
    EXPECT_TRUE(contains(tavo->errText(), "tavo: stopped")) << tavo->errText();
}

TEST_F(MirrorTest, UnreachableBoxIsOneClearLine) {
    // A port that nothing listens on: the box's listener, closed again.
    int port = 0;
    {
        Box box({"--no-audio"});
        ASSERT_TRUE(box.ready());
        port = box.signallingPort();
    }
    Child tavo(e2e::mirrorArgs(m_dir, port, {"--audio", "none"}));
    EXPECT_EQ(2, tavo.wait()) << tavo.errText();
    const std::string err = tavo.errText();
    EXPECT_TRUE(contains(err, "tavo: mirroring failed, cannot log in to 127.0.0.1:" +
                                  std::to_string(port) + ": the box cannot be reached"))
        << err;
}

// Bad input: one line on standard error, the documented exit code, nothing else.
TEST_F(MirrorTest, BadInputIsOneLineWithItsExitCode) {
    WorkDir broken("[General\nframerate=10\n");
    WorkDir empty("");
    WorkDir missing("");
    ::unlink(missing.file("TavoClient.ini").c_str());
    // A FIFO in the profile file's place: a blocking open would wait for good.
    WorkDir fifo("");
    ::unlink(fifo.file("TavoClient.ini").c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.file("TavoClient.ini").c_str(), 0600));
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    } const cases[] = {
        {{"mirror", "127.0.0.1:0"}, 1, "is not HOST[:PORT]"},
        {{"mirror", "127.0.0.1:1", "--mode", "fast"}, 1, "unknown mode 'fast'"},
        {{"mirror", "127.0.0.1:1", "--screen", "5"}, 1, "no screen 5"},
        {{"mirror", "127.0.0.1:1", "--audio", "99"}, 1, "no sound device 99"},
        {{"mirror", "127.0.0.1:1", "--audio", "abc"}, 1, "--audio takes"},
        {{"mirror", "127.0.0.1:1", "--duration", "0"}, 1, "--duration takes"},
        {{"frob"}, 1, "unknown command 'frob'"},
        {{"--frob"}, 1, "unrecognised option '--frob'"},
        {{"mirror", "127.0.0.1:1", "--fps", "0"}, 1, "--fps takes a whole number"},
        {{"mirror", "127.0.0.1:1", "--fps", "241"}, 1, "--fps takes a whole number"},
        {{"mirror", "127.0.0.1:1", "--bitrate", "8G"}, 1, "--bitrate takes kbit/s"},
        {{"mirror", "127.0.0.1:1", "--bitrate", "3M"}, 0, ""},
        {{"mirror", "127.0.0.1:1", "--bitrate", "2049M"}, 1, "--bitrate takes kbit/s"},
        {{"mirror", "127.0.0.1:1", "--size", "1280"}, 1, "--size takes WIDTHxHEIGHT"},
        {{"mirror", "127.0.0.1:1", "--size", "8x8"}, 1, "--size takes WIDTHxHEIGHT"},
        {{"mirror", "127.0.0.1:1", "--size", "1280x-720"}, 1, "--size takes WIDTHxHEIGHT"},
        {{"mirror", "127.0.0.1:1", "--preset", "Fast"}, 1, "--preset takes ultrafast"},
        {{"mirror", "127.0.0.1:1", "--timeout", "3"}, 1, "mirror does not take --timeout"},
        {{"discover", "--fps", "5"}, 1, "discover does not take --fps"},
        {{"screens", "--json"}, 1, "screens does not take --json"},
        {{"screens", "extra"}, 1, "screens takes no argument"},
        {{"mirror", "127.0.0.1:1", "--workdir", broken.path()}, 7, "is broken"},
        {{"mirror", "127.0.0.1:1", "--workdir", empty.path()}, 7, "is broken"},
        {{"mirror", "127.0.0.1:1", "--workdir", missing.path()}, 7, "cannot read the profile file"},
        {{"mirror", "127.0.0.1:1", "--workdir", fifo.path()}, 7, "TavoClient.ini is not a regular file"},
        {{"mirror", "127.0.0.1:1", "--workdir", missing.file("none")}, 1, "cannot enter"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{e2e::tavoPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (std::find(argv.begin(), argv.end(), "--workdir") == argv.end())
            argv.insert(argv.end(), {"--workdir", m_dir.path()});
        Child tavo(argv);
        const int code = tavo.wait();
        const std::string err = tavo.errText();
        SCOPED_TRACE(c.args.back() + " " + c.says);
        if (c.code == 0) {
            // A good value: past the checks, on to the (unreachable) box.
            EXPECT_EQ(2, code) << err;
            EXPECT_TRUE(contains(err, "cannot log in to 127.0.0.1:1")) << err;
            continue;
        }
        EXPECT_EQ(c.code, code) << err;
        EXPECT_TRUE(contains(err, c.says)) << err;
        // Nothing of the control library shares standard error.
        EXPECT_EQ(0u, err.rfind("tavo: ", 0)) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    }
}

// --fps, --size, --bitrate and --preset hold for this run: the box is told
// them and decodes pictures of that size, and the profile file stays as it was.
TEST_F(MirrorTest, RunOnlyValuesReachTheBoxAndNoFile) {
    Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    const std::string profile = readFile(m_dir.file("TavoClient.ini"));
    const auto before = filesIn(m_dir.path());
    auto tavo = startMirroring(box, {"--audio", "none", "--duration", "120", "--fps", "5", "--size",
                                     "320x240", "--bitrate", "600", "--preset", "veryfast"});
    size_t from = 0;
    const std::string connect = box.waitEvent("connect", &from);
    EXPECT_EQ(320, e2e::jsonNumber(connect, "width")) << connect;
    EXPECT_EQ(240, e2e::jsonNumber(connect, "height")) << connect;
    EXPECT_EQ(5, e2e::jsonNumber(connect, "frame_rate")) << connect;
    EXPECT_EQ(600, e2e::jsonNumber(connect, "max_bitrate")) << connect;
    std::string s;
    EXPECT_TRUE(box.statsUntil([](const std::string& l) { return e2e::jsonNumber(l, "width") == 320; }, &s))
        << s;
    EXPECT_EQ(240, e2e::jsonNumber(s, "height")) << s;
    EXPECT_EQ(0, tavo->stop()) << tavo->errText();
    EXPECT_EQ(profile, readFile(m_dir.file("TavoClient.ini")));
    auto after = filesIn(m_dir.path());
    after.erase("tavo_cm.log");
    EXPECT_EQ(before, after);
}

// Without --workdir, tavo works where the desktop program keeps its files:
// the profile there first, else the installed default copied there, and its
// log there too; nothing lands in the current folder.
TEST_F(MirrorTest, ProfileAndLogLiveInTheDesktopProgramsFolder) {
    Box box({"--no-audio"});
    ASSERT_TRUE(box.ready());
    WorkDir xdg(""), cwd("");
    std::filesystem::remove(xdg.file("TavoClient.ini"));
    std::filesystem::remove(xdg.file("log.properties"));
    std::filesystem::remove(cwd.file("TavoClient.ini"));
    std::filesystem::remove(cwd.file("log.properties"));
    const std::string data = xdg.file("TavoClient");
    const std::string target = "127.0.0.1:" + std::to_string(box.signallingPort());
    {
        // A bad command line changes nothing: no folder is made.
        Child tavo({"/usr/bin/env", "XDG_DATA_HOME=" + xdg.path(), e2e::tavoPath(), "mirror", target, "--fps", "0"},
                   cwd.path());
        EXPECT_EQ(1, tavo.wait()) << tavo.errText();
        EXPECT_FALSE(std::filesystem::exists(data));
    }
    {
        // A fresh user: the installed default (beside the build's programs).
        Child tavo({"/usr/bin/env", "XDG_DATA_HOME=" + xdg.path(), e2e::tavoPath(), "mirror", target, "--audio",
                    "none", "--duration", "1", "--size", "320x180", "--fps", "5"},
                   cwd.path());
        ASSERT_EQ(0, tavo.wait()) << tavo.errText();
        const std::string installed = std::filesystem::path(e2e::tavoPath()).parent_path().string() +
                                      "/../share/TavoClient/TavoClient.ini";
        EXPECT_EQ(readFile(installed), readFile(data + "/TavoClient.ini"));
        EXPECT_TRUE(std::filesystem::exists(data + "/log.properties"));
        EXPECT_TRUE(contains(readFile(data + "/tavo_cm.log"), "Conductor::startMirror")) << "the log is there";
        EXPECT_EQ(std::set<std::string>{}, filesIn(cwd.path()));
        EXPECT_EQ(std::filesystem::perms::owner_all,
                  std::filesystem::status(data).permissions() & std::filesystem::perms::all);
    }
    {
        // The user's own profile comes first, and is never overwritten.
        std::ofstream(data + "/TavoClient.ini") << "[General\n";
        Child tavo({"/usr/bin/env", "XDG_DATA_HOME=" + xdg.path(), e2e::tavoPath(), "mirror", target, "--audio",
                    "none", "--duration", "1"},
                   cwd.path());
        EXPECT_EQ(7, tavo.wait()) << tavo.errText();
        EXPECT_TRUE(contains(tavo.errText(), "the profile file " + data + "/TavoClient.ini is broken"))
            << tavo.errText();
        EXPECT_EQ("[General\n", readFile(data + "/TavoClient.ini"));
    }
    {
        // HOME's folder when XDG_DATA_HOME is unset or relative.
        Child tavo({"/usr/bin/env", "-u", "XDG_DATA_HOME", "HOME=" + xdg.path(), e2e::tavoPath(), "audio-devices"},
                   cwd.path());
        EXPECT_EQ(0, tavo.wait()) << tavo.errText();
        EXPECT_TRUE(std::filesystem::exists(xdg.path() + "/.local/share/TavoClient/TavoClient.ini"));
        EXPECT_EQ(std::set<std::string>{}, filesIn(cwd.path()));
    }
}

// A box that floods the client with key-frame requests while the client's
// standard error is a pipe nobody reads: the library's lines about each message
// go to its log, so nothing fills the pipe, and the client stops on time.
TEST_F(MirrorTest, KeyFrameFloodWithAnUnreadStandardErrorDoesNotHang) {
    using namespace box_messages;
    tavo_test::ScriptedBox box;
    constexpr uint32_t kCall = 7;
    // The media goes to a loopback port nobody reads.
    box.setScript({{kLoginSize, loginRsp(0, kCall)}, {kLoginSize + kSetupSize, setupRsp(kCall, 1, 0, 45001, 45003)}});
    std::vector<std::string> keep = e2e::mirrorArgs(m_dir, box.port(), {"--audio", "none", "--duration", "3"});
    std::vector<char*> args;
    for (std::string& a : keep) args.push_back(a.data());
    args.push_back(nullptr);
    int err[2];
    ASSERT_EQ(0, ::pipe2(err, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    ASSERT_EQ(0, ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);  // err[0] stays open and unread until the end

    ASSERT_TRUE(box.waitReceived(kLoginSize + kSetupSize + kConnectSize));
    Bytes flood;
    for (int i = 0; i < 2000; ++i) flood = concat(std::move(flood), iframeRqst(kCall, 1));
    for (int round = 0; round < 25; ++round) box.send(flood);  // 50,000 requests, 1.8 MB

    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
    while (::waitpid(pid, &status, WNOHANG) != pid && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling interval
    const bool ended = std::chrono::steady_clock::now() < deadline;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(err[0]);
    ASSERT_TRUE(ended) << "tavo hung";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(contains(readFile(m_dir.file("tavo_cm.log")), "session recv message: 86029"));
}

// A box that takes the connection and never answers: Ctrl-C ends the wait for
// its login answer at once, as a stop, not as an unreachable box.
TEST_F(MirrorTest, CtrlCWhileTheBoxIsSilentStops) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 4));  // the kernel accepts; nobody answers
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
    Child tavo(e2e::mirrorArgs(m_dir, ntohs(a.sin_port), {"--audio", "none"}));
    ASSERT_FALSE(
        tavo.waitErr([](const std::string& l) { return contains(l, "connecting to"); }).empty())
        << tavo.errText();
    ASSERT_EQ(0, ::kill(tavo.pid(), SIGINT));
    EXPECT_EQ(0, tavo.wait()) << tavo.errText();
    EXPECT_TRUE(contains(tavo.errText(), "tavo: stopped")) << tavo.errText();
    EXPECT_FALSE(contains(tavo.errText(), "did not answer")) << tavo.errText();
    ::close(listener);
}

}  // namespace
