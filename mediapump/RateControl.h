// The video bit rate that follows the link, from the box's receiver reports:
// down at once when the box loses packets or the round trip grows (a queue
// fills in front of a slow link), up again slowly while the link is clean,
// never above the profile's rate and never below a floor. Reports are judged
// together over half a second at least: a box may report every few
// milliseconds, and the loss in each such report counts a handful of packets.
//
// Owned by the video branch; onReport is called on the RTCP receiving thread
// only (one report at a time), so the class has no lock of its own.
#pragma once

#include <cstdint>

namespace mediapump {

class RateControl {
public:
    // `maxKbps`: the profile's maxbitrate, where the rate starts and stays at most.
    explicit RateControl(int maxKbps);

    // One receiver report: the fraction of packets lost since the last one
    // (0..1) and the round trip in milliseconds (negative: not known yet),
    // at `nowMs` on a monotonic clock. Returns the new rate in kbit/s.
    int onReport(double lossFraction, double rttMs, int64_t nowMs);
    int rate() const { return m_rate; }
    int floor() const { return m_floor; }

private:
    int m_max;
    int m_floor;
    int m_rate;
    double m_minRttMs = -1;        // the least round trip seen: the link without a queue
    int64_t m_lastDecreaseMs = -1;  // -1: none yet
    int64_t m_lastDecisionMs = -1;  // -1: none yet (the first report is judged alone)
    // The reports since the last decision.
    int m_reports = 0;
    double m_lossSum = 0;
    int m_rtts = 0;
    double m_rttSumMs = 0;
};

}  // namespace mediapump
