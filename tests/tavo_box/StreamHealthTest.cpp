// The stream's health alone: events in at given times, key-frame requests and
// figures out. The box takes a request as soon as it is raised, as here.
#include "StreamHealth.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using box::StreamFigures;
using box::StreamHealth;

namespace {

struct Step {
    char what;  // a: arrival, p: out of the jitter buffer, g: depayloader gap, k: key frame,
                // d: delta frame, c: new call, e: new sender
    int64_t ms;
    uint32_t n = 0;  // a: RTP time (90 kHz); p: sequence number; d: recovery sweep (-1: none)
    uint32_t ssrc = 7;
};

struct HealthCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<int64_t, std::string>> requests;  // when, why
    std::vector<int64_t> dropped;                            // arrivals found stale
    StreamFigures figures;                                   // after the last step
    bool needsKeyFrame;
};

constexpr uint32_t kNone = uint32_t(-1);

// Packets `first`..`last` out of the jitter buffer, one a millisecond from `ms`.
std::vector<Step> run(int64_t ms, uint32_t first, uint32_t last, uint32_t ssrc = 7) {
    std::vector<Step> steps;
    for (uint32_t seq = first; seq != last + 1; ++seq) steps.push_back({'p', ms++, seq & 0xFFFF, ssrc});
    return steps;
}

