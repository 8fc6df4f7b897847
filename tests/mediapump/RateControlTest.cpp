// The rate control alone, against a link simulated to the millisecond: an
// encoder that sends each frame's packets at once at the rate it is given
// (a key frame four frames large: first, and when a repair failed), a
// bottleneck of a set rate with a tail-drop queue (what tc's tbf does), a
// one-way delay, random loss on arrival, every lost packet sent once more in a
// retransmission stream of its own (over the same link, a round trip later),
// and a box that reports its counters for the video and the retransmission
// stream every 50 ms (in an order the case picks) with feedback-only packets
// between.
#include "RateControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

using mediapump::RateControl;
using mediapump::ReportBlock;

namespace {

constexpr uint32_t kVideoSsrc = 0x11111111;
constexpr uint32_t kRtxSsrc = 0x22222222;

enum class Order { VideoFirst, RtxFirst, Alternating };

// A change of the link at `atMs`: its rate (kbit/s, 0: down) and one-way delay.
struct LinkPhase {
    int64_t atMs;
    int kbps;
    int delayMs = 5;
    double loss = 0;  // random, on arrival
    int contentKbps = 0;  // > 0: the encoder sends at most this (a still screen)
};

struct Outcome {
    std::vector<int> rates;  // the rate at the end of every second
    std::vector<int64_t> drops;  // video packets the queue dropped in every second
    int cutsAfterSettle = 0;
    int64_t droppedAfterSettle = 0, sentAfterSettle = 0;  // packets, by the queue
    int64_t dropped = 0, sent = 0;                        // the same over the whole run
    double worstQueueMsAfterSettle = 0;
    int lowest = 1 << 30;
};

class Simulation {
public:
    Simulation(int maxKbps, int startKbps, std::vector<LinkPhase> phases, Order order, int64_t settleMs,
               int reportEveryMs)
        : m_rc(maxKbps, kVideoSsrc, startKbps),
          m_phases(std::move(phases)),
          m_order(order),
          m_settleMs(settleMs),
          m_reportEveryMs(reportEveryMs) {}

    Outcome run(int64_t totalMs) {
        Outcome out;
        int previousRate = m_rc.rate();
        int64_t dropsBefore = 0;
        for (int64_t now = 0; now < totalMs; ++now) {
            const LinkPhase& link = phaseAt(now);
            if (now % 33 == 0) sendFrame(now);
            resend(now);
            serve(now, link);
            arrive(now);
            if (now % m_reportEveryMs == 25 % m_reportEveryMs) report(now, link);
            // Feedback only (no blocks), while the link is up.
            if (now % 20 == 10 && link.kbps > 0) m_rc.onReport({}, now);
            const int rate = m_rc.rate();
            if (now >= m_settleMs) {
                if (rate < previousRate) ++out.cutsAfterSettle;
                out.worstQueueMsAfterSettle = std::max(out.worstQueueMsAfterSettle, queueMs(link));
            }
            out.lowest = std::min(out.lowest, rate);
            previousRate = rate;
            if (now % 1000 == 999) {
                out.rates.push_back(rate);
                out.drops.push_back(m_dropped - (out.drops.empty() ? 0 : dropsBefore));
                dropsBefore = m_dropped;
            }
        }
        out.droppedAfterSettle = m_droppedAfterSettle;
        out.sentAfterSettle = m_sentAfterSettle;
        out.dropped = m_dropped;
        out.sent = m_sent;
        return out;
    }

private:
    struct Packet {
        uint32_t seq;  // extended, of its stream
        int bytes;
        bool rtx = false;
        int64_t arrivalMs = 0;
    };

