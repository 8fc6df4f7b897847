// End-to-end figures: the software box and the command-line client on this
// machine at 1920x1080, each mode's profile (data/TavoClient.ini) at 30 and at
// 60 fps, over an Xvfb screen that shows a moving picture. Prints, per run: time
// from the client's connectServer to the box's first decoded picture, decoded
// frames per second, drops, and capture-to-decoded latency (p50/p95). Then,
// per run, where the frames went stage by stage: the pump's statistics line
// (captured, sent, dropped at the front and by late capture, per second) and
// the box's counters over the measured window (packets off the socket, kernel
// drops for a full receive buffer, the jitter buffer's lost/late and the time
// packets spent in it, pictures depayloaded, decoded and shown), with the load
// average. The box runs headless and, full screen on an Xvfb of its own (as on a
// second machine), through each video sink; in a window it also gives
// capture-to-shown latency (the picture reaching the element that draws it).
// Figures, never pass or fail.
//
// With --room, instead: a meeting room's box shared by 1, 2 and 4 senders at
// 1920x1080 30 fps (`tavo-box --max-senders 4`; each sender a computer of its
// own: a network namespace with its own address and a moving picture on an
// Xvfb of its own), each count --repeat times: the box's processor time (cores),
// per sender decoded pictures per second and capture-to-decoded latency
// p50/p95, and in a window the time from a sender's full-screen request to the
// box's screen showing it; the median of the runs with their spread, and the
// load average.
//
//   build/bin/e2e_bench [--seconds N] [--fps 30|60] [--screens LIST]
//   build/bin/e2e_bench --room [--seconds N] [--repeat N] [--screens LIST]
//     LIST: comma-separated headless, glimagesink, ximagesink (default all three)
//   (starts its own Xvfb and sound server; --room also its own network namespace)
#include "E2eSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    const char* mode;     // tavo --mode
    const char* section;  // its profile section
    int fps;
};

// Where the frames went; -1: not known.
struct Stages {
    // The pump, per second, from its statistics lines (every 5 s).
    double captured = -1, sent = -1, frontDrops = -1, lateCapture = -1, encodeMs = -1;
    // The box, over the measured window.
    double received = -1, socketDrops = -1, jitterLost = -1, jitterLate = -1, waitMeanMs = -1, waitMaxMs = -1;
    double accessUnits = -1, decodeMs = -1, decoded = -1, shown = -1, receiveBuffer = -1;
    double arrivalMs = -1;  // p50, capture to the picture's last packet at the box (of the p50 above)
    double load = -1;       // one-minute load average at the window's end
};

struct Figures {
    double connectToFirstMs = -1, fps = -1, p50 = -1, p95 = -1, shownP50 = -1, shownP95 = -1;
    long framesDropped = -1, packetsLost = -1;
    Stages stages;
    std::string error;
};

double since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The shipped profiles with every picture at 1920x1080 and the given rate.
std::string profiles(int fps) {
    std::ifstream in(TAVO_PROFILES);
    std::stringstream text;
    text << in.rdbuf();
    std::string ini = text.str();
    ini = std::regex_replace(ini, std::regex("(^|\n)framerate=[0-9]+"),
                             "$1framerate=" + std::to_string(fps));
    ini = std::regex_replace(ini, std::regex("(^|\n)width=[0-9]+"), "$1width=1920");
    ini = std::regex_replace(ini, std::regex("(^|\n)height=[0-9]+"), "$1height=1080");
    return ini;
}

constexpr double kPumpStatisticsSeconds = 5;

// The pump's cumulative counts, per second between its first and last
// statistics line in the log (from its start when there is one line only).
void pumpStages(const std::string& logFile, Stages& st) {
    std::ifstream in(logFile);
    const std::regex line(
        "statistics: captured ([0-9]+) encoded [0-9]+ sent ([0-9]+) dropped [0-9]+ \\(([0-9]+) at the front, "
        "([0-9]+) by late capture\\) bytes [0-9]+ mean encode ([0-9.]+) ms");
    std::vector<std::array<double, 5>> counts;
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_search(text, m, line))
            counts.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), std::stod(m[5])});
    }
    if (counts.empty()) return;
    std::array<double, 5> from{};
    double span = kPumpStatisticsSeconds;
    if (counts.size() > 1) {
        from = counts.front();
        span = kPumpStatisticsSeconds * double(counts.size() - 1);
    }
    const std::array<double, 5>& to = counts.back();
    st.captured = (to[0] - from[0]) / span;
    st.sent = (to[1] - from[1]) / span;
    st.frontDrops = (to[2] - from[2]) / span;
    st.lateCapture = (to[3] - from[3]) / span;
    // Each line's mean is over the 5 s before it.
    double encode = 0;
    for (size_t i = counts.size() > 1 ? 1 : 0; i < counts.size(); ++i) encode += counts[i][4];
    st.encodeMs = encode / double(counts.size() > 1 ? counts.size() - 1 : 1);
}

