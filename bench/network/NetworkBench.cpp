// The stream over an impaired link: the command-line client mirroring a moving
// picture (1920x1080) to the software box in a network namespace of its own,
// joined to the benchmark's by a veth pair (BoxLink). Two tables, figures,
// never pass or fail:
// - rates: each profile (video 8 Mbit/s at 30 fps, performance 12 Mbit/s at
//   60 fps) over a link of 10, 5 and 2 Mbit/s (tc tbf on the sender's end),
//   slow from the call's start and slowed down mid-call;
// - conditions: clean, loss on arrival (nft in the box's input hook), a 3 s
//   blackout, each once with the box's feedback used (RTCP, retransmission,
//   rate control), once with it switched off (TAVO_MEDIAPUMP_FEEDBACK=off: the
//   stream as before) and once with periodic intra refresh instead of key
//   frames (video profile at 30 fps).
//
//   build/bin/network_bench [--seconds N] [--only rates|conditions] [--rows TEXT] [--tavo PATH] [--box PATH]
//   (namespaces, Xvfb, sound server of its own; --rows measures only the rows
//   whose name holds TEXT, as "video 2 M start" or "5 % loss"; --tavo and
//   --box the programs of another build, a build from before, to compare; with
//   TAVO_BENCH_REASONS=1 it also prints why the box asked for key frames in
//   each run, with TAVO_BENCH_RATES=1 the sender's rate decisions)
// With --attack, instead: what a hostile host on the same network makes the
// box send per byte it sends (AttackBench.h), for the build's box or another
// one (--box PATH: a build from before, to compare).
//
//   build/bin/network_bench --attack [--runs N] [--box PATH]
#include "AttackBench.h"
#include "BoxLink.h"
#include "E2eSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { Clean, Loss, Rate, Blackout };

struct Condition {
    const char* name;
    Kind kind;
    int lossPerMille = 0;
    int linkKbps = 0;
    bool midCall = false;  // Rate: the link slows down after a clean start
};

// How the sender streams: with the box's feedback used or switched off
// (TAVO_MEDIAPUMP_FEEDBACK=off, the stream as before), its mode, and settings
// for every profile.
struct Sender {
    const char* name;
    bool feedback;
    std::vector<std::string> settings;  // key=value in every profile
    bool lossOnly = false;              // measured under loss up to 5 % only
    const char* mode = "video";
};

struct Figures {
    double fps = -1, damagedShare = -1, p50 = -1, p95 = -1, backMs = -1, sentMbps = -1;
    long keyRequests = 0, repaired = 0, lost = 0;
    std::string reasons;  // of the box's key-frame requests since its start
    std::string rates;    // the sender's rate decisions, one a line
    std::string error;
};

// The programs measured: the build's unless told.
struct Programs {
    std::string tavo = e2e::tavoPath();
    std::string box;  // empty: the build's
};

double since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The shipped profiles with every picture at 1920x1080 and the sender's own
// settings (`key=value` lines) in every profile: a key the file has takes the
// new value, another one is added to each section.
std::string profiles(const std::vector<std::string>& settings) {
    std::ifstream in(TAVO_PROFILES);
    std::stringstream text;
    text << in.rdbuf();
    std::string ini = text.str();
    std::vector<std::string> all{"width=1920", "height=1080"};
    all.insert(all.end(), settings.begin(), settings.end());
    for (const std::string& line : all) {
        const std::string key = line.substr(0, line.find('='));
        const std::regex existing("(^|\n)" + key + "=[^\n]*");
        if (std::regex_search(ini, existing)) ini = std::regex_replace(ini, existing, "$1" + line);
        else ini = std::regex_replace(ini, std::regex("(^|\n)(\\[[^\\]\n]+\\]\n)"), "$1$2" + line + "\n");
    }
    return ini;
}