    const LinkPhase& phaseAt(int64_t now) const {
        const LinkPhase* p = &m_phases.front();
        for (const LinkPhase& q : m_phases)
            if (q.atMs <= now) p = &q;
        return *p;
    }
    double queueMs(const LinkPhase& link) const {
        return link.kbps > 0 ? m_queuedBytes * 8.0 / link.kbps : 0;
    }
    // Into the bottleneck's queue, or dropped by it (and then asked for again).
    void offer(Packet p, int64_t now) {
        const LinkPhase& link = phaseAt(now);
        // tbf's limit: 100 ms of the link's rate queued.
        const double limit = link.kbps * 100.0 / 8.0;
        if (link.kbps == 0 || m_queuedBytes + p.bytes > limit) {
            if (now >= m_settleMs && !p.rtx) ++m_droppedAfterSettle;
            if (!p.rtx) ++m_dropped;
            lose(p, now);
            return;
        }
        m_queuedBytes += p.bytes;
        m_queue.push_back(p);
    }
    // A lost video packet comes again once, a round trip later (the box's NACK);
    // a lost resend is a failed repair, and the box asks for a key frame (at
    // most two a second), which the encoder makes of its next frame.
    void lose(const Packet& p, int64_t now) {
        if (!p.rtx) m_resends.push_back({now + 2 * phaseAt(now).delayMs + 5, p.bytes});
        else if (now - m_lastKeyRequestMs >= 500) {
            m_lastKeyRequestMs = now;
            m_keyFrameDue = true;
        }
    }
    void resend(int64_t now) {
        while (!m_resends.empty() && m_resends.front().first <= now) {
            const uint32_t seq = m_nextRtxSeq++;
            m_rc.onSent(kRtxSsrc, static_cast<uint16_t>(seq), m_resends.front().second, now);
            offer(Packet{seq, m_resends.front().second, true}, now);
            m_resends.pop_front();
        }
    }
    // The encoder: the frame's bits at the current rate, in packets of 1200 bytes.
    void sendFrame(int64_t now) {
        const int content = phaseAt(now).contentKbps;
        int frameBytes = (content > 0 ? std::min(content, m_rc.rate()) : m_rc.rate()) * 1000 / 8 / 30;
        if (m_keyFrameDue) frameBytes *= 4;
        m_keyFrameDue = false;
        while (frameBytes > 0) {
            const int bytes = std::min(1200, frameBytes);
            frameBytes -= bytes;
            const uint32_t seq = m_nextSeq++;
            m_rc.onSent(kVideoSsrc, static_cast<uint16_t>(seq), bytes, now);
            if (now >= m_settleMs) ++m_sentAfterSettle;
            ++m_sent;
            offer(Packet{seq, bytes}, now);
        }
    }
    // The bottleneck: its rate's bytes a millisecond, a bucket of 32 KB when idle.
    void serve(int64_t now, const LinkPhase& link) {
        m_credit = std::min(m_credit + link.kbps / 8.0, 32768.0);
        while (!m_queue.empty() && m_queue.front().bytes <= m_credit) {
            Packet p = m_queue.front();
            m_queue.pop_front();
            m_queuedBytes -= p.bytes;
            m_credit -= p.bytes;
            if (std::uniform_real_distribution<double>(0, 1)(m_random) < link.loss) {
                lose(p, now);
                continue;
            }
            p.arrivalMs = now + link.delayMs;
            m_inFlight.push_back(p);
        }
        if (m_queue.empty()) m_credit = std::min(m_credit, 32768.0);
    }
    void arrive(int64_t now) {
        while (!m_inFlight.empty() && m_inFlight.front().arrivalMs <= now) {
            const Packet& p = m_inFlight.front();
            if (p.rtx) {
                if (!m_rtxHasAny) m_rtxBase = p.seq;
                m_rtxHasAny = true;
                m_rtxHighest = std::max(m_rtxHighest, p.seq);
                ++m_rtxReceived;
                m_inFlight.pop_front();
                continue;
            }
            if (!m_boxHasAny || p.seq > m_boxHighest) m_boxHighest = p.seq;
            if (!m_boxHasAny) m_boxBase = p.seq;
            m_boxHasAny = true;
            ++m_boxReceived;
            m_inFlight.pop_front();
        }
    }
    // The box's receiver report, arriving after the one-way delay (the way
    // back is never the bottleneck); its round trip as measured through the
    // queue at the last sender report (once a second).
    void report(int64_t now, const LinkPhase& link) {
        if (now % 1000 < 50) m_rttAtSr = 2.0 * link.delayMs + queueMs(link);
        if (!m_boxHasAny || link.kbps == 0) return;
        const int64_t expected = int64_t(m_boxHighest) - m_boxBase + 1;
        ReportBlock video{kVideoSsrc, m_boxHighest, int32_t(expected - m_boxReceived), m_rttAtSr};
        const int64_t rtxExpected = m_rtxHasAny ? int64_t(m_rtxHighest) - m_rtxBase + 1 : 0;
        ReportBlock rtx{kRtxSsrc, m_rtxHighest, int32_t(rtxExpected - m_rtxReceived), m_rttAtSr};
        bool rtxFirst = m_order == Order::RtxFirst || (m_order == Order::Alternating && (m_reports++ % 2));
        m_pending.push_back({now + link.delayMs, rtxFirst ? std::vector<ReportBlock>{rtx, video}
                                                          : std::vector<ReportBlock>{video, rtx}});
        while (!m_pending.empty() && m_pending.front().first <= now) {
            m_rc.onReport(m_pending.front().second, now);
            m_pending.pop_front();
        }
    }

