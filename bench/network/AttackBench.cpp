#include "AttackBench.h"

#include "E2eSupport.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr const char* kIntruder = "10.231.7.1";  // in-netns gives tavo0 this address

// One run of a case: bytes the intruder sent, bytes that came back to it, bytes
// the box wrote to its log meanwhile.
struct Run {
    double sent = 0, back = 0, logged = 0;
    bool ok = false;
};

struct Case {
    const char* name;
    bool call;  // someone's call is up
    std::vector<std::string> intruder;  // udp-intruder's arguments after --from and --to
    bool toRtcp;                        // to the RTCP port, else to the video port
};

std::string median(std::vector<double> v, double* spreadOut) {
    std::sort(v.begin(), v.end());
    *spreadOut = v.empty() ? 0 : v.back() - v.front();
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v.empty() ? -1.0 : v[v.size() / 2]);
    return text;
}

Run runCase(const Case& c, const AttackOptions& o, e2e::WorkDir& dir) {
    Run r;
    e2e::BoxScreen screen;
    screen.program = o.box;
    e2e::Box box({"--no-audio"}, screen);
    if (!box.ready()) return r;
    std::unique_ptr<e2e::Child> tavo;
    if (c.call) {
        tavo = std::make_unique<e2e::Child>(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none"}));
        if (!box.statsUntil([](const std::string& s) { return e2e::jsonNumber(s, "frames") >= 10; })) return r;
    }
    const int port = int(e2e::jsonNumber(box.readyLine(), "video_port")) + (c.toRtcp ? 1 : 0);
    const size_t logBefore = box.process().errText().size();
    std::vector<std::string> argv{o.toolsDir + "/udp-intruder", "--from", kIntruder, "--to",
                                  "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), c.intruder.begin(), c.intruder.end());
    e2e::Child tool(argv);
    const std::string line = tool.waitOut([](const std::string& l) { return l.rfind("{", 0) == 0; });
    if (tool.wait() != 0 || line.empty()) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the box's last lines
    r.sent = e2e::jsonNumber(line, "sent_bytes");
    r.back = e2e::jsonNumber(line, "received_bytes");
    r.logged = double(box.process().errText().size() - logBefore);
    r.ok = r.sent > 0;
    if (tavo) tavo->stop();
    return r;
}

}  // namespace

int runAttackSection(const AttackOptions& o) {
    const std::vector<uint32_t> bars{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    std::string error;
    if (!e2e::paintRootBars(bars, &error)) {
        std::printf("attack: %s\n", error.c_str());
        return 1;
    }
    e2e::WorkDir dir(640, 360, 30);
    const Case cases[] = {
        {"RTCP flood, call", true, {"--kind", "rtcp-rr", "--rate", "500", "--count", "5000", "--listen", "1"}, true},
        {"RTCP to idle box", false, {"--kind", "rtcp-rr", "--count", "1", "--listen", "10"}, true},
        {"junk, new ports", true,
         {"--kind", "random", "--bytes", "8", "--rate", "1000", "--count", "5000", "--new-port", "--listen", "1"},
         true},
        {"RTP stream, call", true, {"--kind", "rtp", "--rate", "500", "--count", "2500", "--listen", "1"}, false},
    };
    std::printf("attack (the box's part): %d runs a case, median (spread); bytes the box sends back to the intruder "
                "and writes to its log per intruder byte\n",
                o.runs);
    std::printf("%-18s %12s %18s %18s\n", "case", "intruder B", "back per byte", "log per byte");
    int done = 0;
    for (const Case& c : cases) {
        std::vector<double> back, logged, sent;
        for (int i = 0; i < o.runs; ++i) {
            const Run r = runCase(c, o, dir);
            if (!r.ok) continue;
            sent.push_back(r.sent);
            back.push_back(r.back / r.sent);
            logged.push_back(r.logged / r.sent);
        }
        if (sent.empty()) {
            std::printf("%-18s failed\n", c.name);
            continue;
        }
        ++done;
        double s1 = 0, s2 = 0, s3 = 0;
        const std::string bytes = median(sent, &s1);
        const std::string b = median(back, &s2);
        const std::string l = median(logged, &s3);
        std::printf("%-18s %12.0f %10s (%.3f) %10s (%.3f)\n", c.name, std::stod(bytes), b.c_str(), s2, l.c_str(), s3);
        std::fflush(stdout);
    }
    std::printf("aim: <= 1 everywhere\n");
    return done ? 0 : 1;
}

}  // namespace bench
