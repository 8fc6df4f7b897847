// What the box may ask to be sent again, and what it gets: a packet named in a
// NACK goes out again at most once per round trip (once per 100 ms while no
// round trip is known), so a NACK that names one packet many times, or a flood
// of NACKs, sends it once; and the retransmitted bytes stay within a share of
// the media bytes sent over the last second (kRtxShare), so no request can make
// the sender send much more than the stream itself; and, once a rate control
// set the stream's rate, within that share of a second at that rate (the bytes
// of the last second were sent at a higher rate when the link just slowed
// down: their share would flood it).
//
// Pure: the clock comes in as milliseconds on a monotonic clock. Owned by the
// video branch, which serializes the calls (its own lock): onMediaSent from the
// payloader's streaming thread, request from the RTCP session's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mediapump {

class RetransmitBudget {
public:
    // Retransmission may add at most this share to the media bytes.
    static constexpr double kRtxShare = 0.30;
    // How long a packet sent again is not sent again while no round trip is known.
    static constexpr int64_t kNoRttRepeatMs = 100;
    // The media bytes the share is taken of: those of the last second.
    static constexpr int64_t kRateWindowMs = 1000;

    enum class Verdict {
        Send,        // send it again (its bytes are taken from the budget)
        Repeat,      // sent again less than a round trip ago: not again
        OverBudget,  // the share of the media rate is used up
        Unknown,     // not in the recent history (too old, or never sent)
    };

    // A media packet as it leaves: its sequence number and size.
    void onMediaSent(uint16_t seq, size_t bytes, int64_t nowMs);
    // A request to send packet `seq` again; `rttMs` the current round trip
    // (<= 0: not known).
    Verdict request(uint16_t seq, double rttMs, int64_t nowMs);
    // The stream's rate as the rate control set it (<= 0: none).
    void limitTo(int kbps);

    uint64_t asked() const { return m_asked; }
    uint64_t sent() const { return m_sent; }
    uint64_t repeats() const { return m_repeats; }
    uint64_t overBudget() const { return m_overBudget; }
    // The bytes retransmission may still spend now.
    double credit() const { return m_credit; }

private:
    struct Entry {
        bool used = false;
        uint16_t seq = 0;
        uint32_t bytes = 0;
        int64_t sentAgainMs = -1;  // -1: never sent again
    };
    // The recent packets by sequence number: 4,096 of them (seconds at any
    // screen-mirroring rate; the retransmission history holds one second).
    static constexpr size_t kHistory = 4096;
    Entry& slot(uint16_t seq) { return m_history[seq % kHistory]; }
    void slide(int64_t nowMs);
    double windowBytes() const;

    std::array<Entry, kHistory> m_history{};
    // Media bytes per tenth of the rate window, the newest at m_bucketAt.
    static constexpr int kBuckets = 10;
    std::array<uint64_t, kBuckets> m_buckets{};
    int m_bucketAt = 0;
    int64_t m_bucketStartMs = -1;  // -1: nothing sent yet
    double m_credit = 0;
    double m_limitBytes = -1;  // the share of a second at the set rate; < 0: none
    uint64_t m_asked = 0;
    uint64_t m_sent = 0;
    uint64_t m_repeats = 0;
    uint64_t m_overBudget = 0;
};

}  // namespace mediapump
