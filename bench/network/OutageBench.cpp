// Outages and how the mirroring comes back: the command-line client mirroring
// a moving picture (1280x720, 30 fps) to the software box inside a network
// namespace of the benchmark's own; the link (the namespace's loopback) goes
// down for 3, 7, 10 (and with --long 60) seconds, or the box is killed and
// started again on its port. For each outage: the time from the link's return
// (or the new box's start) to the first new picture the box decodes, and the
// user actions it took (0 when the sender came back by itself; 1 when it gave
// up and a new start was needed). Median of --runs runs (at least 3) with the
// spread and the machine's load. Figures, never pass or fail.
//
//   build/bin/outage_bench [--runs N] [--long]   (namespace, Xvfb of its own)
#include "E2eSupport.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

double loadAverage() {
    double one = -1;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

struct Outage {
    const char* name;
    int downSeconds;  // 0: the box is killed and started again
};

struct Run {
    double backMs = -1;  // link back to the first new decoded picture
    int actions = 0;
    std::string error;
};

Run measure(const Outage& outage) {
    Run run;
    e2e::WorkDir dir(1280, 720, 30);
    std::ofstream(dir.file("TavoClient.ini"), std::ios::app) << "[Resume]\nseconds=90\n";
    auto box = std::make_unique<e2e::Box>(std::vector<std::string>{"--no-audio"});
    if (!box->ready()) return {-1, 0, "the box did not start"};
    const int port = box->signallingPort();
    e2e::Child tavo(e2e::mirrorArgs(dir, port, {"--audio", "none"}));
    if (!box->statsUntil([](const std::string& s) {
            return e2e::jsonNumber(s, "frames") >= 30 && e2e::jsonNumber(s, "rtcp_sent") > 0;
        }))
        return {-1, 0, "no pictures before the outage"};
    Clock::time_point back;
    double framesBefore = 0;
    if (outage.downSeconds > 0) {
        if (sh("ip link set lo down") != 0) return {-1, 0, "cannot set the link down"};
        std::this_thread::sleep_for(std::chrono::seconds(outage.downSeconds));
        framesBefore = e2e::jsonNumber(box->stats(), "frames");
        sh("ip link set lo up");
        back = Clock::now();
    } else {
        ::kill(box->process().pid(), SIGKILL);
        box->process().wait();
        box = std::make_unique<e2e::Box>(std::vector<std::string>{"--no-audio", "--port", std::to_string(port)});
        if (!box->ready()) return {-1, 0, "the box did not start again"};
        back = Clock::now();
    }
    // Polled every 50 ms by statsUntil: the figure's resolution.
    const bool pictures = box->statsUntil(
        [&](const std::string& s) { return e2e::jsonNumber(s, "frames") > framesBefore; });
    if (!pictures || !tavo.running()) {
        run.actions = 1;  // the sender gave up: a new start by hand
        run.error = tavo.running() ? "no new picture" : "the sender ended";
        return run;
    }
    run.backMs = std::chrono::duration<double, std::milli>(Clock::now() - back).count();
    tavo.stop();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    bool longOutage = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--long") == 0) {
            longOutage = true;
        } else {
            std::fprintf(stderr, "usage: outage_bench [--runs N] [--long]\n");
            return 1;
        }
    }
    if (runs < 3 || runs > 50) {
        std::fprintf(stderr, "outage_bench: --runs takes 3 to 50\n");
        return 1;
    }
    if (!std::getenv("TAVO_BENCH_INNER")) {
        setenv("TAVO_BENCH_INNER", "1", 1);
        std::vector<std::string> args{TAVO_IN_NETNS, TAVO_WITH_X, "--size", "1280x720"};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> cargs;
        for (std::string& s : args) cargs.push_back(s.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        std::perror("outage_bench: cannot start in-netns");
        return 1;
    }
    if (std::getenv("TAVO_NETNS") == nullptr || std::strcmp(std::getenv("TAVO_NETNS"), "fresh") != 0) {
        std::fprintf(stderr, "outage_bench: not in a network namespace of its own, refusing to change the link\n");
        return 1;
    }
    e2e::Child picture({GST_LAUNCH_PATH, "-q", "videotestsrc", "pattern=smpte", "horizontal-speed=8", "is-live=true",
                        "!", "video/x-raw,width=1280,height=720,framerate=30/1", "!", "videoconvert", "!",
                        "ximagesink", "sync=false"});
    std::vector<Outage> outages{{"link down 3 s", 3}, {"link down 7 s", 7}, {"link down 10 s", 10}};
    if (longOutage) outages.push_back({"link down 60 s", 60});
    outages.push_back({"box restarted", 0});

    std::printf("load average before: %.2f\n", loadAverage());
    std::printf("%-16s %28s %10s %s\n", "outage", "to a new picture, ms (spread)", "actions", "runs");
    for (const Outage& o : outages) {
        std::vector<double> ms;
        int actions = 0;
        std::string errors;
        for (int i = 0; i < runs; ++i) {
            const Run r = measure(o);
            actions += r.actions;
            if (r.backMs >= 0) ms.push_back(r.backMs);
            if (!r.error.empty()) errors += " [" + r.error + "]";
        }
        std::sort(ms.begin(), ms.end());
        char figure[64] = "-";
        if (!ms.empty())
            std::snprintf(figure, sizeof figure, "%.0f (%.0f..%.0f)", ms[ms.size() / 2], ms.front(), ms.back());
        std::printf("%-16s %28s %10d %zu of %d%s\n", o.name, figure, actions, ms.size(), runs, errors.c_str());
        std::fflush(stdout);
    }
    std::printf("load average after: %.2f\n", loadAverage());
    return 0;
}