// The box's counters between the stats lines a and b.
void boxStages(const std::string& a, const std::string& b, Stages& st) {
    auto delta = [&](const char* key) { return e2e::jsonNumber(b, key) - e2e::jsonNumber(a, key); };
    st.received = delta("packets_received");
    st.socketDrops = delta("socket_drops");
    st.jitterLost = delta("jitter_lost");
    st.jitterLate = delta("jitter_late");
    const double waits = delta("jitter_waits");
    if (waits > 0)
        st.waitMeanMs = (e2e::jsonNumber(b, "jitter_wait_mean_ms") * e2e::jsonNumber(b, "jitter_waits") -
                         e2e::jsonNumber(a, "jitter_wait_mean_ms") * e2e::jsonNumber(a, "jitter_waits")) /
                        waits;
    st.waitMaxMs = e2e::jsonNumber(b, "jitter_wait_max_ms");
    const double decodes = delta("decodes");
    if (decodes > 0)
        st.decodeMs = (e2e::jsonNumber(b, "decode_mean_ms") * e2e::jsonNumber(b, "decodes") -
                       e2e::jsonNumber(a, "decode_mean_ms") * e2e::jsonNumber(a, "decodes")) /
                      decodes;
    st.accessUnits = delta("access_units");
    st.decoded = delta("frames");
    st.shown = delta("frames_shown");
    st.receiveBuffer = e2e::jsonNumber(b, "receive_buffer_bytes");
    st.arrivalMs = e2e::jsonNumber(b, "arrival_p50_ms");
    double load[1] = {-1};
    if (getloadavg(load, 1) == 1) st.load = load[0];
}

// "headless", or the video sink the box shows through on `display`.
Figures measure(const Run& run, double seconds, const std::string& screen, const std::string& display) {
    Figures f;
    e2e::WorkDir dir(profiles(run.fps));
    const bool inWindow = screen != "headless";
    std::vector<std::string> args{"--latency", "20"};
    if (inWindow) args.insert(args.end(), {"--fullscreen", "--video-sink", screen});
    e2e::Box box(args, e2e::BoxScreen{inWindow, inWindow ? display : "", {}, ""});
    if (!box.ready()) {
        f.error = "the box did not start";
        return f;
    }
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--mode", run.mode}));
    const auto connecting =
        tavo.errTime([](const std::string& l) { return l.find("tavo: connecting") == 0; });
    // The first picture: the statistics polled as fast as the box answers.
    Clock::time_point first{};
    const auto deadline = Clock::now() + e2e::kWait;
    while (Clock::now() < deadline && tavo.running()) {
        if (e2e::jsonNumber(box.stats(), "frames") > 0) {
            first = Clock::now();
            break;
        }
    }
    if (!connecting || first == Clock::time_point{}) {
        f.error = "no picture: " + tavo.errText();
        return f;
    }
    f.connectToFirstMs = since(*connecting, first);

    // Two seconds to settle, then the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string a = box.stats();
    const auto ta = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::string b = box.stats();
    const auto tb = Clock::now();
    const double frames = e2e::jsonNumber(b, "frames") - e2e::jsonNumber(a, "frames");
    const double window = since(ta, tb) / 1000;
    f.fps = frames / window;
    f.framesDropped = std::max(0L, std::lround(run.fps * window - frames));
    f.packetsLost = std::lround(e2e::jsonNumber(b, "packets_lost"));
    f.p50 = e2e::jsonNumber(b, "latency_p50_ms");
    f.p95 = e2e::jsonNumber(b, "latency_p95_ms");
    f.shownP50 = e2e::jsonNumber(b, "shown_latency_p50_ms");
    f.shownP95 = e2e::jsonNumber(b, "shown_latency_p95_ms");
    boxStages(a, b, f.stages);
    tavo.stop();
    pumpStages(dir.file("tavo_cm.log"), f.stages);
    return f;
}

