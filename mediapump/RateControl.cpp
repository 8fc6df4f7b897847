#include "RateControl.h"

#include <algorithm>
#include <cmath>

namespace mediapump {

namespace {

// Decisions: once a second at most while things go well, and earlier (after a
// quarter of a second and a few dozen packets) on bad news.
constexpr int64_t kDecisionMs = 1000;
constexpr int64_t kEarlyDecisionMs = 250;
constexpr int64_t kEarlyDecisionPackets = 30;
// A box silent for longer than this (an outage: no RTCP at all) starts the
// judging anew: the stretch says nothing about the rate.
constexpr int64_t kReportGapMs = 2000;
// The delivered rate is taken over about a second (a frame's packets arrive
// in one burst, so shorter stretches count a frame more or less).
constexpr int64_t kRateSpanMs = 1000;
constexpr int64_t kLeastRateSpanMs = 250;

// Loss above this is congestion; below kLossClean the rate may rise.
constexpr double kLossHigh = 0.10;
constexpr double kLossClean = 0.05;
// A standing queue: a packet's delay this much above the least of the last
// 30 s, or the round trip that much above its least.
constexpr double kQueueMs = 40.0;
constexpr double kRttQueueMs = 60.0;
// A growing queue: what arrived over a stretch left the sender within less
// than this share of it (the link carries less than it is given).
constexpr double kCarried = 0.85;
// Sending less than this share of the rate is quiet (a still screen): what
// arrives then says nothing of the link's rate unless a queue shows it full.
constexpr double kQuiet = 0.5;

// On congestion: 90 % of what the link delivered.
constexpr double kBackOff = 0.9;
// No second cut within this time of the first unless the link delivers less
// still (what was on its way when the rate fell still arrives late or not).
constexpr int64_t kRecutHoldMs = 1000;
// Up: only once two seconds passed since the last cut; 8 % a second far below
// the capacity, 2 % of it a second from 85 % of it on, at most 95 % of it for
// 15 s after the cut. Delivered above 110 % of it: the link grew.
constexpr int64_t kHoldAfterDecreaseMs = 2000;
constexpr double kUpPerSecond = 1.08;
constexpr double kNearCapacity = 0.85;
constexpr double kAdditivePerSecond = 0.02;
constexpr double kCeiling = 0.95;
constexpr int64_t kCapacityKeepMs = 15000;
constexpr double kGrown = 1.1;

// Start-up: up by a quarter every quarter of a second while the link carries
// it; the profile's rate when no report came within 2.5 s of the first packet
// (the first sender report goes after about half a second, the box answers it).
constexpr int64_t kProbeStepMs = 250;
constexpr double kProbeUp = 1.25;
// The climb stops once what arrived over the last half second took longer to
// arrive than to send by more than this: the link is about full (a shaper's
// bucket hides that from the delay for a while, not from the arrivals).
constexpr double kProbeCarried = 0.9;
constexpr int64_t kReportWaitMs = 2500;
// Draining the queue a cut found: a queue of up to kQueueMs drains at the 90 %
// within 0.4 s; beyond it the rate goes lower by its share of 0.3 s (at least
// half the delivered rate), until the queue is under kDrainedMs or a second
// passed.
constexpr double kDrainMs = 300.0;
constexpr double kDrainLeast = 0.5;
constexpr double kDrainedMs = 10.0;
constexpr int64_t kDrainLongestMs = 2000;
// A packet on its way for longer than this was held by an outage, not a queue.
constexpr double kDrainQueueMostMs = 1000.0;

constexpr int64_t kHistoryMs = 10000;  // a sent packet older than this is forgotten

// The difference of two 24-bit signed counters that may have wrapped.
int32_t counterDelta(int32_t later, int32_t earlier) {
    int32_t d = static_cast<int32_t>((static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier)) & 0xFFFFFFu);
    return d >= 0x800000 ? d - 0x1000000 : d;
}

}  // namespace

