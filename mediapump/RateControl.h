// The video bit rate that follows what the link delivers, from the box's
// receiver reports about the video stream.
//
// What the box received is read from the cumulative counters of its report
// block about the video SSRC (extended highest sequence number, cumulative
// lost), between two such reports: the loss of that stretch, and how fast it
// arrived. The sender keeps, for every video packet it sent, when it left and
// how many bytes went before it, so two reports tell the bytes the link
// delivered over the time between them, and when the newest packet a report
// names left; the same of the retransmission stream's packets and block adds
// what the link carried of those (during congestion they take a good part of
// it). Three signals come of it:
// - loss above a tenth of the packets (a few percent is what Wi-Fi loses
//   anyway, and retransmission repairs it);
// - a growing queue: what reached the box over a second had left the sender
//   within much less than a second (the link carries less than it is given;
//   unlike the bytes sent meanwhile, this is the same on a long path and
//   while the rate rises);
// - a standing queue: the time from a packet's sending to the report naming it
//   (and that from the sending of the packets after it, not yet arrived), or
//   the reports' round trip, well above the least seen in the last 30 s
//   (a link that was slow from the start, or a slower path, is forgotten within
//   that window; the rate never stays low for good).
// The rate starts below the profile's (at most kStartKbps), so that the first
// key frame, whose size the encoder ties to the rate, fits a slow link, and the
// least delay is learnt from an empty queue; while the link carries all a busy
// sender gives it, the rate rises by a quarter every quarter of a second up to
// the profile's or the first sign of congestion. A box that sends no report
// about the stream within 2.5 s (one that knows no RTCP) gets the profile's
// rate, the stream it always got.
// On any of the signals the rate goes to 90 % of what the link delivered (over
// the last half second or second, whichever is less, but the last half second
// out of the start-up's climb; never up), and the lesser figure is kept as the
// link's capacity; a queue that grew beyond 40 ms makes the rate go lower for
// a moment, so that it drains within about half a second rather than ten
// times its length, and back to those 90 % once it is gone (or after a second
// at most). While the sender sends far less than its rate (a
// still screen) and the link carried all it was given, what arrived tells
// nothing of the link, and the rate goes down by half the loss instead. While
// clean, the rate rises by 8 % a second while far below that capacity, by 2 %
// of it a second near it, and stays under 95 % of it for 15 s after the cut, so
// that it does not climb into the same loss every few seconds; a link that
// delivers a tenth more than that capacity has grown, and the capacity is
// forgotten. Never above the profile's rate, never below a floor.
//
// Owned by the video branch, which serialises the calls (onSent on the
// streaming thread, onReport on the RTCP thread) under its own lock; the class
// has none and reads no clock: every time comes in as milliseconds on one
// monotonic clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mediapump {

// One report block of a receiver report, as the box sent it.
struct ReportBlock {
    uint32_t ssrc = 0;           // the stream it is about
    uint32_t highestSeq = 0;     // extended highest sequence number received
    int32_t cumulativeLost = 0;  // 24 bits signed on the wire, sign-extended
    double rttMs = -1;           // from its LSR and DLSR; negative: not known
};

// The round trip a block tells in milliseconds: its LSR and DLSR (1/65536 s)
// and its arrival as the middle 32 bits of an NTP time stamp on the clock the
// sender reports were stamped with. Negative when the block names no sender
// report (LSR 0) or the result makes no sense (the clock stepped).
double roundTripMs(uint32_t lsr, uint32_t dlsr, uint32_t arrivalNtp32);

class RateControl {
public:
    // The most a stream starts with before the link has shown what it carries.
    static constexpr int kStartKbps = 2000;

    // `maxKbps`: the profile's maxbitrate, which the rate never exceeds.
    // `videoSsrc`: the stream whose report blocks count. `startKbps`: where the
    // rate starts (within the floor and `maxKbps`); below `maxKbps` it rises
    // quickly while the link carries it.
    RateControl(int maxKbps, uint32_t videoSsrc, int startKbps);

    // A packet left: its stream, RTP sequence number and size on the wire.
    // The video stream's count; the first other stream is taken for the
    // retransmissions', whose delivered bytes count with the video's. Returns
    // the rate in kbit/s (the profile's once 2.5 s passed without a report
    // about the stream since the first packet).
    int onSent(uint32_t ssrc, uint16_t seq, int bytes, int64_t nowMs);
    // One RTCP packet from the box with its report blocks (about any streams,
    // in any order; none in a feedback-only packet). Returns the rate in kbit/s.
    int onReport(const std::vector<ReportBlock>& blocks, int64_t nowMs);

