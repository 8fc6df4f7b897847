// The retransmission budget alone: media and requests in, verdicts out.
#include "RetransmitBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mediapump::RetransmitBudget;
using Verdict = RetransmitBudget::Verdict;

namespace {

// One step of a script: media packets sent, or a request for one packet.
struct Step {
    enum Kind { Media, Ask } kind;
    int64_t atMs;
    uint16_t seq;       // Media: the first of `count` packets
    int count = 1;      // Media: packets, 1 ms apart; Ask: the same request again at once
    size_t bytes = 1000;
    double rttMs = 0;
    Verdict expect = Verdict::Send;  // Ask: the verdict of the first of `count`
    Verdict rest = Verdict::Repeat;  // Ask: the verdict of the others
};

Step media(int64_t at, uint16_t first, int count, size_t bytes = 1000) {
    Step s{Step::Media, at, first};
    s.count = count;
    s.bytes = bytes;
    return s;
}
Step ask(int64_t at, uint16_t seq, Verdict expect, double rttMs = 0, int count = 1, Verdict rest = Verdict::Repeat) {
    Step s{Step::Ask, at, seq};
    s.expect = expect;
    s.rttMs = rttMs;
    s.count = count;
    s.rest = rest;
    return s;
}

struct BudgetCase {
    const char* name;
    std::vector<Step> steps;
};

class RetransmitBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(RetransmitBudgetTest, GivesTheVerdictsOfTheScript) {
    RetransmitBudget b;
    int n = 0;
    uint64_t asks = 0, sends = 0;
    for (const Step& s : GetParam().steps) {
        ++n;
        if (s.kind == Step::Media) {
            for (int i = 0; i < s.count; ++i) b.onMediaSent(uint16_t(s.seq + i), s.bytes, s.atMs + i);
            continue;
        }
        EXPECT_EQ(s.expect, b.request(s.seq, s.rttMs, s.atMs)) << "step " << n << " (seq " << s.seq << ")";
        for (int i = 1; i < s.count; ++i)
            ASSERT_EQ(s.rest, b.request(s.seq, s.rttMs, s.atMs)) << "step " << n << ", copy " << i;
        asks += static_cast<uint64_t>(s.count);
        sends += (s.expect == Verdict::Send) + (s.rest == Verdict::Send ? uint64_t(s.count - 1) : 0);
    }
    EXPECT_EQ(asks, b.asked());
    EXPECT_EQ(sends, b.sent());
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RetransmitBudgetTest,
    ::testing::Values(
        BudgetCase{"a_recent_packet_is_sent_again", {media(0, 100, 100), ask(150, 150, Verdict::Send)}},
        // 300 FCI entries naming the same packet in one NACK: it goes out once.
        BudgetCase{"duplicates_in_one_request_count_once",
                   {media(0, 100, 100), ask(150, 150, Verdict::Send, 0, 300, Verdict::Repeat)}},
        // Without a round trip, again only after 100 ms.
        BudgetCase{"no_round_trip_known_waits_100_ms",
                   {media(0, 100, 100), ask(150, 150, Verdict::Send), ask(249, 150, Verdict::Repeat),
                    ask(250, 150, Verdict::Send)}},
        // With one, again after a round trip, shorter or longer than 100 ms.
        BudgetCase{"a_round_trip_of_30_ms",
                   {media(0, 100, 100), ask(150, 150, Verdict::Send, 30), ask(179, 150, Verdict::Repeat, 30),
                    ask(180, 150, Verdict::Send, 30)}},
        BudgetCase{"a_round_trip_of_400_ms",
                   {media(0, 100, 100), ask(150, 150, Verdict::Send, 400), ask(300, 150, Verdict::Repeat, 400),
                    ask(550, 150, Verdict::Send, 400)}},
        // A packet sent anew (same number after a wrap) may be asked for at once.
        BudgetCase{"a_new_packet_of_the_same_number_starts_afresh",
                   {media(0, 100, 100), ask(150, 150, Verdict::Send), media(160, 150, 1),
                    ask(170, 150, Verdict::Send)}},
        // Never sent, or pushed out of the history by 4,096 newer ones.
        BudgetCase{"unknown_and_too_old_packets_are_not_sent",
                   {media(0, 100, 100), ask(150, 99, Verdict::Unknown), ask(150, 200, Verdict::Unknown),
                    media(200, 200, 4096, 10), ask(5000, 150, Verdict::Unknown)}},
        // 100 packets of 1000 bytes in the last second: 30,000 bytes of credit,
        // 30 packets, then nothing until more media has gone out.
        BudgetCase{"the_share_of_the_media_bytes_caps_the_bytes",
                   [] {
                       std::vector<Step> s{media(0, 0, 100)};
                       for (uint16_t q = 0; q < 30; ++q) s.push_back(ask(100, q, Verdict::Send));
                       for (uint16_t q = 30; q < 40; ++q) s.push_back(ask(100, q, Verdict::OverBudget));
                       s.push_back(media(101, 100, 10));
                       s.push_back(ask(120, 40, Verdict::Send));
                       s.push_back(ask(120, 41, Verdict::Send));
                       s.push_back(ask(120, 42, Verdict::Send));
                       s.push_back(ask(120, 43, Verdict::OverBudget));
                       return s;
                   }()},
        // Credit does not pile up: after a second without media there is none.
        BudgetCase{"an_idle_stream_has_no_credit",
                   {media(0, 0, 100), media(500, 100, 100), ask(2600, 150, Verdict::OverBudget)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A flood as a third party would send it: ten NACKs a second, each with 300
// entries naming one recent packet and the 16 after it, while the stream sends
// 1,000 packets a second. What goes out again stays within the share, and no
// packet goes twice within 100 ms.
TEST(RetransmitBudgetFlood, StaysWithinTheShareOfTheMedia) {
    RetransmitBudget b;
    uint64_t mediaBytes = 0, rtxBytes = 0;
    uint16_t seq = 0;
    for (int64_t t = 0; t < 10000; ++t) {
        b.onMediaSent(seq++, 1000, t);
        mediaBytes += 1000;
        if (t % 100 != 50) continue;
        for (int entry = 0; entry < 300; ++entry)
            for (int k = 0; k <= 16; ++k)
                if (b.request(uint16_t(seq - 40 + k), 0, t) == Verdict::Send) rtxBytes += 1000;
    }
    EXPECT_EQ(b.asked(), 100u * 300u * 17u);
    EXPECT_LE(rtxBytes, mediaBytes * RetransmitBudget::kRtxShare);
    // Each flood names 17 packets; each goes once per 100 ms at the most.
    EXPECT_LE(b.sent(), 100u * 17u);
    EXPECT_GT(b.sent(), 0u);
}

// A link that just slowed down: a second of 8 Mbit/s (1,000 packets of 1,000
// bytes) earned 300,000 bytes of credit, but the rate control now sets 800
// kbit/s: retransmission may send the share of a second at that rate, 30,000
// bytes, not a burst ten times what the link now carries. Without a rate set,
// the share of the media sent.
TEST(RetransmitBudget, StaysWithinTheShareOfTheRateSet) {
    struct Case {
        const char* name;
        int kbps;
        double credit;
    };
    for (const Case c : {Case{"rate_set", 800, 30000}, Case{"none", 0, 300000}}) {
        RetransmitBudget b;
        for (uint16_t s = 0; s < 1000; ++s) b.onMediaSent(s, 1000, s);
        b.limitTo(c.kbps);
        EXPECT_NEAR(c.credit, b.credit(), 1000) << c.name;
        int sent = 0;
        for (uint16_t s = 900; s < 1000; ++s) sent += b.request(s, 0, 1000) == Verdict::Send;
        EXPECT_NEAR(c.kbps > 0 ? 30 : 100, sent, 1) << c.name;
    }
}

}  // namespace
