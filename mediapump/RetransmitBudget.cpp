/*
 * Decides whether a requested packet may be sent again, paying for it with credit that sent media
 * earns. onMediaSent() counts bytes into a ring of time buckets, adds a share of them to the
 * credit and records the packet; request() looks that record up and spends the credit. Both call
 * slide() first, so that the window is current.
 */
#include "RetransmitBudget.h"

#include <algorithm>

namespace mediapump {

namespace {

constexpr int64_t kBucketMs = RetransmitBudget::kRateWindowMs / 10;

}  // namespace

void RetransmitBudget::slide(int64_t nowMs) {
    if (m_bucketStartMs < 0) {
        m_bucketStartMs = nowMs;
        return;
    }
    if (nowMs < m_bucketStartMs + kBucketMs) return;
    const int64_t steps = (nowMs - m_bucketStartMs) / kBucketMs;
    // The whole window has passed, so every bucket is stale.
    if (steps >= kBuckets) {
        m_buckets.fill(0);
    } else {
        for (int64_t i = 0; i < steps; ++i) {
            m_bucketAt = (m_bucketAt + 1) % kBuckets;
            m_buckets[static_cast<size_t>(m_bucketAt)] = 0;
        }
    }
    // Advances by whole buckets: after 2.5 of them the start moves by 2 and the half still counts.
    m_bucketStartMs += steps * kBucketMs;
    // The credit never holds more than the share of the window's bytes.
    m_credit = std::min(m_credit, kRtxShare * windowBytes());
}

void RetransmitBudget::limitTo(int kbps) {
    // 800 kbit/s is 100000 bytes a second, scaled to the window and the share; -1 means no limit.
    m_limitBytes = kbps > 0 ? kRtxShare * kbps * 1000.0 / 8.0 * static_cast<double>(kRateWindowMs) / 1000.0 : -1;
    if (m_limitBytes >= 0) m_credit = std::min(m_credit, m_limitBytes);
}

double RetransmitBudget::windowBytes() const {
    uint64_t sum = 0;
    for (uint64_t b : m_buckets) sum += b;
    return static_cast<double>(sum);
}

void RetransmitBudget::onMediaSent(uint16_t seq, size_t bytes, int64_t nowMs) {
    slide(nowMs);
    m_buckets[static_cast<size_t>(m_bucketAt)] += bytes;
    m_credit = std::min(m_credit + kRtxShare * static_cast<double>(bytes), kRtxShare * windowBytes());
    if (m_limitBytes >= 0) m_credit = std::min(m_credit, m_limitBytes);
    Entry& e = slot(seq);
    e.used = true;
    e.seq = seq;
    e.bytes = static_cast<uint32_t>(bytes);
    e.sentAgainMs = -1;
}

RetransmitBudget::Verdict RetransmitBudget::request(uint16_t seq, double rttMs, int64_t nowMs) {
    ++m_asked;
    slide(nowMs);
    Entry& e = slot(seq);
    // The slot may hold another packet by now.
    if (!e.used || e.seq != seq) return Verdict::Unknown;
    // Rounds to the nearest: 20.5 gives 21.
    const int64_t repeatMs = rttMs > 0 ? static_cast<int64_t>(rttMs + 0.5) : kNoRttRepeatMs;
    if (e.sentAgainMs >= 0 && nowMs - e.sentAgainMs < repeatMs) {
        ++m_repeats;
        return Verdict::Repeat;
    }
    // Refusal leaves sentAgainMs alone, so a later request can still succeed.
    if (m_credit < static_cast<double>(e.bytes)) {
        ++m_overBudget;
        return Verdict::OverBudget;
    }
    m_credit -= static_cast<double>(e.bytes);
    e.sentAgainMs = nowMs;
    ++m_sent;
    return Verdict::Send;
}

}  // namespace mediapump
