// The stream over an impaired link: the command-line client mirroring a moving
// picture (1920x1080, video profile, 30 fps) to the software box, inside a
// network namespace of the benchmark's own, under each condition — clean, loss
// by nft rules, a 5 Mbit/s link (tbf), a 3 s blackout — once with the box's
// feedback used (RTCP, retransmission, rate control) and once with it switched
// off (TAVO_MEDIAPUMP_FEEDBACK=off: the stream as before). Prints one table;
// figures, never pass or fail. With --attack, instead, what a hostile host on
// the same network makes the box send per byte it sends (AttackBench.h), for
// the build's box or another one (--box PATH: a build from before, to compare).
//
//   build/bin/network_bench [--seconds N]   (namespace, Xvfb, sound server of its own)
//   build/bin/network_bench --attack [--runs N] [--box PATH]
#include "AttackBench.h"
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

enum class Kind { Clean, Loss, Rate, Blackout };

struct Condition {
    const char* name;
    Kind kind;
    int lossPerMille = 0;
};

// How the sender streams: with the box's feedback used or switched off
// (TAVO_MEDIAPUMP_FEEDBACK=off, the stream as before), and profile settings.
struct Sender {
    const char* name;
    bool feedback;
    std::vector<std::string> settings;  // key=value in every profile
    bool lossOnly = false;              // measured under loss up to 5 % only
};

struct Figures {
    double fps = -1, damagedShare = -1, p50 = -1, p95 = -1, backMs = -1;
    long keyRequests = 0, repaired = 0, lost = 0;
    std::string error;
};