// The process's processor time so far, in seconds (-1: unknown).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The fields after the command name, which is in parentheses and may hold spaces.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = -1, stime = -1;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    if (utime < 0 || stime < 0) return -1;
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

constexpr int kRoomFps = 30;
// Each sender's screen: a moving picture over its top half, this colour below.
constexpr uint32_t kRoomColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// Pixels of an X screen (the box's), read straight from the server.
class ScreenProbe {
public:
    explicit ScreenProbe(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {}
    ~ScreenProbe() {
        if (m_display) XCloseDisplay(m_display);
    }
    ScreenProbe(const ScreenProbe&) = delete;
    ScreenProbe& operator=(const ScreenProbe&) = delete;
    bool ok() const { return m_display != nullptr; }
    int width() const { return DisplayWidth(m_display, DefaultScreen(m_display)); }
    int height() const { return DisplayHeight(m_display, DefaultScreen(m_display)); }
    // Whether the pixel at x, y is close to `colour` (0xRRGGBB; H.264 and scaling: not exact).
    bool shows(int x, int y, uint32_t colour) const {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return false;
        const unsigned long pixel = XGetPixel(image, 0, 0);  // 24-bit TrueColor: 0xRRGGBB
        XDestroyImage(image);
        for (int shift : {16, 8, 0})
            if (std::abs(int((pixel >> shift) & 0xFF) - int((colour >> shift) & 0xFF)) > 48) return false;
        return true;
    }

private:
    Display* m_display;
};

// One room run: n senders into one box.
struct RoomFigures {
    double boxCores = -1;
    std::vector<double> fps, p50, p95;  // per sender, in call order
    // The first sender's full-screen request until its picture fills the box's
    // screen: from the box's modify event, and from the signal to `tavo mirror`.
    double fullScreenMs = -1, fullScreenFromAskMs = -1;
    double load = -1;
    std::string error;
};

double streamNumber(const std::string& stats, size_t place, const char* key) {
    const auto streams = e2e::jsonArray(stats, "streams");
    return place < streams.size() ? e2e::jsonNumber(streams[place], key) : -1;
}

// The first sender asks for full screen (SIGUSR1); until the box's screen shows
// its colour where, in the split, the last sender's picture is: the lower right
// of the last tile, below the moving half and away from a caption.
void fullScreenTime(e2e::Box& box, e2e::Child& first, int senders, const std::string& display, RoomFigures& f) {
    const ScreenProbe probe(display);
    if (!probe.ok()) return;
    const int x = probe.width() * 9 / 10, y = probe.height() * (senders == 2 ? 65 : 80) / 100;
    const uint32_t want = kRoomColours[0];
    if (probe.shows(x, y, want)) return;  // no split on the screen to leave
    const size_t from = box.process().outLines();
    const auto asked = Clock::now();
    if (::kill(first.pid(), SIGUSR1) != 0) return;
    Clock::time_point shown{};
    for (int i = 0; i < 5000 && shown == Clock::time_point{}; ++i) {  // up to 5 s and more
        if (probe.shows(x, y, want)) shown = Clock::now();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (shown == Clock::time_point{}) return;
    f.fullScreenFromAskMs = since(asked, shown);
    const auto heard = box.process().outTime([](const std::string& l) { return e2e::isEvent(l, "modify"); }, from);
    if (heard) f.fullScreenMs = since(*heard, shown);
}

RoomFigures measureRoom(int senders, double seconds, const std::string& screen, const std::string& display) {
    RoomFigures f;
    const bool inWindow = screen != "headless";
    std::vector<std::string> args{"--max-senders", "4",         "--bind", "0.0.0.0",       "--rtp-bind",
                                  "0.0.0.0",       "--latency", "20",     "--no-discovery"};
    if (inWindow) args.insert(args.end(), {"--fullscreen", "--video-sink", screen});
    e2e::Box box(args, e2e::BoxScreen{inWindow, inWindow ? display : "", {}, ""});
    if (!box.ready()) {
        f.error = "the box did not start";
        return f;
    }
    // Destroyed in reverse: the senders and pictures before their computers.
    std::vector<std::unique_ptr<e2e::SenderHost>> hosts;
    std::vector<std::unique_ptr<e2e::WorkDir>> dirs;
    std::vector<std::unique_ptr<e2e::Child>> pictures, tavos;
    for (int i = 0; i < senders; ++i) {
        hosts.push_back(std::make_unique<e2e::SenderHost>(i, "laptop-" + std::to_string(i + 1), "1920x1080"));
        const e2e::SenderHost& host = *hosts.back();
        if (!host.error().empty()) {
            f.error = host.error();
            return f;
        }
        // A moving picture (every frame differs) over the top half of its
        // screen, its own colour below: which picture a tile shows can be seen.
        if (!hosts.back()->paint(kRoomColours[i])) {
            f.error = "cannot paint sender " + std::to_string(i + 1) + "'s screen";
            return f;
        }
        pictures.push_back(std::make_unique<e2e::Child>(host.command(
            {GST_LAUNCH_PATH, "-q", "videotestsrc", "pattern=smpte", "horizontal-speed=8", "is-live=true", "!",
             "video/x-raw,width=1920,height=540,framerate=" + std::to_string(kRoomFps) + "/1", "!", "videoconvert",
             "!", "ximagesink", "sync=false"})));
        dirs.push_back(std::make_unique<e2e::WorkDir>(profiles(kRoomFps)));
        tavos.push_back(std::make_unique<e2e::Child>(
            e2e::mirrorFrom(host, *dirs.back(), box.signallingPort(), {"--mode", "video", "--audio", "none"})));
        // One after the other: sender i in place i.
        e2e::Child& tavo = *tavos.back();
        const bool up = box.statsUntil(
            [&](const std::string& st) { return !tavo.running() || streamNumber(st, size_t(i), "frames") > 0; });
        if (!up || !tavo.running()) {
            f.error = "sender " + std::to_string(i + 1) + " shows no picture: " + tavo.errText();
            return f;
        }
    }
    // Two seconds to settle, then the measured window.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string a = box.stats();
    const double cpuA = cpuSeconds(box.process().pid());
    const auto ta = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::string b = box.stats();
    const double cpuB = cpuSeconds(box.process().pid());
    const double window = since(ta, Clock::now()) / 1000;
    if (cpuA >= 0 && cpuB >= 0) f.boxCores = (cpuB - cpuA) / window;
    for (size_t i = 0; i < size_t(senders); ++i) {
        f.fps.push_back((streamNumber(b, i, "frames") - streamNumber(a, i, "frames")) / window);
        f.p50.push_back(streamNumber(b, i, "latency_p50_ms"));
        f.p95.push_back(streamNumber(b, i, "latency_p95_ms"));
    }
    double load[1] = {-1};
    if (getloadavg(load, 1) == 1) f.load = load[0];
    if (inWindow && senders > 1) fullScreenTime(box, *tavos.front(), senders, display, f);
    for (auto& t : tavos) t->stop();
    return f;
}

// "median [lowest..highest]" of the values.
std::string spread(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.2f [%.2f..%.2f]", median, v.front(), v.back());
    return text;
}

void roomRows(double seconds, int repeat, const std::vector<std::string>& screens, const std::string& display) {
    double loads[3] = {-1, -1, -1};
    getloadavg(loads, 3);
    std::printf(
        "e2e_bench room: 1, 2, 4 senders (tavo mirror --mode video, no sound; each a namespace and address of its "
        "own) at 1920x1080 %d fps\ninto one tavo-box --max-senders 4; %.0f s measured per run, median of %d runs "
        "[lowest..highest]; %ld cores, load average at the start %.2f %.2f %.2f\n",
        kRoomFps, seconds, repeat, sysconf(_SC_NPROCESSORS_ONLN), loads[0], loads[1], loads[2]);
    std::printf("%-7s %-11s %-20s %-6s %-20s %-20s %-20s %-20s %-20s %s\n", "senders", "box screen",
                "box CPU (cores)", "sender", "decoded fps", "p50 ms", "p95 ms", "full screen ms", "from signal ms",
                "load (1 min) after each run");
    for (int senders : {1, 2, 4}) {
        for (const std::string& screen : screens) {
            std::vector<RoomFigures> good;
            std::string errors;
            for (int r = 0; r < repeat; ++r) {
                RoomFigures f = measureRoom(senders, seconds, screen, display);
                if (f.error.empty()) good.push_back(std::move(f));
                else errors += " [" + f.error + "]";
            }
            std::vector<double> cores, full, fullFromAsk;
            std::string loadText;
            for (const RoomFigures& f : good) {
                cores.push_back(f.boxCores);
                if (f.fullScreenMs >= 0) full.push_back(f.fullScreenMs);
                if (f.fullScreenFromAskMs >= 0) fullFromAsk.push_back(f.fullScreenFromAskMs);
                char l[16];
                std::snprintf(l, sizeof l, "%s%.2f", loadText.empty() ? "" : " ", f.load);
                loadText += l;
            }
            for (size_t i = 0; i < size_t(senders); ++i) {
                std::vector<double> fps, p50, p95;
                for (const RoomFigures& f : good) {
                    fps.push_back(f.fps[i]);
                    p50.push_back(f.p50[i]);
                    p95.push_back(f.p95[i]);
                }
                std::printf("%-7s %-11s %-20s %-6zu %-20s %-20s %-20s %-20s %-20s %s\n",
                            i == 0 ? std::to_string(senders).c_str() : "", i == 0 ? screen.c_str() : "",
                            i == 0 ? spread(cores).c_str() : "", i + 1, spread(fps).c_str(), spread(p50).c_str(),
                            spread(p95).c_str(), i == 0 ? spread(full).c_str() : "",
                            i == 0 ? spread(fullFromAsk).c_str() : "", i == 0 ? loadText.c_str() : "");
            }
            if (!errors.empty())
                std::printf("        %d of %d runs failed:%s\n", repeat - int(good.size()), repeat, errors.c_str());
            std::fflush(stdout);
        }
    }
    std::printf(
        "full screen: sender 1's request (SIGUSR1 to its tavo mirror) until the box's screen shows its picture,\n"
        "from the box's modify event and from the signal (the client looks for it every 100 ms), %zu runs at most;\n"
        "in a window with 2 or more senders only, and only where the screen showed a split to leave ('-': none)\n"
        "goal: 4 x 1080p30 at full rate on 4 cores; each sender's p95 within 1.5x of the single sender's;\n"
        "full screen within two frames (67 ms at 30 fps)\n",
        size_t(repeat));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 8;
    int onlyFps = 0;
    bool room = false;
    int repeat = 3;
    std::vector<std::string> screens{"headless", "glimagesink", "ximagesink"};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--room") == 0) {
            room = true;
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
            onlyFps = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--screens") == 0 && i + 1 < argc) {
            screens.clear();
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');) {
                if (item != "headless" && item != "glimagesink" && item != "ximagesink") {
                    std::fprintf(stderr, "e2e_bench: --screens takes headless, glimagesink, ximagesink\n");
                    return 1;
                }
                screens.push_back(item);
            }
        } else {
            std::fprintf(stderr,
                         "usage: e2e_bench [--seconds N] [--fps 30|60] [--screens LIST]\n"
                         "       e2e_bench --room [--seconds N] [--repeat N] [--screens LIST]\n");
            return 1;
        }
    }
    if (repeat < 1 || repeat > 20) {
        std::fprintf(stderr, "e2e_bench: --repeat takes 1 to 20\n");
        return 1;
    }
    if (!(seconds > 0 && seconds <= 600)) {
        std::fprintf(stderr, "e2e_bench: --seconds takes more than 0 and at most 600\n");
        return 1;
    }
    // An X screen, a sound server and a session bus of its own, unless given.
    if (!std::getenv("TAVO_BENCH_INNER")) {
        setenv("TAVO_BENCH_INNER", "1", 1);
        std::vector<std::string> args{TAVO_WITH_X,     "--size",           "1920x1080",
                                      TAVO_WITH_PULSE, "dbus-run-session", "--"};
        // The room's senders are computers of their own: network namespaces
        // linked to one the benchmark makes for itself.
        if (room) args.insert(args.begin(), TAVO_IN_NETNS);
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> cargs;
        for (std::string& s : args) cargs.push_back(s.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        std::perror("e2e_bench: cannot start with-x");
        return 1;
    }

    // The box's screen: an Xvfb of its own, so that the client does not capture
    // the box's window, and the box's drawing is not the captured screen's.
    std::string boxDisplay;
    std::optional<e2e::Child> boxX;
    if (std::any_of(screens.begin(), screens.end(), [](const std::string& s) { return s != "headless"; })) {
        boxX.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24",
                                              "-nolisten", "tcp", "-noreset"});
        const std::string number = boxX->waitOut([](const std::string& l) { return !l.empty(); });
        if (number.empty()) {
            std::fprintf(stderr, "e2e_bench: the box's Xvfb did not start\n");
            return 1;
        }
        boxDisplay = ":" + number;
    }

    if (room) {
        roomRows(seconds, repeat, screens, boxDisplay);
        return 0;
    }
    // A moving picture over the whole screen at 60 fps, so every frame differs.
    e2e::Child picture({GST_LAUNCH_PATH, "-q", "videotestsrc", "pattern=smpte",
                        "horizontal-speed=8", "is-live=true", "!",
                        "video/x-raw,width=1920,height=1080,framerate=60/1", "!", "videoconvert",
                        "!", "ximagesink", "sync=false"});

    const Run runs[] = {{"office", "Screensharing", 30},    {"office", "Screensharing", 60},
                        {"video", "RealtimeVideo", 30},     {"video", "RealtimeVideo", 60},
                        {"performance", "Performance", 30}, {"performance", "Performance", 60}};
    std::printf(
        "e2e_bench: tavo -> tavo-box on 127.0.0.1, 1920x1080, %.0f s measured per run, %ld cores\n",
        seconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-12s %-14s %4s  %-11s  %18s  %11s  %6s  %6s  %10s  %10s  %13s  %13s\n", "mode", "profile",
                "fps", "box screen", "connect-to-first ms", "decoded fps", "drops", "lost", "p50 ms", "p95 ms",
                "shown p50 ms", "shown p95 ms");
    struct Done {
        const Run* run;
        std::string screen;
        Figures f;
    };
    std::vector<Done> done;
    for (const Run& run : runs) {
        if (onlyFps && run.fps != onlyFps) continue;
        for (const std::string& screen : screens) {
            const Figures f = measure(run, seconds, screen, boxDisplay);
            done.push_back({&run, screen, f});
            if (!f.error.empty()) {
                std::printf("%-12s %-14s %4d  %-11s  failed: %s\n", run.mode, run.section, run.fps,
                            screen.c_str(), f.error.c_str());
                continue;
            }
            std::printf("%-12s %-14s %4d  %-11s  %18.0f  %11.1f  %6ld  %6ld  %10.1f  %10.1f  %13.1f  %13.1f\n",
                        run.mode, run.section, run.fps, screen.c_str(), f.connectToFirstMs, f.fps, f.framesDropped,
                        f.packetsLost, f.p50, f.p95, f.shownP50, f.shownP95);
            std::fflush(stdout);
        }
    }
    std::printf(
        "\nwhere the frames go: pump per second (captured, sent, dropped at the front, by late capture; mean "
        "encode ms);\nbox over the window (packets received, kernel drops, jitter buffer lost/late and mean/max "
        "wait ms,\npictures depayloaded, mean decode ms, decoded, shown); arr50: p50 ms from capture to the "
        "picture's last packet at the box (the sender's and the network's share of p50)\n");
    std::printf("%-12s %4s %-11s  %6s %6s %6s %6s %5s | %7s %5s %5s %5s %6s %6s %6s %5s %6s %6s | %5s | %5s %7s\n",
                "mode", "fps", "box screen", "capt/s", "sent/s", "front", "late", "enc", "packets", "kdrop", "jlost",
                "jlate", "wait", "max", "units", "dec", "decod", "shown", "arr50", "load", "rcvbuf");
    for (const Done& d : done) {
        if (!d.f.error.empty()) continue;
        const Stages& s = d.f.stages;
        std::printf("%-12s %4d %-11s  %6.1f %6.1f %6.1f %6.1f %5.1f | %7.0f %5.0f %5.0f %5.0f %6.2f %6.2f %6.0f %5.1f "
                    "%6.0f %6.0f | %5.1f | %5.1f %6.0fK\n",
                    d.run->mode, d.run->fps, d.screen.c_str(), s.captured, s.sent, s.frontDrops, s.lateCapture,
                    s.encodeMs, s.received,
                    s.socketDrops, s.jitterLost, s.jitterLate, s.waitMeanMs, s.waitMaxMs, s.accessUnits, s.decodeMs,
                    s.decoded, s.shown, s.arrivalMs, s.load, s.receiveBuffer / 1024);
    }
    std::printf(
        "goal: connect-to-first under 300 ms; p50 within one frame interval + 10 ms (43 ms at 30 "
        "fps, 27 ms at "
        "60 fps);\nshown (in a window) within two frame intervals of headless; -1: no such figure\n");
    return 0;
}
