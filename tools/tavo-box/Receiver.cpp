#include "Receiver.h"

#include "Log.h"
#include "Pipeline.h"

#include <gst/audio/audio.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>

namespace box {

using gstkit::CapsRef;
using gstkit::GCharPtr;
using gstkit::GErrorPtr;
using gstkit::GstRef;
using gstkit::MessageRef;
using gstkit::SampleRef;

namespace {

constexpr gint64 KEY_FRAME_REQUEST_GAP_US = 500 * 1000;
// How long packets may arrive without a key frame before one is asked for; a
// sender's first key frame comes with its first packets.
constexpr gint64 KEY_FRAME_WAIT_US = 300 * 1000;
constexpr gint64 RESTART_GAP_US = 1000 * 1000;
constexpr size_t CAPTURE_TIMES_KEPT = 512;
constexpr size_t LATENCY_SAMPLES_KEPT = 100000;
constexpr uint8_t CAPTURE_TIME_EXTENSION_ID = 1;
// Seconds from 1900 (NTP era 0) to 1970.
constexpr int64_t NTP_UNIX_OFFSET_S = 2208988800LL;

int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// 32.32 fixed-point NTP time (big-endian) to nanoseconds since 1970.
int64_t ntpToUnixNs(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    int64_t seconds = int64_t(v >> 32) - NTP_UNIX_OFFSET_S;
    int64_t fraction = int64_t(((v & 0xFFFFFFFFu) * 1000000000ull) >> 32);
    return seconds * 1000000000 + fraction;
}

void addProbe(GstElement* element, const char* pad, GstPadProbeType type, GstPadProbeCallback callback, void* self) {
    GstRef<GstPad> p(gst_element_get_static_pad(element, pad));
    gst_pad_add_probe(p.get(), type, callback, self, nullptr);
}

void setIfPresent(GstElement* e, const char* property, gboolean value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), property)) g_object_set(e, property, value, nullptr);
}

// The caps of a CAPS event (not a new reference), else null.
GstCaps* capsOf(GstPadProbeInfo* info) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return nullptr;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    return caps;
}

uint16_t boundPort(GstElement* pipeline, const char* source) {
    GstRef<GstElement> src(gst_bin_get_by_name(GST_BIN(pipeline), source));
    int port = 0;
    g_object_get(src.get(), "port", &port, nullptr);
    return uint16_t(port);
}

}  // namespace