double roundTripMs(uint32_t lsr, uint32_t dlsr, uint32_t arrivalNtp32) {
    if (lsr == 0) return -1;
    const auto units = static_cast<int32_t>(arrivalNtp32 - lsr - dlsr);
    // More than a minute either way: a clock that stepped, or a block naming
    // a sender report of another sender.
    if (units < 0 || units > 60 * 65536) return -1;
    return units * 1000.0 / 65536.0;
}

void RateControl::WindowMin::add(double value, int64_t nowMs) {
    const int64_t second = nowMs / 1000;
    Bucket& b = m_buckets[static_cast<size_t>(second % static_cast<int64_t>(m_buckets.size()))];
    if (b.second != second) b = Bucket{second, value};
    else b.least = std::min(b.least, value);
}

double RateControl::WindowMin::get(int64_t nowMs) const {
    const int64_t second = nowMs / 1000;
    double least = -1;
    for (const Bucket& b : m_buckets)
        if (b.second >= 0 && b.second > second - static_cast<int64_t>(m_buckets.size()) && b.second <= second &&
            (least < 0 || b.least < least))
            least = b.least;
    return least;
}

RateControl::RateControl(int maxKbps, uint32_t videoSsrc, int startKbps)
    : m_max(std::max(1, maxKbps)),
      m_floor(std::max(1, std::min(m_max, std::max(300, m_max / 10)))),
      m_rate(std::clamp(startKbps, m_floor, m_max)),
      m_ssrc(videoSsrc),
      m_probing(m_rate < m_max) {}

template <std::size_t N>
void RateControl::History<N>::add(uint16_t seq, int size, int64_t nowMs) {
    bytes += static_cast<uint64_t>(std::max(0, size));
    sent[seq % N] = Sent{seq, true, nowMs, bytes};
}

template <std::size_t N>
const RateControl::Sent* RateControl::History<N>::find(uint32_t seq, int64_t nowMs) const {
    const Sent& s = sent[seq % N];
    if (!s.valid || s.seq != static_cast<uint16_t>(seq) || nowMs - s.ms > kHistoryMs || s.ms > nowMs) return nullptr;
    return &s;
}

int RateControl::onSent(uint32_t ssrc, uint16_t seq, int bytes, int64_t nowMs) {
    if (ssrc == m_ssrc) {
        m_video.add(seq, bytes, nowMs);
        if (m_firstSentMs < 0) m_firstSentMs = nowMs;
        // A box that reports nothing about the stream knows no rate control:
        // it gets the stream it always got.
        if (!m_haveVideoReport && m_probing && nowMs - m_firstSentMs >= kReportWaitMs) {
            m_probing = false;
            m_rate = m_max;
        }
        return m_rate;
    }
    if (m_rtxSsrc == 0) {
        m_rtxSsrc = ssrc;
        m_rtxFirstSeq = seq;
        m_rtxFirstMs = nowMs;
    }
    if (ssrc == m_rtxSsrc) m_rtx.add(seq, bytes, nowMs);
    return m_rate;
}

