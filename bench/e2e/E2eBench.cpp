// End-to-end figures: the software box and the command-line client on this
// machine at 1920x1080, each mode's profile (data/TavoClient.ini) at 30 and at
// 60 fps, over an Xvfb screen that shows a moving picture. Prints, per run: time
// from the client's connectServer to the box's first decoded picture, decoded
// frames per second, drops, and capture-to-decoded latency (p50/p95). Figures,
// never pass or fail.
//
//   build/bin/e2e_bench [--seconds N]     (starts its own Xvfb and sound server)
#include "E2eSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    const char* mode;     // tavo --mode
    const char* section;  // its profile section
    int fps;
};

struct Figures {
    double connectToFirstMs = -1, fps = -1, p50 = -1, p95 = -1;
    long framesDropped = -1, packetsLost = -1;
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

Figures measure(const Run& run, double seconds) {
    Figures f;
    e2e::WorkDir dir(profiles(run.fps));
    e2e::Box box({"--latency", "20"});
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
    tavo.stop();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 8;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: e2e_bench [--seconds N]\n");
            return 1;
        }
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
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> cargs;
        for (std::string& s : args) cargs.push_back(s.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        std::perror("e2e_bench: cannot start with-x");
        return 1;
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
    std::printf("%-12s %-14s %4s  %18s  %11s  %6s  %6s  %10s  %10s\n", "mode", "profile", "fps",
                "connect-to-first ms", "decoded fps", "drops", "lost", "p50 ms", "p95 ms");
    for (const Run& run : runs) {
        const Figures f = measure(run, seconds);
        if (!f.error.empty()) {
            std::printf("%-12s %-14s %4d  failed: %s\n", run.mode, run.section, run.fps,
                        f.error.c_str());
            continue;
        }
        std::printf("%-12s %-14s %4d  %18.0f  %11.1f  %6ld  %6ld  %10.1f  %10.1f\n", run.mode,
                    run.section, run.fps, f.connectToFirstMs, f.fps, f.framesDropped, f.packetsLost,
                    f.p50, f.p95);
        std::fflush(stdout);
    }
    std::printf(
        "goal: connect-to-first under 300 ms; p50 within one frame interval + 10 ms (43 ms at 30 "
        "fps, 27 ms at "
        "60 fps)\n");
    return 0;
}