std::vector<Step> join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class StreamHealthTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(StreamHealthTest, DecidesFromWhatArrives) {
    const HealthCase& c = GetParam();
    StreamHealth health;
    std::vector<std::pair<int64_t, std::string>> requests;
    std::vector<int64_t> dropped;
    // Monotonic times are never 0 (0 stands for none).
    auto us = [](int64_t ms) { return 1000000 + ms * 1000; };
    for (const Step& s : c.steps) {
        const int64_t now = us(s.ms);
        switch (s.what) {
        case 'a':
            if (!health.arrival(s.ssrc, s.n, now)) dropped.push_back(s.ms);
            break;
        case 'p': health.packet(s.ssrc, uint16_t(s.n), now); break;
        case 'g': health.depayloaderGap(now); break;
        case 'k': health.accessUnit(true, -1, now); break;
        case 'd': health.accessUnit(false, int(s.n), now); break;
        case 'c': health.startCall(now); break;
        case 'e': health.expectKeyFrame(); break;
        default: FAIL() << "no such step " << s.what;
        }
        std::string why;
        const bool raised = health.takeRaised();
        const bool taken = health.takeRequest(&why);
        EXPECT_EQ(raised, taken) << "at " << s.ms << " ms";
        if (taken) requests.emplace_back(s.ms, why);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(dropped, c.dropped);
    const StreamFigures f = health.figures(us(c.steps.back().ms));
    EXPECT_EQ(f.keyFrames, c.figures.keyFrames);
    EXPECT_EQ(f.recoveries, c.figures.recoveries);
    EXPECT_EQ(f.lostPackets, c.figures.lostPackets);
    EXPECT_EQ(f.stalePackets, c.figures.stalePackets);
    EXPECT_EQ(f.damagedMs, c.figures.damagedMs);
    EXPECT_EQ(health.needsKeyFrame(), c.needsKeyFrame);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamHealthTest,
    ::testing::Values(
        // The first key frame comes with the first packets: nothing to ask for.
        HealthCase{"clean", join({run(0, 100, 104), {{'k', 5}}, run(6, 105, 140)}), {}, {}, {1, 0, 0, 0, 0}, false},
        // Packets without a key frame: asked for once the wait is over 300 ms,
        // then no more often than every 500 ms.
        HealthCase{"no_key_frame",
                   {{'p', 0, 1}, {'p', 300, 2}, {'p', 301, 3}, {'p', 500, 4}, {'p', 802, 5}},
                   {{301, "no key frame in the stream"}, {802, "no key frame in the stream"}},
                   {},
                   {0, 0, 0, 0, 0},
                   true},
        // A gap after the jitter buffer is a loss: asked for at once; the
        // picture is damaged until the next key frame.
        HealthCase{"loss_until_key_frame",
                   join({run(0, 10, 20), {{'k', 11}}, run(30, 24, 30), {{'k', 130}}}),
                   {{30, "packets lost"}},
                   {},
                   {2, 0, 3, 0, 100},
                   false},
        // Losses in quick succession: one request per half second.
        HealthCase{"requests_limited",
                   {{'p', 0, 1}, {'k', 1}, {'p', 2, 3}, {'p', 100, 5}, {'p', 502, 7}, {'p', 600, 9}},
                   {{2, "packets lost"}, {502, "packets lost"}},
                   {},
                   {1, 0, 4, 0, 598},
                   true},
        // Sequence numbers wrap; a late or repeated packet is no loss.
        HealthCase{"wrap_and_late",
                   join({run(0, 65530, 65535), {{'k', 6}}, run(7, 0, 3), {{'p', 11, 65534}, {'p', 12, 2}},
                         run(13, 4, 6)}),
                   {},
                   {},
                   {1, 0, 0, 0, 0},
                   false},
        // A new SSRC numbers afresh (no loss), and its key frame is on its way:
        // the wait starts again.
        HealthCase{"new_sender",
                   join({run(0, 10, 12), {{'k', 3}, {'p', 4, 5000, 9}, {'p', 200, 5001, 9}, {'p', 305, 5002, 9}}}),
                   {{305, "no key frame in the stream"}},
                   {},
                   {1, 0, 0, 0, 0},
                   true},
        // The depayloader's request while the first key frame is awaited is the
        // one every stream's set-up sends; after it, a gap.
        HealthCase{"depayloader_gap",
                   {{'g', 0}, {'k', 1}, {'g', 50}},
                   {{50, "the depayloader found a gap"}},
                   {},
                   {1, 0, 0, 0, 0},
                   true},
        // A delta frame while a key frame is needed asks for one.
        HealthCase{"delta_without_key_frame",
                   {{'p', 0, 1}, {'p', 1, 2}, {'k', 2}, {'p', 3, 5}, {'d', 300, kNone}, {'d', 600, kNone}},
                   {{3, "packets lost"}, {600, "no key frame seen yet"}},
                   {},
                   {1, 0, 2, 0, 597},
                   true},
        // Periodic intra refresh: a sweep that begins after the loss makes the
        // picture whole after its frames, without a key frame.
        HealthCase{"intra_refresh_sweep",
                   {{'p', 0, 1}, {'p', 1, 2}, {'k', 2}, {'p', 3, 5}, {'d', 10, 2}, {'d', 20, kNone}, {'d', 30, kNone}},
                   {{3, "packets lost"}},
                   {},
                   {1, 1, 2, 0, 27},
                   false},
        // A loss during the sweep spoils it: the next sweep counts.
        HealthCase{"sweep_spoiled",
                   {{'p', 0, 1}, {'p', 1, 2}, {'k', 2}, {'p', 3, 5}, {'d', 10, 2}, {'p', 15, 8}, {'d', 20, kNone},
                    {'d', 30, 1}, {'d', 40, kNone}},
                   {{3, "packets lost"}},
                   {},
                   {1, 1, 4, 0, 37},
                   false},
        // Packets that waited over a second longer than the quickest (the box
        // stalled) are dropped and a key frame asked for; a late run over two
        // seconds is the sender's clock moving, and taken as the new base.
        HealthCase{"stale_then_rebase",
                   {{'a', 0, 0}, {'a', 100, 9000}, {'a', 1200, 18000}, {'a', 1250, 18000}, {'a', 1300, 18000},
                    {'a', 2000, 27000}, {'a', 3300, 36000}, {'a', 3400, 45000}},
                   {{1250, "stale pictures dropped"}, {2000, "stale pictures dropped"}},
                   {1250, 1300, 2000},
                   {0, 0, 0, 3, 2150},
                   true},
        // Another SSRC's packets have a time base of their own.
        HealthCase{"stale_per_ssrc", {{'a', 0, 0}, {'a', 1500, 9000, 8}, {'a', 1600, 9000, 7}}, {}, {},
                   {0, 0, 0, 0, 0}, true},
        // A new call ends the call before's damage and numbers afresh, even
        // with the same SSRC; its key frame is awaited like a first one.
        HealthCase{"new_call",
                   join({{{'p', 0, 1}, {'p', 1, 2}, {'k', 2}, {'p', 3, 5}, {'c', 53}}, run(54, 900, 901),
                         {{'k', 60}}}),
                   {{3, "packets lost"}},
                   {},
                   {2, 0, 2, 0, 50},
                   false},
        // A new sender on the same call: the key frame is on its way.
        HealthCase{"expect_key_frame", join({{{'p', 0, 1}, {'k', 1}, {'e', 10}}, run(11, 2, 4), {{'p', 400, 5}}}),
                   {{400, "no key frame in the stream"}}, {}, {1, 0, 0, 0, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
