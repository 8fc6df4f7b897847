/*
 * Turns notifications from the stages of a stream into counters, latency samples and JSON members.
 * A video packet is followed by its sequence number from the socket to the jitter buffer's output;
 * from there a picture is followed by its presentation time, through ordered maps whose entries
 * are moved or erased as it passes the depayloader, the decoder and the sink. A stage that finds
 * no entry for a picture still counts it but takes no time sample, so the calls for one picture
 * have to come in stage order. Sound goes into a ring of recent samples, which is only measured
 * when its JSON is asked for.
 */
#include "ReceiverStats.h"

#include "Pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace box {

namespace {

std::string number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

}  // namespace

void LatencyRing::add(double ms) {
    // Written as a negated range so that NaN, for which both comparisons are false, is left out
    // too.
    if (!(ms > -60000 && ms < 60000)) return;
    if (m_samples.size() < kCapacity) m_samples.push_back(ms);
    else m_samples[m_next++ % kCapacity] = ms;
}

// Sorts its own copy: the ring relies on its samples staying in order of arrival. The index is cut
// down to a whole number, so four samples at q 0.5 give 1.5, hence index 1, the lower of the
// middle two.
std::string quantileJson(std::vector<double> samples, double q) {
    if (samples.empty()) return "null";
    std::sort(samples.begin(), samples.end());
    return number(samples[size_t(q * double(samples.size() - 1))]);
}

std::pair<std::string, std::string> percentilesJson(std::vector<double> v) {
    if (v.empty()) return {"null", "null"};
    std::sort(v.begin(), v.end());
    return {number(v[(v.size() - 1) / 2]),
            number(v[std::min(v.size() - 1, size_t(std::ceil(0.95 * double(v.size()))) - 1)])};
}

void ReceiverStats::packetArrived(int videoSeq, int64_t nowUs) {
    ++m_packetsReceived;
    if (videoSeq < 0) return;
    // One slot per 16-bit sequence number, made with the first video packet and again after
    // startCall emptied the table. 0 marks a free slot, so a time of 0 would not be seen as an
    // arrival.
    if (m_arrivalBySeq.empty()) m_arrivalBySeq.assign(65536, 0);
    m_arrivalBySeq[size_t(videoSeq & 0xFFFF)] = nowUs;
}

void ReceiverStats::packetDropped(int videoSeq) {
    // Frees the slot, else a packet sent again under this number would be timed from the dropped
    // one's arrival. The packet stays in m_packetsReceived.
    if (videoSeq >= 0 && !m_arrivalBySeq.empty()) m_arrivalBySeq[size_t(videoSeq & 0xFFFF)] = 0;
}

void ReceiverStats::videoPacket(uint16_t seq, bool newStream, int64_t captureNs, bool lastOfPicture, uint64_t pts,
                                int64_t nowUs, int64_t wallNs) {
    ++m_videoPackets;
    // A packet sent again (or dropped as stale) has no arrival of its own here.
    if (!m_arrivalBySeq.empty() && m_arrivalBySeq[seq]) {
        const int64_t wait = nowUs - m_arrivalBySeq[seq];
        // Taken once: a second packet with this number finds 0 and adds no wait.
        m_arrivalBySeq[seq] = 0;
        ++m_jitterWaits;
        m_jitterWaitUs += wait;
        m_jitterWaitMaxUs = std::max(m_jitterWaitMaxUs, wait);
    }
    // Another stream's pictures carry times of another jitter buffer.
    if (newStream) m_captureByPts.clear();
    if (captureNs < 0) return;
    // The sender's and the network's share of the latency: capture to the
    // picture's last packet out of the jitter buffer.
    if (lastOfPicture) m_arrival.add(double(wallNs - captureNs) / 1e6);
    if (pts != kNoPts) {
        // The packets of one picture share its pts; emplace keeps the capture time of the first of
        // them.
        m_captureByPts.emplace(pts, captureNs);
        // Drops the smallest pts, which is the oldest picture as long as times rise.
        if (m_captureByPts.size() > kTimesKept) m_captureByPts.erase(m_captureByPts.begin());
    }
}