// What reached the box between two reports, in kbit/s: the video packets up to
// its highest less the share lost, and the same of the retransmissions. Negative
// when not known.
double RateControl::deliveredKbps(const Mark& from, const Mark& to) const {
    const int64_t span = to.ms - from.ms;
    if (!from.known || !to.known || span <= 0) return -1;
    // Retransmissions that flowed while the earlier report knew none of them
    // cannot be told apart from those before: such a stretch is not judged,
    // unless the first of them left after that report (the link's first
    // losses, when the measure matters most): then all of them count.
    const bool rtxSince = to.rtxKnown && !from.rtxKnown && m_rtxFirstMs >= from.ms;
    if (to.rtxKnown && !from.rtxKnown && !rtxSince) return -1;
    auto share = [](uint32_t highestFrom, uint32_t highestTo, int32_t lostFrom, int32_t lostTo) {
        const auto expected = static_cast<int64_t>(static_cast<uint32_t>(highestTo - highestFrom));
        const int32_t lost = counterDelta(lostTo, lostFrom);
        return expected > 0 ? 1.0 - std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0) : 1.0;
    };
    double bytes = static_cast<double>(to.bytesThrough - from.bytesThrough) *
                   share(from.highest, to.highest, from.lost, to.lost);
    if (rtxSince) {
        // Packets from the first one to the highest (16 bits of sequence).
        const uint32_t rtxExpected = static_cast<uint16_t>(to.rtxHighest - m_rtxFirstSeq + 1u);
        bytes += static_cast<double>(to.rtxBytesThrough) * share(to.rtxHighest - rtxExpected, to.rtxHighest, 0, to.rtxLost);
    }
    else if (from.rtxKnown && to.rtxKnown && to.rtxBytesThrough >= from.rtxBytesThrough)
        bytes += static_cast<double>(to.rtxBytesThrough - from.rtxBytesThrough) *
                 share(from.rtxHighest, to.rtxHighest, from.rtxLost, to.rtxLost);
    // Bytes * 8 / ms = kbit/s.
    return bytes * 8.0 / static_cast<double>(span);
}

const RateControl::Mark* RateControl::markAtOrBefore(int64_t ms) const {
    const size_t held = std::min(m_markCount, m_marks.size());
    for (size_t back = 1; back <= held; ++back) {
        const Mark& m = m_marks[(m_markCount - back) % m_marks.size()];
        if (m.ms <= ms) return &m;
    }
    return nullptr;
}

// The queue in front of the link as the reports since the last decision show
// it: the greatest lower bound of a packet's delay over the least delay of the
// last 30 s. (A lower bound, as a sender that sent nothing for a while makes
// any packet's upper bound long.)
double RateControl::delayQueueMs(int64_t nowMs) const {
    const double least = m_leastDelay.get(nowMs);
    if (least < 0 || m_windowDelayMs < 0) return 0;
    return std::max(0.0, m_windowDelayMs - least);
}