double since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int sh(const std::string& command) {
    int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The shipped profiles with every picture at 1920x1080, 30 fps, and the
// sender's own settings (`key=value` lines) in every profile: a key the file has
// takes the new value, another one is added to each section.
std::string profiles(const std::vector<std::string>& settings) {
    std::ifstream in(TAVO_PROFILES);
    std::stringstream text;
    text << in.rdbuf();
    std::string ini = text.str();
    std::vector<std::string> all{"framerate=30", "width=1920", "height=1080"};
    all.insert(all.end(), settings.begin(), settings.end());
    for (const std::string& line : all) {
        const std::string key = line.substr(0, line.find('='));
        const std::regex existing("(^|\n)" + key + "=[^\n]*");
        if (std::regex_search(ini, existing)) ini = std::regex_replace(ini, existing, "$1" + line);
        else ini = std::regex_replace(ini, std::regex("(^|\n)(\\[[^\\]\n]+\\]\n)"), "$1$2" + line + "\n");
    }
    return ini;
}

// Drops UDP packets to the box's video port: `perMille` of them, or all.
bool dropVideo(int port, int perMille) {
    sh("nft delete table ip impair");
    std::string rule = "nft add rule ip impair out udp dport " + std::to_string(port);
    if (perMille < 1000) rule += " numgen random mod 1000 lt " + std::to_string(perMille);
    return sh("nft add table ip impair") == 0 &&
           sh("nft 'add chain ip impair out { type filter hook output priority 0 ; }'") == 0 && sh(rule + " drop") == 0;
}

void clearImpairments() {
    sh("nft delete table ip impair");
    sh("tc qdisc del dev lo root");
}

long keyFrameRequests(e2e::Box& box) {
    long n = 0;
    size_t from = 0;
    while (!box.process()
                .waitOut([](const std::string& l) { return e2e::isEvent(l, "key_frame_request"); }, &from,
                         std::chrono::milliseconds(0))
                .empty())
        ++n;
    return n;
}

Figures measure(const Condition& c, const Sender& sender, double seconds) {
    Figures f;
    clearImpairments();
    if (sender.feedback) unsetenv("TAVO_MEDIAPUMP_FEEDBACK");
    else setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    e2e::WorkDir dir(profiles(sender.settings));
    e2e::Box box({"--no-audio"});
    if (!box.ready()) {
        f.error = "the box did not start";
        return f;
    }
    const int videoPort = int(e2e::jsonNumber(box.readyLine(), "video_port"));
    e2e::Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--mode", "video", "--audio", "none"}));
    if (!box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") > 0; })) {
        f.error = "no picture: " + tavo.errText();
        return f;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settle
    bool ok = true;
    if (c.kind == Kind::Loss) ok = dropVideo(videoPort, c.lossPerMille);
    if (c.kind == Kind::Rate) ok = sh("tc qdisc add dev lo root tbf rate 5mbit burst 32kb latency 100ms") == 0;
    if (!ok) {
        f.error = "cannot impair the link (nft or tc missing?)";
        return f;
    }
    const std::string a = box.stats();
    const long requestsBefore = keyFrameRequests(box);
    const auto ta = Clock::now();
    if (c.kind == Kind::Blackout) {
        const double before = std::max(0.0, (seconds - 3) / 2);
        std::this_thread::sleep_for(std::chrono::duration<double>(before));
        dropVideo(videoPort, 1000);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double keys = e2e::jsonNumber(box.stats(), "key_frames");
        clearImpairments();
        const auto restored = Clock::now();
        if (box.statsUntil([&](const std::string& s) { return e2e::jsonNumber(s, "key_frames") > keys; }))
            f.backMs = since(restored, Clock::now());
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds - since(ta, Clock::now()) / 1000)));
    } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    const std::string b = box.stats();
    const auto tb = Clock::now();
    clearImpairments();
    const double window = since(ta, tb);
    f.fps = (e2e::jsonNumber(b, "frames") - e2e::jsonNumber(a, "frames")) / (window / 1000);
    f.damagedShare = (e2e::jsonNumber(b, "damaged_ms") - e2e::jsonNumber(a, "damaged_ms")) / window;
    f.keyRequests = keyFrameRequests(box) - requestsBefore;
    f.repaired = std::lround(e2e::jsonNumber(b, "packets_repaired") - e2e::jsonNumber(a, "packets_repaired"));
    f.lost = std::lround(e2e::jsonNumber(b, "packets_lost") - e2e::jsonNumber(a, "packets_lost"));
    f.p50 = e2e::jsonNumber(b, "latency_p50_ms");
    f.p95 = e2e::jsonNumber(b, "latency_p95_ms");
    tavo.stop();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    bool attack = false;
    bench::AttackOptions attackOptions;
    attackOptions.toolsDir = TAVO_TOOLS_DIR;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--attack") == 0) {
            attack = true;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            attackOptions.runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--box") == 0 && i + 1 < argc) {
            attackOptions.box = argv[++i];
        } else {
            std::fprintf(stderr, "usage: network_bench [--seconds N] | --attack [--runs N] [--box PATH]\n");
            return 1;
        }
    }
    if (attackOptions.runs < 1 || attackOptions.runs > 20) {
        std::fprintf(stderr, "network_bench: --runs takes 1 to 20\n");
        return 1;
    }
    if (!(seconds >= 5 && seconds <= 600)) {
        std::fprintf(stderr, "network_bench: --seconds takes 5 to 600\n");
        return 1;
    }
    // A network namespace (the impairments change its loopback only), an X
    // screen, a sound server and a session bus of its own.
    if (!std::getenv("TAVO_BENCH_INNER")) {
        setenv("TAVO_BENCH_INNER", "1", 1);
        std::vector<std::string> args{TAVO_IN_NETNS,   TAVO_WITH_X,        "--size", "1920x1080",
                                      TAVO_WITH_PULSE, "dbus-run-session", "--"};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> cargs;
        for (std::string& s : args) cargs.push_back(s.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        std::perror("network_bench: cannot start in-netns");
        return 1;
    }
    if (std::getenv("TAVO_NETNS") == nullptr || std::strcmp(std::getenv("TAVO_NETNS"), "fresh") != 0) {
        std::fprintf(stderr, "network_bench: not in a network namespace of its own, refusing to change the link\n");
        return 1;
    }

    if (attack) return bench::runAttackSection(attackOptions);

    e2e::Child picture({GST_LAUNCH_PATH, "-q", "videotestsrc", "pattern=smpte", "horizontal-speed=8", "is-live=true",
                        "!", "video/x-raw,width=1920,height=1080,framerate=30/1", "!", "videoconvert", "!",
                        "ximagesink", "sync=false"});

    const Condition conditions[] = {{"clean", Kind::Clean},       {"1 % loss", Kind::Loss, 10},
                                    {"5 % loss", Kind::Loss, 50}, {"20 % loss", Kind::Loss, 200},
                                    {"5 Mbit/s", Kind::Rate},     {"3 s blackout", Kind::Blackout}};
    // Each condition with each sender, in this order ("plain": the stream as before;
    // "intra": periodic intra refresh for a box without feedback).
    const Sender senders[] = {
        {"plain", false, {}}, {"feedback", true, {}}, {"intra", false, {"intrarefresh=1"}, true}};
    std::printf("network_bench: tavo -> tavo-box on 127.0.0.1 in a namespace, 1920x1080 video profile 30 fps, "
                "%.0f s per run, %ld cores\n",
                seconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-13s %-8s %9s %9s %9s %9s %7s %8s %8s %9s\n", "condition", "sender", "pictures/s", "damaged",
                "key reqs", "repaired", "lost", "p50 ms", "p95 ms", "back ms");
    for (const Condition& c : conditions) {
        for (const Sender& sender : senders) {
            if (sender.lossOnly && !(c.kind == Kind::Loss && c.lossPerMille <= 50)) continue;
            const Figures f = measure(c, sender, seconds);
            if (!f.error.empty()) {
                std::printf("%-13s %-8s failed: %s\n", c.name, sender.name, f.error.c_str());
                continue;
            }
            std::printf("%-13s %-8s %9.1f %8.0f%% %9ld %9ld %7ld %8.1f %8.1f %9.0f\n", c.name, sender.name,
                        f.fps, 100 * f.damagedShare, f.keyRequests, f.repaired, f.lost, f.p50, f.p95, f.backMs);
            std::fflush(stdout);
        }
    }
    std::printf("goals (sender \"feedback\"): damaged < 10 %% at 1 %% loss, < 30 %% at 5 %%; 5 Mbit/s: >= 25 pictures/s, "
                "p50 < 100 ms\n");
    return 0;
}