    int rate() const { return m_rate; }
    int floor() const { return m_floor; }
    // As judged last, for the log: loss (0..1), the standing queue in ms, the
    // delivered rate in kbit/s (negative: not known), the capacity (negative: none).
    double loss() const { return m_loss; }
    double queueMs() const { return m_queueMs; }
    int deliveredKbps() const { return m_deliveredKbps; }
    int capacityKbps() const { return m_capacityKbps; }

private:
    // The least of a value over the last 30 s, in one-second buckets.
    class WindowMin {
    public:
        void add(double value, int64_t nowMs);
        double get(int64_t nowMs) const;  // negative: nothing in the window

    private:
        struct Bucket {
            int64_t second = -1;
            double least = 0;
        };
        std::array<Bucket, 30> m_buckets{};
    };
    // What the sender knows of a packet it sent.
    struct Sent {
        uint16_t seq = 0;
        bool valid = false;
        int64_t ms = 0;
        uint64_t bytesThrough = 0;  // of all packets of its stream sent up to and including it
    };
    // The packets of one stream sent lately, by sequence number.
    template <std::size_t N>
    struct History {
        std::array<Sent, N> sent{};
        uint64_t bytes = 0;
        void add(uint16_t seq, int size, int64_t nowMs);
        const Sent* find(uint32_t seq, int64_t nowMs) const;
    };
    // A video report: the box's counters, when it came, what the sender had
    // sent by then, and what the sender knows of the highest packet it names.
    struct Mark {
        uint32_t highest = 0;
        int32_t lost = 0;
        int64_t ms = 0;
        uint64_t sentBytes = 0;     // all the sender had sent when it came
        uint64_t rtxSentBytes = 0;  // of them, the retransmissions'
        bool known = false;         // its highest packet is in the history
        uint64_t bytesThrough = 0;  // sent up to and including that packet
        int64_t highestSentMs = 0;  // when that packet left
        // The same of the retransmission stream's block in the same report.
        bool rtxKnown = false;
        uint32_t rtxHighest = 0;
        int32_t rtxLost = 0;
        uint64_t rtxBytesThrough = 0;
    };

    double deliveredKbps(const Mark& from, const Mark& to) const;
    void addDelaySamples(const Mark& mark);
    double delayQueueMs(int64_t nowMs) const;
    void decide(const Mark& now);
    void setRate(double kbps);

    int m_max;
    int m_floor;
    int m_rate;
    uint32_t m_ssrc;
    uint32_t m_rtxSsrc = 0;  // 0: none seen yet
    uint16_t m_rtxFirstSeq = 0;  // its first packet, and when it left
    int64_t m_rtxFirstMs = -1;
    History<8192> m_video;
    History<8192> m_rtx;

    // The recent video reports, newest last (a ring), for the delivered rate
    // over about a second whatever the decisions' spacing.
    std::array<Mark, 64> m_marks{};
    std::size_t m_markCount = 0;  // all marks added since the start (or a gap)
    const Mark* markAtOrBefore(int64_t ms) const;
    bool m_haveWindow = false;
    Mark m_windowStart;  // the report of the last decision
    // Over the reports since the last decision.
    double m_windowDelayMs = -1;  // the greatest lower bound of a packet's delay
    double m_windowRttSum = 0;
    int m_windowRtts = 0;
    WindowMin m_leastDelay, m_leastRtt;

    // Start-up: the rate rises quickly until the first congestion (or the
    // profile's rate); before any report about the stream it waits for one.
    bool m_probing = false;
    bool m_haveVideoReport = false;
    int64_t m_firstSentMs = -1;
    // Draining a queue after a cut: the rate to go back to once it is gone
    // (0: not draining).
    int m_restoreKbps = 0;

    int64_t m_lastRtcpMs = -1;         // any packet from the box, reports or feedback; -1: none yet
    bool m_afterSilence = false;       // the box was silent since the last video report
    int64_t m_lastDecreaseMs = -1;     // -1: none yet
    bool m_standingQueueArmed = true;  // a standing queue cuts once until it is gone
    double m_loss = 0;
    double m_queueMs = 0;
    int m_deliveredKbps = -1;
    int m_capacityKbps = -1;
};

}  // namespace mediapump
