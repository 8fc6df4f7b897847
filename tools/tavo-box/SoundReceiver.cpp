/*
 * Plays the Opus RTP stream of one call, with three pad probes watching the data on its way. A
 * datagram first meets onArrival, which asks the gate whether it belongs to the call. What passes
 * is counted by onPacket behind the jitter buffer and measured by onDecoded behind the decoder.
 * The main thread builds and stops the pipeline, opens and closes the gate per call and reads the
 * figures, sharing gate and counters with the probes through m_lock. The pipeline is independent
 * of calls: it can run while the gate is closed.
 */
#include "SoundReceiver.h"
#include "BoxThread.h"

#include "Log.h"
#include "UdpSocket.h"

#include <gst/audio/audio.h>

namespace box {

using gstkit::CapsRef;
using gstkit::GstRef;

// The caller's error string doubles as the failure flag, so it must be empty on entry. After the
// first element that cannot be made, add() returns null for the rest and the first message is
// kept.
GstRef<GstElement> SoundReceiver::build(const SoundConfig& config, std::string* error) {
    GstRef<GstElement> pipeline(gst_pipeline_new("box-audio"));
    GstBin* bin = GST_BIN(pipeline.get());
    std::string& problem = *error;
    auto add = [&](const char* factory, const char* name) {
        return problem.empty() ? gstkit::addElement(bin, factory, name, &problem) : nullptr;
    };
    GstElement* src = add("udpsrc", "audio-src");
    GstElement* jitter = add("rtpjitterbuffer", "audio-jitter");
    GstElement* depay = add("rtpopusdepay", "audio-depay");
    GstElement* decoder = add("opusdec", "audio-decoder");
    // Headless, convert, resample and volume stay null and stand in the chain below as places left
    // out. A null from a failed add() never gets that far, because problem is checked first.
    GstElement* convert = config.headless ? nullptr : add("audioconvert", "audio-convert");
    GstElement* resample = config.headless ? nullptr : add("audioresample", "audio-resample");
    // Of several calls one is heard: the others' sound is decoded and counted, and silenced here.
    GstElement* volume = config.headless ? nullptr : add("volume", "audio-volume");
    GstElement* sink = add(config.headless ? "fakesink" : "autoaudiosink", "audio-sink");
    if (!problem.empty() ||
        !gstkit::linkChain(bin, {src, jitter, depay, decoder, convert, resample, volume, sink}, &problem))
        return nullptr;
    // setHeard may have been called before there was a volume element; its stored choice takes
    // effect here.
    if (volume) g_object_set(volume, "mute", !m_heard, nullptr);
    m_volume = volume;

    // Bare UDP says nothing about its content, so the caps supply what the next elements need: the
    // jitter buffer the clock rate, the depayloader the encoding.
    CapsRef caps(gst_caps_from_string("application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111"));
    g_object_set(src, "address", config.bindAddress.c_str(), "port", config.port, "caps", caps.get(), nullptr);
    g_object_set(jitter, "latency", guint(config.latencyMs), nullptr);
    // Without sync the sink renders buffers as they come instead of holding them until their
    // timestamps are due.
    gstkit::setIfPresent(sink, "sync", FALSE);

    // The probes hold a bare pointer to this object, so the pipeline must be stopped before the
    // object goes; the destructor does that.
    gstkit::addPadProbe(src, "src", GST_PAD_PROBE_TYPE_BUFFER, &SoundReceiver::onArrival, this);
    gstkit::addPadProbe(jitter, "src", GST_PAD_PROBE_TYPE_BUFFER, &SoundReceiver::onPacket, this);
    gstkit::addPadProbe(decoder, "src",
                        GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                        &SoundReceiver::onDecoded, this);
    return pipeline;
}

bool SoundReceiver::start(const SoundConfig& config, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    m_pipeline = build(config, error);
    if (!m_pipeline) return false;
    // Only an outright failure counts; a state change still under way is accepted.
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the audio pipeline does not start (is the audio port " + std::to_string(config.port) + " free?)";
        stop();
        return false;
    }
    // Read back after the state change, because a configured port of 0 is replaced by the bound
    // one only when udpsrc opens its socket.
    GstRef<GstElement> src(gst_bin_get_by_name(GST_BIN(m_pipeline.get()), "audio-src"));
    int port = 0;
    g_object_get(src.get(), "port", &port, nullptr);
    m_port = uint16_t(port);
    return true;
}

