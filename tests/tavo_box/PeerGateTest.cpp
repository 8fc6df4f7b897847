// The box's peer gate alone: packets from addresses, SSRCs and times in,
// believed or dropped out, and where the box's reports go.
#include "PeerGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using box::PeerGate;

namespace {

constexpr const char* kPeer = "10.0.0.5";
constexpr const char* kStranger = "10.0.0.66";

struct Packet {
    char what;  // o: a call from `host`, x: no call, r: RTP media, t: RTX, c: RTCP, s: RTCP sender report
    int64_t ms;
    const char* host = kPeer;
    uint16_t port = 40000;
    uint32_t ssrc = 0xAA;
    bool accepted = true;
    const char* target = "";  // where the reports go after it
};

struct GateCase {
    const char* name;
    std::vector<Packet> packets;
    uint64_t foreign;
};

class PeerGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(PeerGateTest, BelievesOnlyTheCallsPeerAndItsStream) {
    PeerGate gate;
    for (const Packet& p : GetParam().packets) {
        const int64_t now = 1000000 + p.ms * 1000;
        SCOPED_TRACE(std::string(1, p.what) + " at " + std::to_string(p.ms) + " ms from " + p.host);
        bool accepted = true;
        switch (p.what) {
        case 'o': gate.open(p.host); break;
        case 'x': gate.close(); break;
        case 'r': accepted = gate.acceptRtp(p.host, p.port, p.ssrc, PeerGate::Kind::Media, now); break;
        case 't': accepted = gate.acceptRtp(p.host, p.port, p.ssrc, PeerGate::Kind::Retransmission, now); break;
        case 'c':
        case 's': {
            std::string changed;
            accepted = gate.acceptRtcp(p.host, p.port, p.what == 's', now, &changed);
            if (!changed.empty()) {
                EXPECT_EQ(changed, gate.reportTarget()) << "a change is told";
            }
            break;
        }
        default: FAIL() << "no such packet " << p.what;
        }
        EXPECT_EQ(accepted, p.accepted);
        EXPECT_EQ(gate.reportTarget(), p.target);
    }
    EXPECT_EQ(gate.foreignPackets(), GetParam().foreign);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, PeerGateTest,
    ::testing::Values(
        // With no call nothing is believed, from anyone.
        GateCase{"no_call",
                 {{'r', 0, kPeer, 40000, 0xAA, false}, {'s', 1, kPeer, 40001, 0xAA, false},
                  {'c', 2, kStranger, 9, 0xAA, false}},
                 3},
        // The first SSRC of each kind from the peer is the call's; another
        // SSRC from it, or anything from another address, is not.
        GateCase{"locks_on_the_first_stream",
                 {{'o', 0},
                  {'r', 1},
                  {'t', 2, kPeer, 40000, 0xBB},
                  {'r', 3, kPeer, 40000, 0xCC, false},
                  {'t', 4, kPeer, 40000, 0xCC, false},
                  {'r', 5, kStranger, 40000, 0xAA, false},
                  {'r', 6},
                  {'t', 7, kPeer, 40000, 0xBB}},
                 3},
        // The port does not matter (the sender's media may restart), the address does.
        GateCase{"any_port_of_the_peer", {{'o', 0}, {'r', 1, kPeer, 40000}, {'r', 2, kPeer, 41234}}, 0},
        // The reports go to the port the first sender report came from; a
        // receiver report names nothing, and no one moves the target after.
        GateCase{"report_target",
                 {{'o', 0},
                  {'c', 1, kPeer, 40001},
                  {'s', 2, kPeer, 40001, 0xAA, true, "10.0.0.5:40001"},
                  {'s', 3, kPeer, 40777, 0xAA, true, "10.0.0.5:40001"},
                  {'s', 4, kStranger, 40001, 0xAA, false, "10.0.0.5:40001"},
                  {'c', 5, kStranger, 50000, 0xAA, false, "10.0.0.5:40001"}},
                 2},
        // A locked stream silent for over a second gives way to the peer's next one.
        GateCase{"relocks_after_silence",
                 {{'o', 0}, {'r', 1}, {'r', 900, kPeer, 40000, 0xDD, false}, {'r', 1000}, {'r', 2001, kPeer, 40000,
                  0xDD, true}, {'r', 2002, kPeer, 40000, 0xAA, false}},
                 2},
        // A new call learns its stream and its target afresh; the call's end
        // forgets both.
        GateCase{"new_call",
                 {{'o', 0},
                  {'r', 1},
                  {'s', 2, kPeer, 40001, 0xAA, true, "10.0.0.5:40001"},
                  {'o', 3},
                  {'r', 4, kPeer, 40000, 0xEE},
                  {'s', 5, kPeer, 42001, 0xEE, true, "10.0.0.5:42001"},
                  {'x', 6},
                  {'r', 7, kPeer, 40000, 0xEE, false},
                  {'o', 8, kStranger},
                  {'r', 9, kPeer, 40000, 0xEE, false},
                  {'r', 10, kStranger, 1, 0x11}},
                 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Dropped packets are logged once a minute per address, and at most 16 lines
// a minute in all.
TEST(PeerGate, LogsDroppedPacketsOncePerAddressAndMinute) {
    PeerGate gate;
    gate.open(kPeer);
    std::vector<std::string> lines;
    auto send = [&](const std::string& host, uint16_t port, int64_t ms) {
        EXPECT_FALSE(gate.acceptRtp(host, port, 1, PeerGate::Kind::Media, 1000000 + ms * 1000));
        std::string line;
        if (gate.takeLogLine(&line)) lines.push_back(line);
    };
    for (int i = 0; i < 5000; ++i) send(kStranger, uint16_t(10000 + i), i);  // a new port each time
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"from 10.0.0.66:10000 dropped: not the call's sender (1 from that address so far)"}));
    send(kStranger, 7, 60000);
    EXPECT_EQ(lines.back(), "from 10.0.0.66:7 dropped: not the call's sender (5001 from that address so far)")
        << "a minute later, with the count so far";
    lines.clear();
    for (int i = 0; i < 100; ++i) send("10.1.0." + std::to_string(i), 9, 130000 + i);
    EXPECT_EQ(lines.size(), size_t(PeerGate::kLogLinesPerMinute));
    EXPECT_EQ(gate.foreignPackets(), 5101u);
}

}  // namespace