int RateControl::onReport(const std::vector<ReportBlock>& blocks, int64_t nowMs) {
    // The box silent for a while: an outage, whichever of its packets comes first after it.
    if (m_lastRtcpMs >= 0 && nowMs - m_lastRtcpMs > kReportGapMs) m_afterSilence = true;
    m_lastRtcpMs = nowMs;
    // Only the video stream's block counts: the retransmission stream's (or
    // any other) may come first or last in the same packet.
    auto it = std::find_if(blocks.begin(), blocks.end(), [this](const ReportBlock& b) { return b.ssrc == m_ssrc; });
    if (it == blocks.end()) return m_rate;
    const ReportBlock& block = *it;
    m_haveVideoReport = true;

    if (m_markCount > 0) {
        const Mark& previous = m_marks[(m_markCount - 1) % m_marks.size()];
        const auto advance = static_cast<int32_t>(block.highestSeq - previous.highest);
        if (advance < 0) return m_rate;  // an older report, overtaken
        // A box that was silent (an outage), or one that started counting
        // anew: judged anew. A box that kept sending feedback but few reports
        // (its report interval grows with long lists of lost packets) is
        // judged across the stretch: that is congestion at its worst.
        if (advance > 0x7FFF || m_afterSilence) {
            m_markCount = 0;
            m_haveWindow = false;
            m_windowDelayMs = -1;
            m_windowRttSum = 0;
            m_windowRtts = 0;
        }
    }

    m_afterSilence = false;
    Mark mark{block.highestSeq, block.cumulativeLost, nowMs, m_video.bytes, m_rtx.bytes};
    if (m_rtxSsrc != 0) {
        auto rtx = std::find_if(blocks.begin(), blocks.end(), [this](const ReportBlock& b) { return b.ssrc == m_rtxSsrc; });
        const Sent* rtxHighest = rtx == blocks.end() ? nullptr : m_rtx.find(rtx->highestSeq, nowMs);
        if (rtxHighest) {
            mark.rtxKnown = true;
            mark.rtxHighest = rtx->highestSeq;
            mark.rtxLost = rtx->cumulativeLost;
            mark.rtxBytesThrough = rtxHighest->bytesThrough;
        }
    }
    if (const Sent* highest = m_video.find(block.highestSeq, nowMs)) {
        mark.known = true;
        mark.bytesThrough = highest->bytesThrough;
        mark.highestSentMs = highest->ms;
        // The box had this packet when it reported: sending to report is at
        // least its delay (plus the report's way back), the least of these
        // over a while the delay of an empty link.
        m_leastDelay.add(static_cast<double>(nowMs - highest->ms), nowMs);
    }
    if (const Sent* later = m_video.find(block.highestSeq + 3, nowMs)) {
        // The three packets after it were sent and had not arrived: the third
        // has been on its way at least this long, unless all three were lost
        // (rare, and then the frame gap after them bounds the error).
        m_windowDelayMs = std::max(m_windowDelayMs, static_cast<double>(nowMs - later->ms));
    }
    if (block.rttMs >= 0) {
        m_leastRtt.add(block.rttMs, nowMs);
        m_windowRttSum += block.rttMs;
        ++m_windowRtts;
    }
    m_marks[m_markCount % m_marks.size()] = mark;
    ++m_markCount;

    if (!m_haveWindow) {
        m_windowStart = mark;
        m_haveWindow = true;
        return m_rate;
    }
    const int64_t span = nowMs - m_windowStart.ms;
    const auto expected = static_cast<int64_t>(static_cast<uint32_t>(mark.highest - m_windowStart.highest));
    const int32_t lost = counterDelta(mark.lost, m_windowStart.lost);
    const double loss = expected > 0 ? std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0) : 0.0;
    const bool badNews = loss > kLossHigh || delayQueueMs(nowMs) > kQueueMs;
    // Starting up or draining a queue: every quarter of a second whatever the
    // news (once enough packets tell it).
    const bool quick = (m_probing || m_restoreKbps > 0) && span >= kProbeStepMs && expected >= kEarlyDecisionPackets;
    if (span >= kDecisionMs || quick ||
        (span >= kEarlyDecisionMs && expected >= kEarlyDecisionPackets && badNews))
        decide(mark);
    return m_rate;
}