// The box's key-frame requests so far; with `reasons`, how many for each reason.
long keyFrameRequests(e2e::Box& box, std::map<std::string, int>* reasons = nullptr) {
    long n = 0;
    size_t from = 0;
    for (;;) {
        const std::string line = box.process().waitOut(
            [](const std::string& l) { return e2e::isEvent(l, "key_frame_request"); }, &from,
            std::chrono::milliseconds(0));
        if (line.empty()) break;
        ++n;
        if (reasons) ++(*reasons)[e2e::jsonField(line, "reason")];
    }
    return n;
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds))); }

Figures measure(const Condition& c, const Sender& sender, double seconds, const Programs& programs) {
    Figures f;
    BoxLink link;
    if (!link.error().empty()) {
        f.error = link.error();
        return f;
    }
    if (sender.feedback) unsetenv("TAVO_MEDIAPUMP_FEEDBACK");
    else setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    e2e::WorkDir dir(profiles(sender.settings));
    e2e::Box box({"--no-audio", "--bind", BoxLink::kBoxAddress, "--rtp-bind", BoxLink::kBoxAddress},
                 e2e::BoxScreen{false, "", link.boxNamespace(), programs.box});
    if (!box.ready()) {
        f.error = "the box did not start";
        return f;
    }
    const int videoPort = int(e2e::jsonNumber(box.readyLine(), "video_port"));
    const bool fromStart = c.kind == Kind::Rate && !c.midCall;
    if (!link.countSent(videoPort) || (fromStart && !link.limit(c.linkKbps))) {
        f.error = "cannot impair the link (nft or tc missing?)";
        return f;
    }
    e2e::Child tavo({programs.tavo, "mirror",
                     std::string(BoxLink::kBoxAddress) + ":" + std::to_string(box.signallingPort()), "--workdir",
                     dir.path(), "--mode", sender.mode, "--audio", "none"});
    if (!box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") > 0; })) {
        f.error = "no picture: " + tavo.errText();
        return f;
    }
    // From the start: measured from the first picture on. Else after a clean
    // stretch (5 s for a rate change, which must settle first; 2 s otherwise).
    if (!fromStart) sleepFor(c.kind == Kind::Rate ? 5 : 2);
    bool ok = true;
    if (c.kind == Kind::Loss) ok = link.loseOnArrival(videoPort, c.lossPerMille);
    if (c.kind == Kind::Rate && c.midCall) ok = link.limit(c.linkKbps);
    if (!ok) {
        f.error = "cannot impair the link (nft or tc missing?)";
        return f;
    }
    const std::string a = box.stats();
    const long requestsBefore = keyFrameRequests(box);
    const auto ta = Clock::now();
    int64_t sentAt5 = -1;
    auto sentAfter5s = [&] {
        sleepFor(5 - since(ta, Clock::now()) / 1000);
        sentAt5 = link.sentBytes();
    };
    if (c.kind == Kind::Blackout) {
        sleepFor((seconds - 3) / 2);
        link.loseOnArrival(videoPort, 1000);
        sleepFor(3);
        const double keys = e2e::jsonNumber(box.stats(), "key_frames");
        link.clear();
        const auto restored = Clock::now();
        if (box.statsUntil([&](const std::string& s) { return e2e::jsonNumber(s, "key_frames") > keys; }))
            f.backMs = since(restored, Clock::now());
        sleepFor(seconds - since(ta, Clock::now()) / 1000);
    } else {
        sentAfter5s();
        sleepFor(seconds - since(ta, Clock::now()) / 1000);
    }
    const std::string b = box.stats();
    const auto tb = Clock::now();
    const int64_t sentEnd = link.sentBytes();
    link.clear();
    const double window = since(ta, tb);
    f.fps = (e2e::jsonNumber(b, "frames") - e2e::jsonNumber(a, "frames")) / (window / 1000);
    f.damagedShare = (e2e::jsonNumber(b, "damaged_ms") - e2e::jsonNumber(a, "damaged_ms")) / window;
    std::map<std::string, int> reasons;
    f.keyRequests = keyFrameRequests(box, &reasons) - requestsBefore;
    for (const auto& [why, count] : reasons) f.reasons += why + " " + std::to_string(count) + "; ";
    f.repaired = std::lround(e2e::jsonNumber(b, "packets_repaired") - e2e::jsonNumber(a, "packets_repaired"));
    f.lost = std::lround(e2e::jsonNumber(b, "packets_lost") - e2e::jsonNumber(a, "packets_lost"));
    if (std::getenv("TAVO_BENCH_RATES")) {
        std::ifstream log(dir.file("tavo_cm.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find("bit rate ") != std::string::npos) f.rates += "    " + line + "\n";
    }
    f.p50 = e2e::jsonNumber(b, "latency_p50_ms");
    f.p95 = e2e::jsonNumber(b, "latency_p95_ms");
    if (sentAt5 >= 0 && sentEnd >= sentAt5 && window > 5000)
        f.sentMbps = double(sentEnd - sentAt5) * 8 / 1000 / (window - 5000);
    tavo.stop();
    return f;
}

std::string loadLine() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return "load " + one + " / " + five;
}

// What --rows asks for: every row, or those whose name holds the text.
std::string g_rows;
bool wanted(const std::string& row) { return g_rows.empty() || row.find(g_rows) != std::string::npos; }

void printDetails(const Figures& f) {
    if (std::getenv("TAVO_BENCH_REASONS")) std::printf("    key-frame requests: %s\n", f.reasons.c_str());
    if (!f.rates.empty()) std::printf("%s", f.rates.c_str());
}

void rateTable(double seconds, const Programs& programs) {
    const Sender profilesMeasured[] = {{"video", true, {}, false, "video"},
                                       {"performance", true, {}, false, "performance"}};
    const int links[] = {10000, 5000, 2000};
    std::printf("\nrates: the link slow from the call's start, or slowed down after a clean start (mid); "
                "sent = offered to the link from 5 s on\n");
    std::printf("%-12s %7s %-6s %9s %10s %8s %9s %7s %8s %8s\n", "profile", "link", "when", "sent Mb/s",
                "pictures/s", "damaged", "key reqs", "lost", "p50 ms", "p95 ms");
    for (const Sender& s : profilesMeasured)
        for (int kbps : links)
            for (bool mid : {false, true}) {
                const Condition c{"rate", Kind::Rate, 0, kbps, mid};
                char row[64];
                std::snprintf(row, sizeof row, "%s %d M %s", s.name, kbps / 1000, mid ? "mid" : "start");
                if (!wanted(row)) continue;
                const Figures f = measure(c, s, seconds, programs);
                if (!f.error.empty()) {
                    std::printf("%-12s %5d k %-6s failed: %s\n", s.name, kbps, mid ? "mid" : "start", f.error.c_str());
                    continue;
                }
                std::printf("%-12s %5.0f M %-6s %9.2f %10.1f %7.1f%% %9ld %7ld %8.1f %8.1f   (%s)\n", s.name,
                            kbps / 1000.0, mid ? "mid" : "start", f.sentMbps, f.fps, 100 * f.damagedShare,
                            f.keyRequests, f.lost, f.p50, f.p95, loadLine().c_str());
                printDetails(f);
                std::fflush(stdout);
            }
    std::printf("aims: >= 95 %% of the profile's frame rate, damaged < 5 %%, p95 < 150 ms, sent >= 90 %% of the "
                "link\n");
}

void conditionTable(double seconds, const Programs& programs) {
    const Condition conditions[] = {{"clean", Kind::Clean},       {"1 % loss", Kind::Loss, 10},
                                    {"5 % loss", Kind::Loss, 50}, {"20 % loss", Kind::Loss, 200},
                                    {"3 s blackout", Kind::Blackout}};
    // "plain": the stream as before; "intra": periodic intra refresh for a box
    // without feedback; "intra+fb": the same with the box's feedback
    // (retransmission; a loss it could not repair starts a sweep). All at
    // 30 fps (video profile).
    const Sender senders[] = {{"plain", false, {"framerate=30"}},
                              {"feedback", true, {"framerate=30"}},
                              {"intra", false, {"framerate=30", "intrarefresh=1"}, true},
                              {"intra+fb", true, {"framerate=30", "intrarefresh=1"}, true}};
    std::printf("\nconditions: loss dropped on arrival at the box, video profile at 30 fps\n");
    std::printf("%-13s %-8s %10s %8s %9s %9s %7s %8s %8s %9s\n", "condition", "sender", "pictures/s", "damaged",
                "key reqs", "repaired", "lost", "p50 ms", "p95 ms", "back ms");
    for (const Condition& c : conditions) {
        for (const Sender& sender : senders) {
            if (sender.lossOnly && !(c.kind == Kind::Loss && c.lossPerMille <= 50)) continue;
            if (!wanted(std::string(c.name) + " " + sender.name)) continue;
            const Figures f = measure(c, sender, seconds, programs);
            if (!f.error.empty()) {
                std::printf("%-13s %-8s failed: %s\n", c.name, sender.name, f.error.c_str());
                continue;
            }
            std::printf("%-13s %-8s %10.1f %7.1f%% %9ld %9ld %7ld %8.1f %8.1f %9.0f   (%s)\n", c.name, sender.name,
                        f.fps, 100 * f.damagedShare, f.keyRequests, f.repaired, f.lost, f.p50, f.p95, f.backMs,
                        loadLine().c_str());
            printDetails(f);
            std::fflush(stdout);
        }
    }
    std::printf("aims (sender \"feedback\"): damaged < 1 %% at 1 %% loss, < 5 %% at 5 %%\n");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    std::string only;
    bool attack = false;
    bench::AttackOptions attackOptions;
    Programs programs;
    attackOptions.toolsDir = TAVO_TOOLS_DIR;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
            g_rows = argv[++i];
        } else if (std::strcmp(argv[i], "--attack") == 0) {
            attack = true;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            attackOptions.runs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--box") == 0 && i + 1 < argc) {
            attackOptions.box = programs.box = argv[++i];
        } else if (std::strcmp(argv[i], "--tavo") == 0 && i + 1 < argc) {
            programs.tavo = argv[++i];
        } else {
            std::fprintf(stderr, "usage: network_bench [--seconds N] [--only rates|conditions] [--rows TEXT] "
                                 "[--tavo PATH] [--box PATH] | --attack [--runs N] [--box PATH]\n");
            return 1;
        }
    }
    if (attackOptions.runs < 1 || attackOptions.runs > 20) {
        std::fprintf(stderr, "network_bench: --runs takes 1 to 20\n");
        return 1;
    }
    if (!(seconds >= 10 && seconds <= 600)) {
        std::fprintf(stderr, "network_bench: --seconds takes 10 to 600\n");
        return 1;
    }
    if (!only.empty() && only != "rates" && only != "conditions") {
        std::fprintf(stderr, "network_bench: --only takes rates or conditions\n");
        return 1;
    }
    // A network namespace (the box's is made inside it), an X screen, a sound
    // server and a session bus of its own.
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
                        "!", "video/x-raw,width=1920,height=1080,framerate=60/1", "!", "videoconvert", "!",
                        "ximagesink", "sync=false"});
    std::printf("network_bench: tavo -> tavo-box across a veth pair between two namespaces, 1920x1080 moving "
                "picture, %.0f s per run, %ld cores, %s at the start\n",
                seconds, sysconf(_SC_NPROCESSORS_ONLN), loadLine().c_str());
    if (!programs.box.empty() || programs.tavo != e2e::tavoPath())
        std::printf("programs: %s, %s\n", programs.tavo.c_str(), programs.box.empty() ? e2e::boxPath().c_str()
                                                                                        : programs.box.c_str());
    if (only.empty() || only == "rates") rateTable(seconds, programs);
    if (only.empty() || only == "conditions") conditionTable(seconds, programs);
    return 0;
}