    RateControl m_rc;
    std::vector<LinkPhase> m_phases;
    Order m_order;
    int64_t m_settleMs;
    int m_reportEveryMs;
    std::mt19937 m_random{7};
    uint32_t m_nextSeq = 65000;  // wraps the 16-bit sequence number early on
    std::deque<Packet> m_queue, m_inFlight;
    double m_queuedBytes = 0, m_credit = 32768;
    bool m_boxHasAny = false;
    uint32_t m_boxHighest = 0, m_boxBase = 0;
    int64_t m_boxReceived = 0;
    uint32_t m_nextRtxSeq = 100;
    std::deque<std::pair<int64_t, int>> m_resends;  // when, bytes
    bool m_rtxHasAny = false;
    uint32_t m_rtxHighest = 0, m_rtxBase = 0;
    int64_t m_rtxReceived = 0;
    double m_rttAtSr = -1;
    int m_reports = 0;
    std::deque<std::pair<int64_t, std::vector<ReportBlock>>> m_pending;
    int64_t m_droppedAfterSettle = 0, m_sentAfterSettle = 0, m_dropped = 0, m_sent = 0;
    bool m_keyFrameDue = true;
    int64_t m_lastKeyRequestMs = -1000;
};

struct LinkCase {
    const char* name;
    int maxKbps;
    std::vector<LinkPhase> phases;
    int64_t settleMs;        // the figures below count from here on
    int64_t totalMs;
    int lastAtLeast, lastAtMost;  // the rate in every second after settling
    double dropShareAtMost;       // of the packets sent after settling, dropped by the queue
    int cutsAtMost;               // after settling
    int lowestAtLeast = 0;
    Order order = Order::Alternating;
    int reportEveryMs = 50;  // reports with blocks; feedback-only packets every 20 ms
    // Of all packets sent, start-up included, dropped by the queue.
    double dropShareInAllAtMost = 1.0;
    int startKbps = RateControl::kStartKbps;  // as the sender starts with the box's reports
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class RateControlLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(RateControlLink, FollowsWhatTheLinkDelivers) {
    const LinkCase& c = GetParam();
    Simulation sim(c.maxKbps, std::min(c.maxKbps, c.startKbps), c.phases, c.order, c.settleMs, c.reportEveryMs);
    const Outcome out = sim.run(c.totalMs);
    std::string trace;
    for (size_t s = 0; s < out.rates.size(); ++s)
        trace += std::to_string(out.rates[s]) + (out.drops[s] ? "(-" + std::to_string(out.drops[s]) + ")" : "") + " ";
    for (size_t s = size_t(c.settleMs / 1000); s < out.rates.size(); ++s) {
        EXPECT_GE(out.rates[s], c.lastAtLeast) << "second " << s + 1 << ": " << trace;
        EXPECT_LE(out.rates[s], c.lastAtMost) << "second " << s + 1 << ": " << trace;
    }
    EXPECT_LE(double(out.droppedAfterSettle), c.dropShareAtMost * double(out.sentAfterSettle)) << trace;
    EXPECT_LE(double(out.dropped), c.dropShareInAllAtMost * double(out.sent))
        << out.dropped << " of " << out.sent << " dropped; " << trace;
    EXPECT_LE(out.cutsAfterSettle, c.cutsAtMost) << trace;
    EXPECT_GE(out.lowest, c.lowestAtLeast) << trace;
    // Whatever happens: a queue that stays under the link's 100 ms limit once settled.
    EXPECT_LT(out.worstQueueMsAfterSettle, 100.0) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Links, RateControlLink,
    ::testing::Values(
        // A link faster than the profile: from the start rate up to the
        // profile's within two seconds, never a cut.
        LinkCase{"fast_link", 8000, {{0, 20000}}, 2000, 20000, 8000, 8000, 0.0, 0, 2000},
        LinkCase{"fast_link_performance", 12000, {{0, 20000}}, 2000, 20000, 12000, 12000, 0.0, 0, 2000},
        // Slower than the profile from the first packet: within 90 % of the
        // link after 5 s, nothing lost to the queue from then on, and no
        // climbing back into it every few seconds: at most one cut in 25 s,
        // when the rate, 15 s after the last cut, looks for a link that grew
        // and finds the queue before the queue drops anything.
        // The first key frame and the climb to the link lose little: the
        // start rate fits a slow link, and one step of the climb over the
        // link costs about a percent of the packets (from the profile's
        // rate, the first key frame alone loses 2-9 %).
        LinkCase{"5_mbit_from_start", 8000, {{0, 5000}}, 5000, 30000, 4400, 5250, 0.0, 1, 0, Order::Alternating, 50,
                 0.018},
        LinkCase{"2_mbit_from_start", 8000, {{0, 2000}}, 5000, 30000, 1750, 2200, 0.0, 1, 0, Order::Alternating, 50,
                 0.02},
        LinkCase{"10_mbit_from_start", 12000, {{0, 10000}}, 5000, 30000, 8800, 10500, 0.0, 1, 0, Order::Alternating,
                 50, 0.01},
        LinkCase{"2_mbit_performance", 12000, {{0, 2000}}, 5000, 30000, 1750, 2200, 0.0, 1, 0, Order::Alternating,
                 50, 0.02},
        // Both orders of the two blocks in every report give the same.
        LinkCase{"5_mbit_video_block_first", 8000, {{0, 5000}}, 5000, 30000, 4400, 5250, 0.0, 1, 0,
                 Order::VideoFirst},
        LinkCase{"5_mbit_rtx_block_first", 8000, {{0, 5000}}, 5000, 30000, 4400, 5250, 0.0, 1, 0, Order::RtxFirst},
        // Mid-call slowdowns: settled 5 s after the change.
        LinkCase{"slows_to_5_mbit", 8000, {{0, 20000}, {10000, 5000}}, 15000, 40000, 4400, 5250, 0.0, 1},
        LinkCase{"slows_to_2_mbit", 12000, {{0, 20000}, {10000, 2000}}, 15000, 40000, 1750, 2200, 0.0, 1},
        // A link that grows again is found without probing, in under a minute.
        LinkCase{"grows_again", 8000, {{0, 2000}, {10000, 20000}}, 60000, 70000, 7500, 8000, 0.0, 0},
        // Delay alone is no congestion; neither is Wi-Fi's 5 % loss on arrival.
        LinkCase{"long_delay", 8000, {{0, 20000, 150}}, 0, 20000, 8000, 8000, 0.0, 0, 8000, Order::Alternating, 50,
                 1.0, 8000},
        LinkCase{"five_percent_loss", 8000, {{0, 20000, 5, 0.05}}, 0, 20000, 8000, 8000, 0.0, 0, 8000,
                 Order::Alternating, 50, 1.0, 8000},
        // The same from the start rate: up within three seconds all the same.
        LinkCase{"long_delay_from_start", 8000, {{0, 20000, 150}}, 3000, 20000, 8000, 8000, 0.0, 0, 2000},
        LinkCase{"five_percent_loss_from_start", 8000, {{0, 20000, 5, 0.05}}, 3000, 20000, 8000, 8000, 0.0, 0,
                 2000},
        // Heavy loss on arrival is: down, to the floor at worst.
        LinkCase{"thirty_percent_loss", 8000, {{0, 20000, 5, 0.30}}, 10000, 20000, 800, 4000, 0.0, 20},
        // A second of heavy loss while the screen is still (a few packets a
        // second): down by half the loss, not to what the still screen sends.
        LinkCase{"still_screen_loses_a_second",
                 8000,
                 {{0, 20000, 5, 0, 200}, {5000, 20000, 5, 0.3, 200}, {6000, 20000, 5, 0, 200}},
                 0,
                 12000,
                 800,
                 8000,
                 0.0,
                 20,
                 5000,
                 Order::Alternating,
                 50,
                 1.0,
                 8000},
        // An encoder that sends less than half its rate (screen content at
        // its quality) on a slow link: the queue shows the link full, and the
        // rate goes to the link's as with a busy encoder.
        LinkCase{"modest_content_on_2_mbit", 8000, {{0, 2000, 5, 0, 3000}}, 5000, 30000, 1750, 2200, 0.0, 1},
        // A lasting rise of the round trip with no loss (a slower path): the
        // rate dips once at most and is back at the profile's within 30 s of
        // the window plus the climb; it never stays near the floor.
        LinkCase{"lasting_rtt_rise", 8000, {{0, 20000, 5}, {10000, 20000, 50}}, 50000, 60000, 8000, 8000, 0.0, 0,
                 5000, Order::Alternating, 50, 1.0, 8000},
        // A box whose reports come 3 s apart, its feedback (long lists of lost
        // packets) every 20 ms between them: still followed below the link,
        // not judged anew at every report as after an outage (which kept the
        // profile's rate for good). Slow to climb back, and its look for a
        // grown link costs some loss: each decision spans 3 s.
        LinkCase{"sparse_reports_2_mbit", 8000, {{0, 2000}}, 10000, 40000, 800, 2300, 0.08, 3, 0, Order::Alternating,
                 3000},
        // The link down for 3 s: the outage is no measure of the rate.
        LinkCase{"three_second_outage", 8000, {{0, 20000}, {10000, 0}, {13000, 20000}}, 14000, 25000, 7000, 8000,
                 0.0, 0, 7000, Order::Alternating, 50, 1.0, 8000}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the video stream's block counts, wherever it stands in the report.
TEST(RateControl, ReadsTheVideoBlockInEitherOrder) {
    struct Case {
        const char* name;
        bool videoFirst;
    };
    for (const Case c : {Case{"video_first", true}, Case{"rtx_first", false}}) {
        RateControl rc(8000, kVideoSsrc, 8000);
        for (uint16_t s = 0; s < 400; ++s) rc.onSent(kVideoSsrc, s, 1200, s * 5);
        auto report = [&](uint32_t highest, int32_t lost, int64_t at) {
            const ReportBlock video{kVideoSsrc, highest, lost, 10};
            const ReportBlock rtx{kRtxSsrc, 5, 0, 10};  // the other stream: nothing lost
            return rc.onReport(c.videoFirst ? std::vector<ReportBlock>{video, rtx}
                                            : std::vector<ReportBlock>{rtx, video},
                               at);
        };
        report(100, 0, 600);
        // Half of the next 200 packets lost: a cut, whichever block came last.
        EXPECT_LT(report(300, 100, 1600), 8000) << c.name;
        EXPECT_NEAR(0.5, rc.loss(), 1e-9) << c.name;
    }
    // A report about the other stream alone changes nothing.
    RateControl rc(8000, kVideoSsrc, 8000);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(8000, rc.onReport({{kRtxSsrc, uint32_t(100 * i), 50 * i, 10}}, i * 500));
}

// The box's counters wrap: the 16-bit sequence number into the extended one,
// the 24-bit cumulative loss (negative after duplicates) past its sign.
TEST(RateControl, CountersAcrossTheirLimits) {
    struct Case {
        const char* name;
        uint32_t highestBefore;
        int32_t lostBefore;
        int32_t lostAfter;  // after 1000 more packets
        double loss;
    };
    for (const Case c : {Case{"sequence_wraps", 65000, 0, 100, 0.1},
                         Case{"duplicates_make_it_negative", 1000, 5, -20, 0.0},
                         Case{"lost_counter_wraps", 1000, 0x7FFFFF, -0x800000 + 299, 0.3}}) {
        RateControl rc(8000, kVideoSsrc, 8000);
        rc.onReport({{kVideoSsrc, c.highestBefore, c.lostBefore, -1}}, 1000);
        rc.onReport({{kVideoSsrc, c.highestBefore + 1000, c.lostAfter, -1}}, 2000);
        EXPECT_NEAR(c.loss, rc.loss(), 1e-9) << c.name;
    }
}

// The start rate holds until reports come: a box that sends none about the
// stream within 2.5 s of its first packet gets the profile's rate (the stream
// it always got), one that does keeps climbing from where it started.
TEST(RateControl, StartsLowUntilTheBoxReports) {
    struct Case {
        const char* name;
        int64_t firstReportMs;  // < 0: none
        int rateAt3s;
    };
    for (const Case c : {Case{"no_reports", -1, 8000}, Case{"reports_late", 2000, 2000}}) {
        RateControl rc(8000, kVideoSsrc, 2000);
        EXPECT_EQ(2000, rc.rate()) << c.name;
        int rate = rc.rate();
        for (int64_t ms = 0; ms <= 3000; ms += 5) {
            rate = rc.onSent(kVideoSsrc, static_cast<uint16_t>(ms / 5), 1200, ms);
            if (ms == c.firstReportMs) rc.onReport({{kVideoSsrc, static_cast<uint32_t>(ms / 5), 0, -1}}, ms);
            if (ms == 2400) {
                EXPECT_EQ(2000, rate) << c.name;
            }
        }
        EXPECT_EQ(c.rateAt3s, rate) << c.name;
    }
}

// A report that was overtaken by a newer one is not judged again.
TEST(RateControl, AnOlderReportIsIgnored) {
    RateControl rc(8000, kVideoSsrc, 8000);
    rc.onReport({{kVideoSsrc, 1000, 0, -1}}, 0);
    rc.onReport({{kVideoSsrc, 2000, 0, -1}}, 1000);
    EXPECT_EQ(8000, rc.onReport({{kVideoSsrc, 1500, 400, -1}}, 2000));
    EXPECT_EQ(0.0, rc.loss());
}

TEST(RateControl, RoundTripFromTheBlock) {
    struct Case {
        const char* name;
        uint32_t lsr, dlsr, arrival;
        double ms;  // negative: none
    };
    for (const Case c : {Case{"plain", 0x10000000, 0x8000, 0x10000000 + 0x8000 + 0x0CCD, 50.0},
                         Case{"across_the_wrap", 0xFFFFF000, 0x800, 0x00000800 + 0x1000, 125.0},
                         Case{"no_sender_report", 0, 0, 0x12345678, -1},
                         Case{"arrival_before_sending", 0x10000000, 0x8000, 0x10000000, -1}}) {
        const double ms = mediapump::roundTripMs(c.lsr, c.dlsr, c.arrival);
        if (c.ms < 0) EXPECT_LT(ms, 0) << c.name;
        else EXPECT_NEAR(c.ms, ms, 0.02) << c.name;
    }
}

}  // namespace
