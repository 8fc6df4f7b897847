// What the box decides about the incoming video stream from what it sees of
// it: a packet that comes too late to show (the box stalled), sequence gaps
// (losses the jitter buffer could not repair), whether the picture is whole or
// waits for a key frame (or for a periodic intra-refresh sweep to complete),
// how long it was damaged, and when to ask the sender for a key frame (at most
// one request per half second, and only once it was taken).
//
// Pure: no GStreamer, no clock of its own. Every time is a monotonic time in
// microseconds that the caller passes in (never 0: 0 stands for "none").
// Not thread-safe: its owner (one per incoming stream) guards it with its lock.
#pragma once

#include <cstdint>
#include <string>

namespace box {

// The stream's figures for the statistics.
struct StreamFigures {
    uint64_t keyFrames = 0;
    uint64_t recoveries = 0;    // pictures made whole by an intra-refresh sweep
    uint64_t lostPackets = 0;   // sequence gaps after the jitter buffer
    uint64_t stalePackets = 0;  // dropped as too old to show
    int64_t damagedMs = 0;      // from a loss (or a stale drop) to the next whole picture
};

class StreamHealth {
public:
    // The least time between two key-frame requests.
    static constexpr int64_t kRequestGapUs = 500 * 1000;
    // How long packets may come without a key frame before one is asked for; a
    // sender's first key frame comes with its first packets.
    static constexpr int64_t kKeyFrameWaitUs = 300 * 1000;
    // A packet this much later than the stream's quickest packets (arrival
    // against RTP time) waited in a buffer while the box stalled: its picture
    // is history. A run of late packets longer than the second bound is the
    // stream's time base moving (a sender restarted its clock), not a backlog,
    // which drains in milliseconds.
    static constexpr int64_t kStaleAfterUs = 1000 * 1000;
    static constexpr int64_t kStaleRunRebaseUs = 2000 * 1000;

    // A packet off the socket, before the jitter buffer (90 kHz RTP time).
    // False: it is stale; drop it (a key frame is then asked for).
    bool arrival(uint32_t ssrc, uint32_t rtpTime, int64_t nowUs);
    // A packet out of the jitter buffer. True when it begins a new stream (a
    // new SSRC, or the first after a call's start): its first sequence number
    // is no loss.
    bool packet(uint32_t ssrc, uint16_t seq, int64_t nowUs);
    // The depayloader found a gap and wants a key frame.
    void depayloaderGap(int64_t nowUs);
    // An access unit out of the depayloader: a key frame, or a delta frame that
    // carries a recovery point of `sweep` frames (-1: none).
    void accessUnit(bool key, int sweep, int64_t nowUs);

    // A new sender: the next picture must be a key frame, but it is on its way.
    void expectKeyFrame();
    // A new call: the call before's damage ends, the sequence and the arrival
    // times start afresh, and a key frame is expected.
    void startCall(int64_t nowUs);

    bool needsKeyFrame() const { return m_needKeyFrame; }
    // True once after a request was made (time to wake whoever sends it).
    bool takeRaised();
    // The waiting request and why; clears it.
    bool takeRequest(std::string* why);

    StreamFigures figures(int64_t nowUs) const;

private:
    void request(const char* why, int64_t nowUs);
    void damaged(int64_t nowUs);
    void whole(int64_t nowUs);

    StreamFigures m_counts;     // damagedMs unused: see m_damagedUs
    int64_t m_damagedSinceUs = 0;  // 0: the picture is whole
    int64_t m_damagedUs = 0;       // ended stretches

    // Freshness of arriving packets, per SSRC.
    bool m_haveTransit = false;
    uint32_t m_transitSsrc = 0, m_lastRtpTime = 0;
    int64_t m_rtpTime = 0;       // unwrapped, 90 kHz
    int64_t m_minTransitUs = 0;  // arrival minus RTP time, the least seen
    int64_t m_staleSinceUs = 0;  // first of a run of stale packets; 0: none

    bool m_haveSeq = false;
    uint32_t m_ssrc = 0;  // the stream m_nextSeq belongs to
    uint16_t m_nextSeq = 0;

    bool m_needKeyFrame = true;
    // A stream (or call) just began: its key frame is on its way, and only a
    // wait longer than kKeyFrameWaitUs without one asks for another.
    bool m_startWait = true;
    int64_t m_needSinceUs = 0;  // first packet seen while waiting for a key frame
    // Periodic intra refresh: frames left until the sweep under way is
    // complete (-1: none), and the loss count when it began (a loss during it
    // spoils it).
    int m_recoveryLeft = -1;
    uint64_t m_lostAtRecovery = 0;

    std::string m_requestWhy;  // non-empty: a request waits
    int64_t m_lastRequestUs = 0;
    bool m_raised = false;
};

}  // namespace box