Receiver::Receiver(ReceiverConfig config) : m_config(std::move(config)) {
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Receiver::~Receiver() {
    stop();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

GstRef<GstElement> Receiver::buildVideo(std::string* error) {
    GstRef<GstElement> pipeline(gst_pipeline_new("box-video"));
    GstBin* bin = GST_BIN(pipeline.get());
    // Each element goes into the pipeline as it is made; the first one missing
    // ends the building, and the pipeline takes the others with it.
    std::string& problem = *error;
    auto add = [&](const char* factory, const char* name) {
        return problem.empty() ? gstkit::addElement(bin, factory, name, problem) : nullptr;
    };
    GstElement* src = add("udpsrc", "video-src");
    GstElement* jitter = add("rtpjitterbuffer", "video-jitter");
    GstElement* depay = add("rtph264depay", "video-depay");
    GstElement* decoder = add(m_config.decoder.c_str(), "video-decoder");
    GstElement* convert = m_config.headless ? nullptr : add("videoconvert", "video-convert");
    GstElement* sink = add(m_config.headless ? "fakesink" : "autovideosink", "video-sink");
    if (!problem.empty() || !gstkit::linkChain(bin, {src, jitter, depay, decoder, convert, sink}, problem))
        return nullptr;

    CapsRef caps(gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"));
    g_object_set(src, "address", m_config.bindAddress.c_str(), "port", m_config.videoPort, "caps", caps.get(),
                 "buffer-size", 4 * 1024 * 1024, nullptr);
    g_object_set(jitter, "latency", guint(m_config.latencyMs), "do-lost", TRUE, nullptr);
    // The depayloader asks upstream for a key frame when it finds a gap; the
    // probe on the jitter buffer turns that into a request to the sender.
    setIfPresent(depay, "request-keyframe", TRUE);
    setIfPresent(sink, "sync", FALSE);

    addProbe(jitter, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onVideoRtp, this);
    addProbe(jitter, "src", GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Receiver::onUpstreamEvent, this);
    addProbe(depay, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onAccessUnit, this);
    addProbe(decoder, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
             &Receiver::onDecoded, this);
    return pipeline;
}

GstRef<GstElement> Receiver::buildAudio(std::string* error) {
    GstRef<GstElement> pipeline(gst_pipeline_new("box-audio"));
    GstBin* bin = GST_BIN(pipeline.get());
    std::string& problem = *error;
    auto add = [&](const char* factory, const char* name) {
        return problem.empty() ? gstkit::addElement(bin, factory, name, problem) : nullptr;
    };
    GstElement* src = add("udpsrc", "audio-src");
    GstElement* jitter = add("rtpjitterbuffer", "audio-jitter");
    GstElement* depay = add("rtpopusdepay", "audio-depay");
    GstElement* decoder = add("opusdec", "audio-decoder");
    GstElement* convert = m_config.headless ? nullptr : add("audioconvert", "audio-convert");
    GstElement* resample = m_config.headless ? nullptr : add("audioresample", "audio-resample");
    GstElement* sink = add(m_config.headless ? "fakesink" : "autoaudiosink", "audio-sink");
    if (!problem.empty() ||
        !gstkit::linkChain(bin, {src, jitter, depay, decoder, convert, resample, sink}, problem))
        return nullptr;

    CapsRef caps(gst_caps_from_string("application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111"));
    g_object_set(src, "address", m_config.bindAddress.c_str(), "port", m_config.audioPort, "caps", caps.get(), nullptr);
    g_object_set(jitter, "latency", guint(m_config.latencyMs), nullptr);
    setIfPresent(sink, "sync", FALSE);

    addProbe(jitter, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onAudioRtp, this);
    addProbe(decoder, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
             &Receiver::onAudioDecoded, this);
    return pipeline;
}

bool Receiver::start(std::string* error) {
    if (m_wakeFd < 0) {
        *error = "cannot create the wake-up descriptor";
        return false;
    }
    // Without a display autovideosink falls back to sinks that crash outright.
    if (!m_config.headless && !g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) {
        *error = "no display for the window (set DISPLAY, or use --headless)";
        return false;
    }
    m_video = buildVideo(error);
    if (!m_video) return false;
    if (gst_element_set_state(m_video.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the video pipeline does not start (is the video port " + std::to_string(m_config.videoPort) +
                 " free?)";
        stop();
        return false;
    }
    m_videoPort = boundPort(m_video.get(), "video-src");
    if (!m_config.audio) return true;
    m_audio = buildAudio(error);
    if (!m_audio) {
        stop();
        return false;
    }
    if (gst_element_set_state(m_audio.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the audio pipeline does not start (is the audio port " + std::to_string(m_config.audioPort) +
                 " free?)";
        stop();
        return false;
    }
    m_audioPort = boundPort(m_audio.get(), "audio-src");
    return true;
}

bool Receiver::setFullScreen(bool on, std::string* error) {
    if (m_config.headless || !m_video) return true;
    GstRef<GstElement> sink(gst_bin_get_by_name(GST_BIN(m_video.get()), "video-sink"));
    return m_fullScreen.set(sink.get(), on, error);
}

void Receiver::stop() {
    for (GstRef<GstElement>* p : {&m_video, &m_audio}) {
        if (!*p) continue;
        gst_element_set_state(p->get(), GST_STATE_NULL);
        p->reset();
    }
    // Only now: the stopped sink draws into the window no more.
    m_fullScreen.close();
    std::lock_guard<std::mutex> guard(m_lock);
    m_stats.last.reset();
}

void Receiver::pollBus() {
    const gint64 now = g_get_monotonic_time();
    for (Pipeline* p : {&m_videoRun, &m_audioRun}) {
        GstElement* pipeline = (p == &m_videoRun ? m_video : m_audio).get();
        if (!pipeline) continue;
        // A stream that broke a pipeline must not end the box: it starts again on
        // the same port, at most once a second.
        if (p->restartAtUs && now >= p->restartAtUs) {
            logLine("%s restarts", GST_ELEMENT_NAME(pipeline));
            p->restartAtUs = 0;
            p->lastRestartUs = now;
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_element_set_state(pipeline, GST_STATE_PLAYING);
            if (pipeline == m_video.get()) expectKeyFrame();
        }
        GstRef<GstBus> bus(gst_element_get_bus(pipeline));
        for (;;) {
            MessageRef msg(gst_bus_pop_filtered(bus.get(), GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)));
            if (!msg) break;
            GError* err = nullptr;
            gchar* debug = nullptr;
            bool isError = GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR;
            if (isError) gst_message_parse_error(msg.get(), &err, &debug);
            else gst_message_parse_warning(msg.get(), &err, &debug);
            GErrorPtr error(err);
            GCharPtr details(debug);
            logLine("%s %s from %s: %s", GST_ELEMENT_NAME(pipeline), isError ? "error" : "warning",
                    GST_OBJECT_NAME(GST_MESSAGE_SRC(msg.get())), error ? error->message : "?");
            if (isError && !p->restartAtUs) p->restartAtUs = std::max(now, p->lastRestartUs + RESTART_GAP_US);
        }
    }
}

void Receiver::requestKeyFrame(const char* why) {
    gint64 now = g_get_monotonic_time();
    if (!m_keyFrameWhy.empty() || (m_lastRequestUs && now - m_lastRequestUs < KEY_FRAME_REQUEST_GAP_US)) return;
    m_lastRequestUs = now;
    m_keyFrameWhy = why;
    uint64_t one = 1;
    ssize_t n = write(m_wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the reader
}

bool Receiver::takeKeyFrameRequest(std::string* why) {
    uint64_t count;
    ssize_t n = read(m_wakeFd, &count, sizeof count);
    (void)n;  // nothing to drain is fine
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_keyFrameWhy.empty()) return false;
    *why = m_keyFrameWhy;
    m_keyFrameWhy.clear();
    return true;
}

void Receiver::expectKeyFrame() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stats.needKeyFrame = true;
    m_stats.needSinceUs = 0;
}

uint64_t Receiver::framesDecoded() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stats.frames;
}

GstPadProbeReturn Receiver::onVideoRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
    const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    int64_t capture = -1;
    gpointer ext = nullptr;
    guint extSize = 0;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, CAPTURE_TIME_EXTENSION_ID, 0, &ext, &extSize) &&
        extSize == 8)
        capture = ntpToUnixNs(static_cast<const uint8_t*>(ext));
    gst_rtp_buffer_unmap(&rtp);

    std::lock_guard<std::mutex> guard(self->m_lock);
    Stats& s = self->m_stats;
    ++s.videoPackets;
    // A new sender (or the same one started again) numbers its packets afresh:
    // its first sequence number is no loss.
    if (!s.haveSeq || ssrc != s.ssrc) {
        s.haveSeq = true;
        s.ssrc = ssrc;
        s.nextSeq = uint16_t(seq + 1);
    } else {
        uint16_t gap = uint16_t(seq - s.nextSeq);
        if (gap < 0x8000) {  // else a late or repeated packet
            if (gap > 0) {
                s.lostPackets += gap;
                s.needKeyFrame = true;
                self->requestKeyFrame("packets lost");
            }
            s.nextSeq = uint16_t(seq + 1);
        }
    }
    // Packets keep coming but no key frame: the sender started before we listened
    // or the key frame was lost, and the depayloader drops all until one comes.
    if (s.needKeyFrame) {
        const gint64 now = g_get_monotonic_time();
        if (!s.needSinceUs) s.needSinceUs = now;
        else if (now - s.needSinceUs > KEY_FRAME_WAIT_US) self->requestKeyFrame("no key frame in the stream");
    }
    if (capture >= 0 && GST_BUFFER_PTS_IS_VALID(buffer)) {
        s.captureByPts.emplace(GST_BUFFER_PTS(buffer), capture);
        if (s.captureByPts.size() > CAPTURE_TIMES_KEPT) s.captureByPts.erase(s.captureByPts.begin());
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
        std::lock_guard<std::mutex> guard(self->m_lock);
        // One comes as the stream is set up, before any picture; until the first
        // key frame the wait for it is judged in onVideoRtp instead.
        if (self->m_stats.keyFrames == 0) return GST_PAD_PROBE_OK;
        self->m_stats.needKeyFrame = true;
        self->requestKeyFrame("the depayloader found a gap");
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onAccessUnit(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    bool key = !GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT);
    std::lock_guard<std::mutex> guard(self->m_lock);
    if (key) {
        ++self->m_stats.keyFrames;
        self->m_stats.needKeyFrame = false;
        self->m_stats.needSinceUs = 0;
    } else if (self->m_stats.needKeyFrame) {
        self->requestKeyFrame("no key frame seen yet");
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onDecoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstVideoInfo vi;
        GstCaps* caps = capsOf(info);
        if (caps && gst_video_info_from_caps(&vi, caps)) {
            std::lock_guard<std::mutex> guard(self->m_lock);
            self->m_stats.width = GST_VIDEO_INFO_WIDTH(&vi);
            self->m_stats.height = GST_VIDEO_INFO_HEIGHT(&vi);
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const int64_t now = realtimeNs();
    CapsRef caps(gst_pad_get_current_caps(pad));
    SampleRef sample(gst_sample_new(buffer, caps.get(), nullptr, nullptr));

    std::lock_guard<std::mutex> guard(self->m_lock);
    Stats& s = self->m_stats;
    ++s.frames;
    s.last = std::move(sample);
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        auto it = s.captureByPts.find(GST_BUFFER_PTS(buffer));
        if (it != s.captureByPts.end()) {
            double ms = double(now - it->second) / 1e6;
            // A capture time more than a minute away is not from this machine's clock.
            if (ms > -60000 && ms < 60000) {
                if (s.latencyMs.size() < LATENCY_SAMPLES_KEPT) s.latencyMs.push_back(ms);
                else s.latencyMs[s.latencyNext++ % LATENCY_SAMPLES_KEPT] = ms;
            }
            s.captureByPts.erase(s.captureByPts.begin(), std::next(it));
        }
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onAudioRtp(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    std::lock_guard<std::mutex> guard(self->m_lock);
    ++self->m_stats.audioPackets;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onAudioDecoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstAudioInfo ai;
        GstCaps* caps = capsOf(info);
        if (caps && gst_audio_info_from_caps(&ai, caps)) {
            std::lock_guard<std::mutex> guard(self->m_lock);
            // opusdec gives 16-bit samples; anything else is counted as not decoded.
            bool s16 = GST_AUDIO_INFO_FORMAT(&ai) == GST_AUDIO_FORMAT_S16;
            self->m_stats.audioRate = s16 ? GST_AUDIO_INFO_RATE(&ai) : 0;
            self->m_stats.audioChannels = GST_AUDIO_INFO_CHANNELS(&ai);
            self->m_stats.audioTail.assign(size_t(GST_AUDIO_INFO_RATE(&ai) / 10), 0.0f);
            self->m_stats.audioTailNext = 0;
        }
        return GST_PAD_PROBE_OK;
    }
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    std::lock_guard<std::mutex> guard(self->m_lock);
    Stats& s = self->m_stats;
    if (s.audioChannels > 0 && s.audioRate > 0 && !s.audioTail.empty()) {
        const auto* pcm = reinterpret_cast<const int16_t*>(map.data);
        size_t frames = map.size / (sizeof(int16_t) * size_t(s.audioChannels));
        s.audioSamples += frames;
        for (size_t i = 0; i < frames; ++i) {
            s.audioTail[s.audioTailNext] = pcm[i * size_t(s.audioChannels)] / 32768.0f;
            s.audioTailNext = (s.audioTailNext + 1) % s.audioTail.size();
        }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

std::string Receiver::statsJson() const {
    std::lock_guard<std::mutex> guard(m_lock);
    const Stats& s = m_stats;
    auto number = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    std::string p50 = "null", p95 = "null";
    if (!s.latencyMs.empty()) {
        std::vector<double> v = s.latencyMs;
        std::sort(v.begin(), v.end());
        p50 = number(v[(v.size() - 1) / 2]);
        p95 = number(v[std::min(v.size() - 1, size_t(std::ceil(0.95 * double(v.size()))) - 1)]);
    }
    // The last 100 ms of sound: its level, and its pitch from the zero crossings.
    double sum = 0;
    size_t crossings = 0;
    const size_t n = s.audioTail.size();
    for (size_t i = 0; i < n; ++i) {
        float a = s.audioTail[(s.audioTailNext + i) % n];
        sum += double(a) * a;
        if (i > 0 && (a >= 0) != (s.audioTail[(s.audioTailNext + i - 1) % n] >= 0)) ++crossings;
    }
    const double rms = n ? std::sqrt(sum / double(n)) : 0.0;
    const bool sound = s.audioSamples >= n && rms > 0.003;  // about -50 dBFS
    std::string freq = sound ? number(double(crossings) / 2.0 / (double(n) / s.audioRate)) : "null";

    return "\"frames\":" + std::to_string(s.frames) + ",\"key_frames\":" + std::to_string(s.keyFrames) +
           ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
           ",\"video_packets\":" + std::to_string(s.videoPackets) +
           ",\"packets_lost\":" + std::to_string(s.lostPackets) +
           ",\"latency_samples\":" + std::to_string(s.latencyMs.size()) + ",\"latency_p50_ms\":" + p50 +
           ",\"latency_p95_ms\":" + p95 + ",\"audio_packets\":" + std::to_string(s.audioPackets) +
           ",\"audio_samples\":" + std::to_string(s.audioSamples) + ",\"audio_rms\":" + number(rms) +
           ",\"audio_nonsilent\":" + (sound ? "true" : "false") + ",\"audio_freq_hz\":" + freq;
}

bool Receiver::snapshot(const std::string& path, std::string* error) {
    SampleRef sample;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stats.last) sample.reset(gst_sample_ref(m_stats.last.get()));
    }
    if (!sample) {
        *error = "no picture decoded yet";
        return false;
    }
    CapsRef png(gst_caps_new_empty_simple("image/png"));
    GError* err = nullptr;
    SampleRef converted(gst_video_convert_sample(sample.get(), png.get(), 10 * GST_SECOND, &err));
    GErrorPtr failure(err);
    if (!converted) {
        *error = std::string("cannot encode the picture: ") + (failure ? failure->message : "unknown");
        return false;
    }
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(converted.get());
    bool ok = buffer && gst_buffer_map(buffer, &map, GST_MAP_READ);
    if (ok) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ok = f && std::fwrite(map.data, 1, map.size, f) == map.size;
        if (f && std::fclose(f) != 0) ok = false;
        gst_buffer_unmap(buffer, &map);
        if (!ok) *error = "cannot write " + path;
    } else {
        *error = "empty picture";
    }
    return ok;
}

}  // namespace box
