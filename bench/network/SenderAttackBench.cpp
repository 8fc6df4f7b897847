// What a third party's RTCP makes the sender send: the media library streaming
// a 640x360 screen to a box played by the benchmark on 127.0.0.1 (its RTCP port
// the video port + 1, a receiver report a second), the attacker on 127.0.0.2 or
// sending with the box's own address. For each attack: the bytes the sender
// sends beyond its stream (RTP, RTX and RTCP compared with the same time just
// before, without the attack) per byte the attacker sends. Figures, never pass
// or fail: the median of the runs, their spread, and the machine's load.
//
//   tests/tools/with-x --size 640x360 build/bin/sender_attack_bench [--seconds N] [--runs R]
#include "CaptureTime.h"
#include "MediaPumpIntf.h"
#include "PumpResult.h"
#include "PumpTestKit.h"
#include "RtcpFeedback.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace pumptest;
using namespace mediapump;

namespace {

enum class From { Intruder, BoxAddress };

struct Attack {
    const char* name;
    From from;
    int perSecond;
    // The packet, given the stream's SSRC and its newest sequence number.
    std::vector<uint8_t> (*packet)(uint32_t ssrc, uint16_t newest);
};

// Ten NACKs a second of 300 entries naming a recent packet and the 16 after it
// (12 kB/s), or a hundred PLI a second.
const Attack kAttacks[] = {
    {"NACK flood from another host", From::Intruder, 10,
     [](uint32_t ssrc, uint16_t newest) { return nack(ssrc, uint16_t(newest - 20), 300); }},
    {"NACK flood with the box's address", From::BoxAddress, 10,
     [](uint32_t ssrc, uint16_t newest) { return nack(ssrc, uint16_t(newest - 20), 300); }},
    {"PLI flood from another host", From::Intruder, 100, [](uint32_t ssrc, uint16_t) { return pli(ssrc); }},
    {"PLI flood with the box's address", From::BoxAddress, 100, [](uint32_t ssrc, uint16_t) { return pli(ssrc); }},
};

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

// What reached the receiver (RTP and RTX) in [fromNs, toNs) of wall-clock time.
uint64_t streamBytes(const Receiver& rx, uint64_t fromNs, uint64_t toNs) {
    uint64_t sum = 0;
    for (const Packet& p : rx.packets())
        if (p.arrivalUnixNs >= fromNs && p.arrivalUnixNs < toNs) sum += p.bytes;
    return sum;
}

// One run: the stream alone for `seconds`, then as long with the attack. The
// extra bytes the sender sent per attacker byte; -1 when the run failed.
double run(const Attack& a, int seconds) {
    std::unique_ptr<Receiver> rx;
    gstkit::GObjectRef<GSocket> box;
    for (int attempt = 0; attempt < 20 && !box; ++attempt) {
        rx = std::make_unique<Receiver>(Receiver::Video);
        box = bindUdp("127.0.0.1", static_cast<uint16_t>(rx->port() + 1));
    }
    gstkit::GObjectRef<GSocket> intruder = bindUdp("127.0.0.2", 0);
    if (!box || !intruder) return -1;
    std::unique_ptr<MediaPumpIntf> pump(createMediaPump());
    MirrorParams p = profile(640, 360);
    if (pump->init() != MP_OK || pump->setAudioDevice(-4) != MP_OK || pump->setParams(&p) != MP_OK ||
        pump->setDestination("127.0.0.1", rx->port(), 0) != MP_OK || pump->start() != MP_OK)
        return -1;
    gstkit::GObjectRef<GSocketAddress> pumpRtcp;
    const bool ready = rx->waitUntil([&] {
        if (rx->accessUnitCount() < 10) return false;
        uint8_t buf[2048];
        GSocketAddress* from = nullptr;
        if (g_socket_receive_from(box.get(), &from, reinterpret_cast<gchar*>(buf), sizeof buf, nullptr, nullptr) <= 0)
            return false;
        pumpRtcp.reset(from);
        return true;
    });
    if (!ready) return -1;
    const uint32_t ssrc = rx->packets().front().ssrc;

    uint64_t rtcpBefore = 0, rtcpDuring = 0;
    const uint64_t t0 = gstkit::wallClockNs();
    for (int s = 0; s < seconds; ++s) {
        sendTo(box.get(), pumpRtcp.get(), receiverReport(ssrc, 0));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        pending(box.get(), &rtcpBefore);
    }
    const uint64_t t1 = gstkit::wallClockNs();
    uint64_t attackerBytes = 0;
    GSocket* attacker = a.from == From::Intruder ? intruder.get() : box.get();
    const auto every = std::chrono::microseconds(1000000 / a.perSecond);
    for (int s = 0; s < seconds; ++s) {
        sendTo(box.get(), pumpRtcp.get(), receiverReport(ssrc, 0));
        for (int i = 0; i < a.perSecond; ++i) {
            const std::vector<uint8_t> packet = a.packet(ssrc, rx->packets().back().seq);
            if (sendTo(attacker, pumpRtcp.get(), packet)) attackerBytes += packet.size();
            std::this_thread::sleep_for(every);
        }
        pending(box.get(), &rtcpDuring);
        pending(intruder.get(), &rtcpDuring);
    }
    const uint64_t t2 = gstkit::wallClockNs();
    pump->stop();
    const double before = double(streamBytes(*rx, t0, t1) + rtcpBefore) / double(t1 - t0);
    const double during = double(streamBytes(*rx, t1, t2) + rtcpDuring) / double(t2 - t1);
    const double extra = std::max(0.0, (during - before) * double(t2 - t1));
    return attackerBytes ? extra / double(attackerBytes) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    paintScreen({{0, 0, 640, 360, 0x3060C0}, {100, 100, 200, 100, 0xF0F0F0}});
    std::printf("attack: bytes the sender sends beyond its stream per byte the attacker sends\n");
    std::printf("  (%d s alone, %d s attacked, %d runs; load %.2f at the start)\n", seconds, seconds, runs,
                loadAverage());
    std::printf("  %-36s %10s %24s\n", "attack", "median", "spread (min..max)");
    for (const Attack& a : kAttacks) {
        std::vector<double> ratios;
        for (int r = 0; r < runs; ++r) {
            const double ratio = run(a, seconds);
            if (ratio >= 0) ratios.push_back(ratio);
        }
        if (ratios.empty()) {
            std::printf("  %-36s %10s\n", a.name, "failed");
            continue;
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %-36s %9.2fx %12.2fx..%.2fx\n", a.name, ratios[ratios.size() / 2], ratios.front(),
                    ratios.back());
    }
    std::printf("  load %.2f at the end\n", loadAverage());
    return 0;
}
