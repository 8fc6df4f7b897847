#include "RateControl.h"

#include <algorithm>
#include <cmath>

namespace mediapump {

namespace {

// Loss above this is congestion (a few percent is what Wi-Fi loses anyway,
// and retransmission repairs it); below the lower bound the link is clean.
constexpr double kLossHigh = 0.10;
constexpr double kLossClean = 0.02;
// A round trip this much above the least seen is a queue in front of the
// bottleneck: the link is full before it loses anything.
constexpr double kQueueMs = 60.0;
// Down by 15 % on a growing queue; by half the loss on loss.
constexpr double kQueueDown = 0.85;
// Up by 8 % a decision, and only once two seconds passed since the last cut.
constexpr double kUp = 1.08;
constexpr int64_t kHoldAfterDecreaseMs = 2000;
// The least time the reports of one decision span.
constexpr int64_t kWindowMs = 500;

}  // namespace

RateControl::RateControl(int maxKbps)
    : m_max(std::max(1, maxKbps)), m_floor(std::max(1, std::min(m_max, std::max(300, m_max / 10)))), m_rate(m_max) {}

int RateControl::onReport(double lossFraction, double rttMs, int64_t nowMs) {
    if (rttMs >= 0 && (m_minRttMs < 0 || rttMs < m_minRttMs)) m_minRttMs = rttMs;
    ++m_reports;
    m_lossSum += std::clamp(lossFraction, 0.0, 1.0);
    if (rttMs >= 0) {
        ++m_rtts;
        m_rttSumMs += rttMs;
    }
    if (m_lastDecisionMs >= 0 && nowMs - m_lastDecisionMs < kWindowMs) return m_rate;
    const double loss = m_lossSum / m_reports;
    const double rtt = m_rtts ? m_rttSumMs / m_rtts : -1;
    m_lastDecisionMs = nowMs;
    m_reports = 0;
    m_lossSum = 0;
    m_rtts = 0;
    m_rttSumMs = 0;

    const bool queue = rtt >= 0 && m_minRttMs >= 0 && rtt > m_minRttMs + kQueueMs;
    double next = m_rate;
    if (loss > kLossHigh) {
        next = m_rate * (1.0 - 0.5 * loss);
        m_lastDecreaseMs = nowMs;
    } else if (queue) {
        next = m_rate * kQueueDown;
        m_lastDecreaseMs = nowMs;
    } else if (loss < kLossClean && (m_lastDecreaseMs < 0 || nowMs - m_lastDecreaseMs >= kHoldAfterDecreaseMs)) {
        next = m_rate * kUp;
    }
    m_rate = std::clamp(static_cast<int>(std::lround(next)), m_floor, m_max);
    return m_rate;
}

}  // namespace mediapump