void RateControl::decide(const Mark& now) {
    const Mark& start = m_windowStart;
    const int64_t span = now.ms - start.ms;
    const auto expected = static_cast<int64_t>(static_cast<uint32_t>(now.highest - start.highest));
    const int32_t lost = counterDelta(now.lost, start.lost);
    m_loss = expected > 0 ? std::clamp(static_cast<double>(lost) / expected, 0.0, 1.0) : 0.0;

    const double delayQueue = delayQueueMs(now.ms);
    const double leastRtt = m_leastRtt.get(now.ms);
    const double rttQueue =
        m_windowRtts > 0 && leastRtt >= 0 ? std::max(0.0, m_windowRttSum / m_windowRtts - leastRtt) : 0.0;
    m_queueMs = std::max(delayQueue, rttQueue);
    const bool standing = delayQueue > kQueueMs || rttQueue > kRttQueueMs;
    if (delayQueue < kQueueMs / 2 && rttQueue < kRttQueueMs / 2) m_standingQueueArmed = true;

    // What the link delivered over about the last second, and whether it
    // carried what was sent meanwhile.
    m_deliveredKbps = -1;
    bool growing = false;
    bool quiet = false;   // sending far below the rate
    bool lagging = false;  // what arrived left the sender faster than it arrived
    double recentKbps = -1;  // delivered over the last half second
    double rtxKbps = 0;      // retransmissions sent over the last second
    bool recentlyLagging = false;  // over the last half second, by a finer measure
    const Mark* from = markAtOrBefore(now.ms - kRateSpanMs);
    if (!from) from = &start;
    const int64_t rateSpan = now.ms - from->ms;
    if (from->known && now.known && rateSpan >= kLeastRateSpanMs) {
        const double sent = static_cast<double>(now.sentBytes - from->sentBytes);
        rtxKbps = static_cast<double>(now.rtxSentBytes - from->rtxSentBytes) * 8.0 / static_cast<double>(rateSpan);
        m_deliveredKbps = static_cast<int>(std::lround(deliveredKbps(*from, now)));
        // A link that just slowed down: the last half second tells more than
        // the whole second, half of which was before the change.
        const Mark* recent = markAtOrBefore(now.ms - kRateSpanMs / 2);
        if (recent && recent != from && now.ms - recent->ms >= kLeastRateSpanMs) {
            recentKbps = deliveredKbps(*recent, now);
            recentlyLagging = recent->known && static_cast<double>(now.highestSentMs - recent->highestSentMs) <
                                                   kProbeCarried * static_cast<double>(now.ms - recent->ms);
        }
        // Only while the sender sends enough for the box's highest packet to
        // tell: a few packets a second say nothing about a queue.
        quiet = sent * 8.0 / rateSpan < kQuiet * m_rate;
        lagging = static_cast<double>(now.highestSentMs - from->highestSentMs) < kCarried * static_cast<double>(rateSpan);
        // A quiet sender's few packets say little about a queue on their own.
        growing = !quiet && lagging;
    }

    const bool congested = m_loss > kLossHigh || growing || (standing && m_standingQueueArmed);
    const int64_t sinceCut = m_lastDecreaseMs < 0 ? INT64_MAX : now.ms - m_lastDecreaseMs;
    double next = m_rate;
    if (m_restoreKbps > 0 && m_loss <= kLossHigh && (delayQueue < kDrainedMs || sinceCut >= kDrainLongestMs)) {
        // Drained: back to 90 % of the link (what arrives now left before or
        // during the drain and tells nothing of a queue).
        next = std::max(m_rate, m_restoreKbps);
        m_restoreKbps = 0;
    } else if (congested) {
        // What a quiet sender (a still screen) got through is the link's rate
        // only when the link did not carry all of it; else (loss on a radio
        // link) down by half the loss.
        // The capacity is the lesser of the two figures. Out of the
        // start-up's climb the link was full only lately: the rate goes to
        // the last half second's figure even when it is the greater (it may
        // hold a burst the link let through; the capacity then keeps the rate
        // from climbing above it).
        int lowerKbps = m_deliveredKbps;
        if (recentKbps >= 0 && (m_deliveredKbps < 0 || recentKbps < m_deliveredKbps))
            lowerKbps = static_cast<int>(std::lround(recentKbps));
        if (recentKbps >= 0 && m_probing) m_deliveredKbps = static_cast<int>(std::lround(recentKbps));
        else m_deliveredKbps = lowerKbps;
        const bool measured = m_deliveredKbps >= 0 && (!quiet || lagging);
        // Right after a cut what was sent before it still arrives late: only
        // a link that delivers less still cuts again, and without a measure
        // nothing does.
        const bool held = sinceCut < kRecutHoldMs;
        // A queue that grew in front of the link (which drops what comes once
        // it is full) drains at what the link delivers beyond the rate: a
        // moment further down, then back to the 90 %. (A delay while the
        // link carries all and loses little is a longer path, nothing to drain.)
        double drainShare = kBackOff;
        if (measured && (lagging || m_loss > kLossHigh) && delayQueue > kQueueMs && delayQueue < kDrainQueueMostMs)
            drainShare = std::max(kDrainLeast, kBackOff - (delayQueue - kQueueMs) / kDrainMs);
        // While draining, the retransmissions (after a loss, a good part of
        // the link) count against it too.
        const double drainKbps = drainShare < kBackOff
                                     ? std::max(kDrainLeast * drainShare * m_deliveredKbps,
                                                drainShare * m_deliveredKbps - rtxKbps)
                                     : drainShare * m_deliveredKbps;
        if (measured)
            next = held ? std::min<double>(m_rate, drainKbps) : std::min<double>(drainKbps, kBackOff * m_rate);
        else if (!held)
            next = m_rate * (m_loss > kLossHigh ? 1.0 - 0.5 * m_loss : kBackOff);
        m_probing = false;
        if (next < m_rate) {
            m_lastDecreaseMs = now.ms;
            if (measured) m_capacityKbps = lowerKbps;
            if (standing) m_standingQueueArmed = false;
            // Back to 90 % of the link (never up) once drained; a cut while
            // draining lowers what it goes back to.
            const int restore =
                measured ? static_cast<int>(std::lround(
                               std::min<double>(kBackOff * m_deliveredKbps, m_restoreKbps > 0 ? m_restoreKbps : m_rate)))
                         : 0;
            if (drainShare < kBackOff) m_restoreKbps = m_restoreKbps > 0 ? std::min(m_restoreKbps, restore) : restore;
            else if (m_restoreKbps > 0) m_restoreKbps = std::min(m_restoreKbps, restore);
            if (m_restoreKbps <= next) m_restoreKbps = 0;
        } else if (m_restoreKbps > 0 && measured) {
            // Still draining: the queue is the link's rate at work, the better
            // measure after a sudden slowdown (the cut's figure still held
            // some of the time before it).
            m_restoreKbps = std::min(m_restoreKbps, static_cast<int>(std::lround(kBackOff * m_deliveredKbps)));
            m_capacityKbps = std::min(m_capacityKbps, lowerKbps);
        }
    } else if (m_restoreKbps > 0) {
        // Draining: the rate stays until the queue is gone (above).
    } else if (m_probing) {
        // Start-up: up while the link carries all a busy sender gives it; a
        // quiet one (a still screen) shows nothing of the link and climbs as
        // after a cut.
        // Loss alone (a radio link) is no sign of the link's rate: only above
        // a tenth, which is congestion anyway.
        if (m_queueMs < kQueueMs / 2 && m_deliveredKbps >= 0 && !quiet && !lagging && !recentlyLagging)
            next = m_rate * std::pow(kProbeUp, std::min(4.0, static_cast<double>(span) / kProbeStepMs));
        else if (m_queueMs < kQueueMs / 2)
            next = m_rate * std::pow(kUpPerSecond, std::min(2.0, static_cast<double>(span) / 1000.0));
        if (next >= m_max) m_probing = false;
    } else if (m_loss < kLossClean && m_queueMs < kQueueMs / 2 && sinceCut >= kHoldAfterDecreaseMs) {
        if (m_capacityKbps > 0 && m_deliveredKbps > kGrown * m_capacityKbps) m_capacityKbps = -1;
        const double seconds = std::min(2.0, static_cast<double>(span) / 1000.0);
        if (m_capacityKbps > 0 && m_rate >= kNearCapacity * m_capacityKbps)
            next = m_rate + kAdditivePerSecond * m_capacityKbps * seconds;
        else
            next = m_rate * std::pow(kUpPerSecond, seconds);
        if (m_capacityKbps > 0 && sinceCut < kCapacityKeepMs)
            next = std::max<double>(m_rate, std::min(next, kCeiling * m_capacityKbps));
    }
    setRate(next);

    m_windowStart = now;
    m_windowDelayMs = -1;
    m_windowRttSum = 0;
    m_windowRtts = 0;
}

void RateControl::setRate(double kbps) {
    m_rate = std::clamp(static_cast<int>(std::lround(kbps)), m_floor, m_max);
}

}  // namespace mediapump