// May be called repeatedly, or with nothing started. Going to NULL waits for the streaming
// threads, so no probe runs afterwards; calling this with m_lock held could deadlock with a probe
// waiting for it.
void SoundReceiver::stop() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_pipeline) return;
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    m_volume = nullptr;
    m_pipeline.reset();
}

// Acts behind the decoder's probe, so muting leaves the figures unchanged. Without a volume
// element the choice is just remembered for the next build.
void SoundReceiver::setHeard(bool heard) {
    TC_ASSERT_ON(boxLoopThread());
    if (heard == m_heard) return;
    m_heard = heard;
    if (m_volume) g_object_set(m_volume, "mute", !heard, nullptr);
}

void SoundReceiver::pollBus(gint64 nowUs) {
    TC_ASSERT_ON(boxLoopThread());
    if (m_pipeline)
        gstkit::keepPlaying(m_pipeline.get(), m_restarts, nowUs,
                            [](const std::string& line) { logLine("%s", line.c_str()); });
}

void SoundReceiver::startCall(const std::string& peerAddress) {
    TC_ASSERT_ON(boxLoopThread());
    threadcheck::MutexLock guard(m_lock);
    m_gate.open(peerAddress);
}

// The pipeline and its port stay as they are. Packets already past the gate can still be decoded
// and counted.
void SoundReceiver::endCall() {
    TC_ASSERT_ON(boxLoopThread());
    threadcheck::MutexLock guard(m_lock);
    m_gate.close();
}

uint64_t SoundReceiver::foreignPackets() const {
    threadcheck::MutexLock guard(m_lock);
    return m_gate.foreignPackets();
}

uint64_t SoundReceiver::packets() const {
    threadcheck::MutexLock guard(m_lock);
    return m_stats.packets();
}

// The result has no braces of its own; the caller wraps it. "null" means there is no volume
// element: headless, or not running.
std::string SoundReceiver::statsJson() const {
    TC_ASSERT_ON(boxLoopThread());
    const std::string heard = m_volume ? (m_heard ? "true" : "false") : "null";
    threadcheck::MutexLock guard(m_lock);
    return m_stats.json() + ",\"audio_heard\":" + heard;
}

// Before the jitter buffer: the call's sender's stream, or nothing.
GstPadProbeReturn SoundReceiver::onArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<SoundReceiver*>(data);
    const gstkit::Datagram d = gstkit::readDatagram(GST_PAD_PROBE_INFO_BUFFER(info));
    std::string line;
    {
        // The lock ends with this block, so the main thread never waits for the log line written
        // below.
        threadcheck::MutexLock guard(self->m_lock);
        const gint64 now = g_get_monotonic_time();
        if (d.isRtp ? self->m_gate.acceptRtp(d.host, d.port, d.rtp.ssrc, PeerGate::Kind::Media, now)
                    : self->m_gate.acceptOther(d.host, d.port, now))
            return GST_PAD_PROBE_OK;
        if (!self->m_gate.takeLogLine(&line)) return GST_PAD_PROBE_DROP;
    }
    logLine("sound %s", line.c_str());
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn SoundReceiver::onPacket(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<SoundReceiver*>(data);
    threadcheck::MutexLock guard(self->m_lock);
    self->m_stats.packet();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn SoundReceiver::onDecoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<SoundReceiver*>(data);
    // The caps event precedes the first buffer, so the format is known before any samples are
    // measured.
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstAudioInfo ai;
        GstCaps* caps = gstkit::eventCaps(GST_PAD_PROBE_INFO_EVENT(info));
        if (caps && gst_audio_info_from_caps(&ai, caps)) {
            threadcheck::MutexLock guard(self->m_lock);
            // opusdec gives 16-bit samples; anything else is counted as not decoded.
            self->m_stats.format(GST_AUDIO_INFO_FORMAT(&ai) == GST_AUDIO_FORMAT_S16, GST_AUDIO_INFO_RATE(&ai),
                                 GST_AUDIO_INFO_CHANNELS(&ai));
        }
        return GST_PAD_PROBE_OK;
    }
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A buffer that cannot be mapped goes uncounted but still plays.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    {
        threadcheck::MutexLock guard(self->m_lock);
        // The size is in bytes, not samples: 20 ms of 48 kHz stereo is 960 * 2 * 2 = 3840.
        self->m_stats.decoded(reinterpret_cast<const int16_t*>(map.data), map.size);
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

}  // namespace box
