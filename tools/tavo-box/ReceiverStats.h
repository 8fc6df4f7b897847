// What the box counts of one incoming stream, stage by stage, for its stats
// line: packets off the socket and out of the jitter buffer (and how long each
// waited there), access units, decoded and shown pictures, the latencies from
// capture to each stage (rings of the latest samples, medians and 95th
// percentiles), and RTCP in and out; the sound's counters, level and pitch
// over its last 100 ms (SoundStats); and the JSON members made of them.
//
// Pure: no GStreamer. Times are passed in: monotonic microseconds (`nowUs`),
// wall-clock nanoseconds since 1970 (`wallNs`, compared with the capture
// times), and pictures are matched by their presentation time (`pts`,
// kNoPts: none). Not thread-safe: its owner guards it with its lock.
#pragma once

#include "StreamHealth.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace box {

// A sample ring: the first kCapacity samples, then the oldest replaced.
class LatencyRing {
public:
    static constexpr size_t kCapacity = 100000;
    // A latency more than a minute away is not from this machine's clock: left out.
    void add(double ms);
    const std::vector<double>& samples() const { return m_samples; }

private:
    std::vector<double> m_samples;
    size_t m_next = 0;
};

// The `q`-quantile (the sample at q of the way through the sorted samples), as
// a JSON number with two decimals; "null" without samples.
std::string quantileJson(std::vector<double> samples, double q);
// The median and the 95th percentile (nearest rank) as JSON numbers.
std::pair<std::string, std::string> percentilesJson(std::vector<double> samples);

// What the pipeline's elements, the socket and the peer gate count, for the same line.
struct PipelineFigures {
    enum class Screen { None, Idle, Picture };  // None: headless
    Screen screen = Screen::None;
    unsigned repaired = 0;  // packets the retransmission receiver gave back
    int receiveBufferBytes = 0;
    long long socketDrops = -1;
    uint64_t foreignPackets = 0;  // dropped as not the call's sender's, video and sound
    struct {
        uint64_t pushed = 0, lost = 0, late = 0, duplicates = 0;
    } jitter;  // the newest stream's jitter buffer
};

class ReceiverStats {
public:
    static constexpr uint64_t kNoPts = UINT64_MAX;

    // A packet off the video socket: `videoSeq` the sequence number of a video
    // packet (payload 96), -1 for anything else (RTX, not RTP).
    void packetArrived(int videoSeq, int64_t nowUs);
    // That packet never reaches the jitter buffer (dropped as stale).
    void packetDropped(int videoSeq);
    // A video packet out of the jitter buffer. `captureNs` its capture time
    // (-1: none), `lastOfPicture` its marker bit, `newStream` what StreamHealth
    // said of it.
    void videoPacket(uint16_t seq, bool newStream, int64_t captureNs, bool lastOfPicture, uint64_t pts,
                     int64_t nowUs, int64_t wallNs);
    void accessUnit(bool key, size_t bytes, uint64_t pts, int64_t nowUs);
    void pictureSize(int width, int height);
    // A decoded picture; `onScreen`: a screen shows the stream (so its
    // pictures are followed to the sink).
    void decoded(uint64_t pts, bool onScreen, int64_t nowUs, int64_t wallNs);
    // A picture reaches the element that draws it (or the headless sink).
    void shown(uint64_t pts, bool onScreen, int64_t wallNs);
    void rtcpReceived() { ++m_rtcpReceived; }
    void rtcpSent() { ++m_rtcpSent; }

    // A new call: what was matched by presentation time belongs to the call before.
    void startCall();
    // The pictures on their way to the screen are the call before's.
    void forgetShown() { m_shownByPts.clear(); }

    uint64_t frames() const { return m_frames; }
    uint64_t videoPackets() const { return m_videoPackets; }

    // The statistics as JSON members (no braces), the sound's (SoundStats::json)
    // among them. Resets the longest jitter buffer wait, which is the longest
    // since the line before.
    std::string json(const StreamFigures& stream, const PipelineFigures& pipeline, const std::string& sound);

private:
    // What waits to be matched by presentation time is bounded.
    static constexpr size_t kTimesKept = 512;

    uint64_t m_videoPackets = 0, m_frames = 0;
    uint64_t m_rtcpReceived = 0, m_rtcpSent = 0;
    int m_width = 0, m_height = 0;
    std::map<uint64_t, int64_t> m_captureByPts;  // wall ns, from the RTP header extension
    LatencyRing m_latency;                       // capture to decoded, per frame
    std::map<uint64_t, int64_t> m_shownByPts;    // decoded, not yet at the sink
    LatencyRing m_shown;                         // capture to the sink, per picture shown
    // Where pictures go, stage by stage: packets off the socket, the time each
    // spent in the jitter buffer, pictures out of the depayloader and into the
    // sink (after the display queue, which drops for a busy window).
    uint64_t m_packetsReceived = 0, m_accessUnits = 0, m_framesShown = 0;
    uint64_t m_keyFrameMaxBytes = 0;  // the largest key frame, for sizing the socket buffers
    LatencyRing m_arrival;            // capture to the picture's last packet, per picture
    std::vector<int64_t> m_arrivalBySeq;  // monotonic µs, 0: none waiting
    uint64_t m_jitterWaits = 0;
    int64_t m_jitterWaitUs = 0;
    int64_t m_jitterWaitMaxUs = 0;  // the longest since the last stats line
    // Time from the depayloader to the decoder's output, per picture.
    std::map<uint64_t, int64_t> m_depayloadedByPts;
    uint64_t m_decodes = 0;
    int64_t m_decodeUs = 0;
};

// The sound's counters, and its level and pitch over the last 100 ms.
class SoundStats {
public:
    void packet() { ++m_packets; }
    // The decoder's sound format: only 16-bit samples are counted.
    void format(bool s16, int rate, int channels);
    // Decoded sound, interleaved 16-bit samples.
    void decoded(const int16_t* pcm, size_t bytes);
    uint64_t packets() const { return m_packets; }
    // "audio_packets" to "audio_freq_hz" as JSON members (no braces).
    std::string json() const;

private:
    uint64_t m_packets = 0, m_samples = 0;
    int m_rate = 0, m_channels = 0;
    std::vector<float> m_tail;  // last 100 ms of the first channel, a ring
    size_t m_tailNext = 0;
};

}  // namespace box