void ReceiverStats::accessUnit(bool key, size_t bytes, uint64_t pts, int64_t nowUs) {
    ++m_accessUnits;
    if (key) m_keyFrameMaxBytes = std::max<uint64_t>(m_keyFrameMaxBytes, bytes);
    if (pts == kNoPts) return;
    // Unlike the capture times, a second unit with the same pts replaces the time of the first.
    m_depayloadedByPts[pts] = nowUs;
    if (m_depayloadedByPts.size() > kTimesKept) m_depayloadedByPts.erase(m_depayloadedByPts.begin());
}

void ReceiverStats::pictureSize(int width, int height) {
    m_width = width;
    m_height = height;
}

void ReceiverStats::decoded(uint64_t pts, bool onScreen, int64_t nowUs, int64_t wallNs) {
    ++m_frames;
    if (pts == kNoPts) return;
    auto unit = m_depayloadedByPts.find(pts);
    if (unit != m_depayloadedByPts.end()) {
        ++m_decodes;
        m_decodeUs += nowUs - unit->second;
        // Units with a smaller pts go as well, as the decoder has passed them. With 100, 200 and
        // 300 waiting, a picture at 200 removes 100 and 200; one at 100 coming out afterwards is
        // counted in m_frames but not timed.
        m_depayloadedByPts.erase(m_depayloadedByPts.begin(), std::next(unit));
    }
    auto it = m_captureByPts.find(pts);
    if (it == m_captureByPts.end()) return;
    m_latency.add(double(wallNs - it->second) / 1e6);
    if (onScreen) {
        // Has to come before the erase below, which invalidates `it`. The capture time moves on so
        // that shown can measure from the same start.
        m_shownByPts[it->first] = it->second;
        if (m_shownByPts.size() > kTimesKept) m_shownByPts.erase(m_shownByPts.begin());
    }
    m_captureByPts.erase(m_captureByPts.begin(), std::next(it));
}

void ReceiverStats::shown(uint64_t pts, bool onScreen, int64_t wallNs) {
    ++m_framesShown;
    if (!onScreen || pts == kNoPts) return;
    auto it = m_shownByPts.find(pts);
    if (it == m_shownByPts.end()) return;
    m_shown.add(double(wallNs - it->second) / 1e6);
    // Pictures before it were dropped on the way (the window was busy).
    m_shownByPts.erase(m_shownByPts.begin(), std::next(it));
}

// Counters and latency rings run on across calls. The pictures still on their way to the screen
// are kept too; forgetShown drops those separately.
void ReceiverStats::startCall() {
    m_captureByPts.clear();
    m_arrivalBySeq.clear();
    m_depayloadedByPts.clear();
}

std::string ReceiverStats::json(const StreamFigures& stream, const PipelineFigures& pipeline,
                                const std::string& sound) {
    const auto [p50, p95] = percentilesJson(m_latency.samples());
    const auto [shownP50, shownP95] = percentilesJson(m_shown.samples());
    const char* screen = pipeline.screen == PipelineFigures::Screen::None      ? "null"
                         : pipeline.screen == PipelineFigures::Screen::Picture ? "\"picture\""
                                                                                : "\"idle\"";

    // snprintf cuts a longer text instead of overrunning, which would break the JSON line, so a
    // new member here needs a larger buffer.
    char waits[160];
    std::snprintf(waits, sizeof waits,
                  ",\"jitter_wait_mean_ms\":%.2f,\"jitter_wait_max_ms\":%.2f,\"decodes\":%llu,"
                  "\"decode_mean_ms\":%.2f",
                  m_jitterWaits ? double(m_jitterWaitUs) / double(m_jitterWaits) / 1000.0 : 0.0,
                  double(m_jitterWaitMaxUs) / 1000.0, static_cast<unsigned long long>(m_decodes),
                  m_decodes ? double(m_decodeUs) / double(m_decodes) / 1000.0 : 0.0);
    // Only after `waits` holds the value. The sums behind the two means are not reset, so those
    // cover the object's whole life.
    m_jitterWaitMaxUs = 0;

    // `sound` must be non-empty and without a comma at either end, since both are added here;
    // `waits` brings its own leading comma. Missing percentiles arrive as the bare word null.
    return "\"frames\":" + std::to_string(m_frames) + ",\"key_frames\":" + std::to_string(stream.keyFrames) +
           ",\"recoveries\":" + std::to_string(stream.recoveries) + ",\"width\":" + std::to_string(m_width) +
           ",\"height\":" + std::to_string(m_height) + ",\"video_packets\":" + std::to_string(m_videoPackets) +
           ",\"packets_lost\":" + std::to_string(stream.lostPackets) +
           ",\"packets_stale\":" + std::to_string(stream.stalePackets) +
           ",\"packets_repaired\":" + std::to_string(pipeline.repaired) +
           ",\"damaged_ms\":" + std::to_string(stream.damagedMs) + ",\"rtcp_received\":" +
           std::to_string(m_rtcpReceived) + ",\"rtcp_sent\":" + std::to_string(m_rtcpSent) +
           ",\"foreign_packets\":" + std::to_string(pipeline.foreignPackets) +
           ",\"latency_samples\":" + std::to_string(m_latency.samples().size()) + ",\"latency_p50_ms\":" + p50 +
           ",\"latency_p95_ms\":" + p95 + ",\"shown_latency_samples\":" + std::to_string(m_shown.samples().size()) +
           ",\"shown_latency_p50_ms\":" + shownP50 + ",\"shown_latency_p95_ms\":" + shownP95 +
           ",\"screen\":" + screen + "," + sound +
           // The stages.
           ",\"arrival_p50_ms\":" + quantileJson(m_arrival.samples(), 0.5) +
           ",\"packets_received\":" + std::to_string(m_packetsReceived) +
           ",\"jitter_waits\":" + std::to_string(m_jitterWaits) + waits +
           ",\"access_units\":" + std::to_string(m_accessUnits) + ",\"frames_shown\":" +
           std::to_string(m_framesShown) + ",\"key_frame_max_bytes\":" + std::to_string(m_keyFrameMaxBytes) +
           ",\"receive_buffer_bytes\":" + std::to_string(pipeline.receiveBufferBytes) +
           ",\"socket_drops\":" + std::to_string(pipeline.socketDrops) +
           ",\"jitter_pushed\":" + std::to_string(pipeline.jitter.pushed) +
           ",\"jitter_lost\":" + std::to_string(pipeline.jitter.lost) +
           ",\"jitter_late\":" + std::to_string(pipeline.jitter.late) +
           ",\"jitter_duplicates\":" + std::to_string(pipeline.jitter.duplicates);
}

void SoundStats::format(bool s16, int rate, int channels) {
    // Rate 0 makes decoded ignore sound in other formats, while the ring is still sized and filled
    // with silence.
    m_rate = s16 ? rate : 0;
    m_channels = channels;
    // A tenth of a second: 48000 Hz gives 4800 slots. A negative rate gives an empty ring.
    m_tail.assign(size_t(std::max(rate, 0) / 10), 0.0f);
    m_tailNext = 0;
}

void SoundStats::decoded(const int16_t* pcm, size_t bytes) {
    if (m_channels <= 0 || m_rate <= 0 || m_tail.empty()) return;
    const size_t channels = size_t(m_channels);
    // A frame is one sample per channel: 1920 bytes of stereo are 480 frames. An incomplete frame
    // at the end is ignored.
    const size_t frames = bytes / (sizeof(int16_t) * channels);
    m_samples += frames;
    for (size_t i = 0; i < frames; ++i) {
        // The first channel only, scaled to the range from -1 to just below 1.
        m_tail[m_tailNext] = pcm[i * channels] / 32768.0f;
        m_tailNext = (m_tailNext + 1) % m_tail.size();
    }
}

std::string SoundStats::json() const {
    // The last 100 ms of sound, oldest first: its level and its pitch.
    const size_t n = m_tail.size();
    std::vector<float> tail(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // m_tailNext is the slot written next, hence the oldest sample. An empty ring never enters
        // the loop, so there is no division by zero.
        tail[i] = m_tail[(m_tailNext + i) % n];
        sum += double(tail[i]) * tail[i];
    }
    const double rms = n ? std::sqrt(sum / double(n)) : 0.0;
    // Needs as many samples as the ring holds, so that the initial zeros are not measured as
    // sound. An empty ring has rms 0 and never reaches tonePitch.
    const bool sound = m_samples >= n && rms > 0.003;  // about -50 dBFS
    const double pitch = sound ? tonePitch(tail.data(), n, m_rate) : 0.0;
    return "\"audio_packets\":" + std::to_string(m_packets) + ",\"audio_samples\":" + std::to_string(m_samples) +
           ",\"audio_rms\":" + number(rms) + ",\"audio_nonsilent\":" + (sound ? "true" : "false") +
           ",\"audio_freq_hz\":" + (pitch > 0 ? number(pitch) : std::string("null"));
}

}  // namespace box
