#include "Receiver.h"

#include "Log.h"
#include "Pipeline.h"
#include "Pitch.h"
#include "RecoveryPoint.h"

#include <gst/audio/audio.h>
#include <gst/net/gstnetaddressmeta.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gst/video/videooverlay.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>

namespace box {

using gstkit::CapsRef;
using gstkit::GCharPtr;
using gstkit::GErrorPtr;
using gstkit::GObjectRef;
using gstkit::GstRef;
using gstkit::MessageRef;
using gstkit::SampleRef;

namespace {

constexpr gint64 KEY_FRAME_REQUEST_GAP_US = 500 * 1000;
// How long packets may arrive without a key frame before one is asked for; a
// sender's first key frame comes with its first packets.
constexpr gint64 KEY_FRAME_WAIT_US = 300 * 1000;
constexpr gint64 RESTART_GAP_US = 1000 * 1000;
// A packet that arrives this much later than the stream's quickest packets
// (arrival against RTP time) waited in a buffer while the box stalled: its
// picture is history, and the box drops it and asks for a key frame. A run of
// late packets longer than the second bound is the stream's time base moving
// (a sender restarted its clock), not a backlog, which drains in milliseconds.
constexpr gint64 STALE_AFTER_US = 1000 * 1000;
constexpr gint64 STALE_RUN_REBASE_US = 2000 * 1000;
constexpr size_t CAPTURE_TIMES_KEPT = 512;
constexpr size_t LATENCY_SAMPLES_KEPT = 100000;
constexpr uint8_t CAPTURE_TIME_EXTENSION_ID = 1;
constexpr guint VIDEO_PAYLOAD_TYPE = 96;
// A 1080p60 key frame at the fastest profile's rate is about 100 KB, some 85
// packets; the kernel charges each about twice its size. 4 MB holds a burst of
// several such frames while the box is busy elsewhere.
constexpr int VIDEO_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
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

GObjectRef<GSocket> bindUdp(const std::string& address, int port, std::string* why) {
    GError* err = nullptr;
    GObjectRef<GSocket> s(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err));
    if (s) {
        GObjectRef<GInetAddress> inet(g_inet_address_new_from_string(address.c_str()));
        if (!inet) {
            *why = "not an IPv4 address: " + address;
            return nullptr;
        }
        GObjectRef<GSocketAddress> where(g_inet_socket_address_new(inet.get(), guint16(port)));
        if (!g_socket_bind(s.get(), where.get(), FALSE, &err)) s.reset();
    }
    GErrorPtr failure(err);
    if (!s && why->empty()) *why = failure ? failure->message : "unknown";
    return s;
}

uint16_t localPort(GSocket* socket) {
    GObjectRef<GSocketAddress> a(g_socket_get_local_address(socket, nullptr));
    return a ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a.get())) : 0;
}

// A capture time more than a minute away is not from this machine's clock.
void keepLatency(std::vector<double>& kept, size_t& next, double ms) {
    if (!(ms > -60000 && ms < 60000)) return;
    if (kept.size() < LATENCY_SAMPLES_KEPT) kept.push_back(ms);
    else kept[next++ % LATENCY_SAMPLES_KEPT] = ms;
}

// The median and the 95th percentile as JSON numbers ("null" without samples).
std::pair<std::string, std::string> percentiles(std::vector<double> v) {
    if (v.empty()) return {"null", "null"};
    auto number = [](double x) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", x);
        return std::string(b);
    };
    std::sort(v.begin(), v.end());
    return {number(v[(v.size() - 1) / 2]),
            number(v[std::min(v.size() - 1, size_t(std::ceil(0.95 * double(v.size()))) - 1)])};
}

// Datagrams the kernel dropped for the socket (a full receive buffer): the
// last column of its line in /proc/net/udp, found by the socket's inode; -1
// when there is no such line.
long long socketDrops(GSocket* socket) {
    struct stat st {};
    if (!socket || fstat(g_socket_get_fd(socket), &st) != 0) return -1;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string f[13];
        for (std::string& field : f) fields >> field;
        if (fields && f[9] == std::to_string(st.st_ino)) return std::atoll(f[12].c_str());
    }
    return -1;
}

// The q-quantile of `samples` as JSON: "null" without any.
std::string percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return "null";
    std::sort(samples.begin(), samples.end());
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", samples[size_t(q * double(samples.size() - 1))]);
    return text;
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
    GstElement* session = add("rtpbin", "video-session");
    GstElement* rtcpSrc = add("udpsrc", "video-rtcp-src");
    GstElement* rtcpSink = add("multiudpsink", "video-rtcp-sink");
    m_rtcpSink = rtcpSink;
    GstElement* depay = add("rtph264depay", "video-depay");
    GstElement* decoder = add(m_config.decoder.c_str(), "video-decoder");
    // A window shows the newest picture: a picture the window is still busy
    // with when the next one is decoded is dropped, not queued behind it.
    GstElement* display = m_config.headless ? nullptr : add("queue", "video-display-queue");
    // The decoded picture (its first sink pad) or the idle screen (the second).
    GstElement* screen = m_config.headless ? nullptr : add("input-selector", "video-screen");
    GstElement* convert = m_config.headless ? nullptr : add("videoconvert", "video-convert");
    GstElement* sink = add(m_config.headless ? "fakesink" : videoSinkName().c_str(), "video-sink");
    if (!problem.empty() || !gstkit::linkChain(bin, {depay, decoder, display, screen, convert, sink}, problem))
        return nullptr;
    if (display) {
        g_object_set(display, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
        gst_util_set_object_arg(G_OBJECT(display), "leaky", "downstream");
    }
    if (screen) {
        // What the selector does not show is dropped at once, never held back.
        g_object_set(screen, "sync-streams", FALSE, nullptr);
        GstRef<GstPad> picture(gst_element_get_static_pad(screen, "sink_0"));
        m_picturePad = picture.get();
        m_idlePad = m_idle.build(bin, screen, &problem);
        if (!m_idlePad || !m_picturePad) return nullptr;
        m_screen = screen;
        std::lock_guard<std::mutex> guard(m_screenLock);
        showPicture(false);
    }

    // The feedback the box gives: NACK for lost packets (the jitter buffer asks
    // for them again), PLI when the depayloader wants a key frame.
    CapsRef caps(gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
                                      "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true"));
    // The socket's receive buffer is sized once it is bound (in start).
    g_object_set(src, "socket", m_rtpSocket.get(), "close-socket", FALSE, "caps", caps.get(), nullptr);
    CapsRef rtcpCaps(gst_caps_new_empty_simple("application/x-rtcp"));
    g_object_set(rtcpSrc, "socket", m_rtcpSocket.get(), "close-socket", FALSE, "caps", rtcpCaps.get(), nullptr);
    g_object_set(rtcpSink, "socket", m_rtcpSocket.get(), "close-socket", FALSE, "sync", FALSE, "async", FALSE,
                 nullptr);
    g_object_set(session, "latency", guint(m_config.latencyMs), "do-lost", TRUE, "autoremove", TRUE,
                 "do-retransmission", TRUE, nullptr);
    // Before the receive pad is asked for: the retransmission receiver goes in with it.
    g_signal_connect(session, "request-aux-receiver", G_CALLBACK(&Receiver::makeRtxReceiver), this);
    g_signal_connect(session, "request-pt-map", G_CALLBACK(&Receiver::payloadCaps), nullptr);
    gst_util_set_object_arg(G_OBJECT(session), "rtp-profile", "avpf");
    g_signal_connect(session, "pad-added", G_CALLBACK(&Receiver::onStreamPad), this);
    g_signal_connect(session, "new-jitterbuffer", G_CALLBACK(&Receiver::onJitterBuffer), this);
    // The session's pads only now, so that they are made with the handlers above.
    if (!gst_element_link_pads(src, "src", session, "recv_rtp_sink_0") ||
        !gst_element_link_pads(rtcpSrc, "src", session, "recv_rtcp_sink_0") ||
        !gst_element_link_pads(session, "send_rtcp_src_0", rtcpSink, "sink")) {
        problem = "rtpbin does not link";
        return nullptr;
    }
    GObject* rtpSession = nullptr;
    g_signal_emit_by_name(session, "get-internal-session", 0u, &rtpSession);
    if (rtpSession) {
        // Reports every 20 ms (about 40 kbit/s, beside megabits of video): AVPF
        // allows one early packet between two regular ones, so a NACK waits at
        // most that long and its answer can still meet the jitter buffer's
        // deadline; a sender notices a silent box at once. The bandwidth given
        // to the reports is what lets the session send them that often.
        g_object_set(rtpSession, "rtcp-min-interval", guint64(20 * GST_MSECOND), "bandwidth", 10e6, "rtcp-rr-bandwidth", 100000,
                     nullptr);
        g_object_unref(rtpSession);
    }
    // The depayloader asks upstream for a key frame when it finds a gap; the
    // probe on the stream pad turns that into a request to the sender, and the
    // session sends a PLI beside it.
    setIfPresent(depay, "request-keyframe", TRUE);
    // Live input: a picture is shown when it is decoded, not when the clock says.
    setIfPresent(sink, "sync", FALSE);
    setIfPresent(sink, "qos", TRUE);
    // The decoder's threads work on the slices of one picture: frame threads
    // (its automatic choice on several cores) hold one picture per thread back,
    // about three frame intervals more latency on four cores. The client's
    // encoder writes several slices a picture.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "thread-type"))
        gst_util_set_object_arg(G_OBJECT(decoder), "thread-type", "slice");

    addProbe(src, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onArrival, this);
    addProbe(rtcpSrc, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onRtcpIn, this);
    addProbe(rtcpSink, "sink", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onRtcpOut, this);
    addProbe(depay, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onAccessUnit, this);
    addProbe(decoder, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
             &Receiver::onDecoded, this);
    // The decoder decodes into pictures of its own, never into the sink's: a
    // sink that hands out a few buffers of its own (the GL sink's pool) would
    // hold the decoder back to the pace it draws at, past the leaky queue.
    if (display)
        addProbe(decoder, "src", GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
                 [](GstPad*, GstPadProbeInfo* info, gpointer) {
                     return GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) == GST_QUERY_ALLOCATION
                                ? GST_PAD_PROBE_HANDLED
                                : GST_PAD_PROBE_OK;
                 },
                 nullptr);
    // The picture reaching the element that draws it. A sink that is a bin
    // (the GL sink) draws in its last element, after upload and conversion.
    GstElement* shown = sink;
    GstRef<GstElement> inner;
    if (GST_IS_BIN(sink)) {
        GstIterator* it = gst_bin_iterate_sinks(GST_BIN(sink));
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            inner.reset(GST_ELEMENT(g_value_dup_object(&item)));
            shown = inner.get();
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    addProbe(shown, "sink", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onShown, this);
    return pipeline;
}

// Packets sent again (RFC 4588, payload type 97 for 96, an SSRC of their own)
// become the lost packets they carry before the jitter buffer.
GstElement* Receiver::makeRtxReceiver(GstElement*, guint session, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstElement* rtx = gst_element_factory_make("rtprtxreceive", "video-rtx");
    if (!rtx) {
        logLine("missing element rtprtxreceive: lost packets are not asked for again");
        return nullptr;
    }
    GstStructure* types = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, 97u, nullptr);
    g_object_set(rtx, "payload-type-map", types, nullptr);
    gst_structure_free(types);
    self->m_rtxReceiver = rtx;
    return gstkit::rtpAuxBin(rtx, session);
}

GstCaps* Receiver::payloadCaps(GstElement*, guint, guint pt, gpointer) {
    if (pt == 96)
        return gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
                                    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true");
    if (pt == 97)
        return gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=97,"
                                    "apt=(int)96");
    return nullptr;
}

void Receiver::onJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_jitterBuffer.reset(GST_ELEMENT(gst_object_ref(jitterBuffer)));
}

// rtpbin makes a stream pad (and a jitter buffer) for every SSRC. The newest
// stream feeds the depayloader, which starts afresh (a flush); an older stream
// still draining is dropped until the session times it out.
void Receiver::onStreamPad(GstElement* session, GstPad* pad, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_")) return;
    GstRef<GstElement> depay(gst_bin_get_by_name(GST_BIN(GST_ELEMENT_PARENT(session)), "video-depay"));
    if (!depay) return;
    GstRef<GstPad> sink(gst_element_get_static_pad(depay.get(), "sink"));
    GstRef<GstPad> old(gst_pad_get_peer(sink.get()));
    if (old) {
        gst_pad_unlink(old.get(), sink.get());
        gst_pad_add_probe(
            old.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo*, gpointer) -> GstPadProbeReturn { return GST_PAD_PROBE_DROP; }, nullptr,
            nullptr);
        gst_pad_send_event(sink.get(), gst_event_new_flush_start());
        gst_pad_send_event(sink.get(), gst_event_new_flush_stop(TRUE));
    }
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onVideoRtp, self, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Receiver::onUpstreamEvent, self, nullptr);
    if (gst_pad_link(pad, sink.get()) != GST_PAD_LINK_OK) logLine("video stream %s does not link", GST_PAD_NAME(pad));
    else logLine("video stream %s", GST_PAD_NAME(pad));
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

// RTP on P and RTCP on P + 1, both bound before the pipeline is built, so a
// restarted pipeline keeps them. With port 0, a free pair is looked for.
bool Receiver::bindPortPair(std::string* error) {
    constexpr int kAttempts = 32;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string why;
        GObjectRef<GSocket> rtp = bindUdp(m_config.bindAddress, m_config.videoPort, &why);
        if (!rtp) {
            *error = "cannot bind the video port " + std::to_string(m_config.videoPort) + ": " + why;
            return false;
        }
        uint16_t port = localPort(rtp.get());
        GObjectRef<GSocket> rtcp = port < 65535 ? bindUdp(m_config.bindAddress, port + 1, &why) : nullptr;
        if (rtcp) {
            m_rtpSocket = std::move(rtp);
            m_rtcpSocket = std::move(rtcp);
            m_videoPort = port;
            return true;
        }
        if (m_config.videoPort != 0) {
            *error = "cannot bind the video RTCP port " + std::to_string(port + 1) + " (the video port + 1): " + why;
            return false;
        }
    }
    *error = "no free pair of video ports (RTP and RTCP) found";
    return false;
}

bool Receiver::start(std::string* error) {
    if (m_wakeFd < 0) {
        *error = "cannot create the wake-up descriptor";
        return false;
    }
    // Without a display the video sinks fail or crash.
    if (!m_config.headless && !g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) {
        *error = "no display for the window (set DISPLAY, or use --headless)";
        return false;
    }
    if (!bindPortPair(error)) return false;
    m_receiveBuffer = gstkit::sizeSocketBuffer(m_rtpSocket.get(), gstkit::SocketBuffer::Receive,
                                               VIDEO_RECEIVE_BUFFER_BYTES);
    if (m_receiveBuffer < VIDEO_RECEIVE_BUFFER_BYTES)
        logLine("video receive buffer %d KB, less than the %d KB asked: net.core.rmem_max caps it (a key frame "
                "that arrives while the box is busy may be lost)",
                m_receiveBuffer / 1024, VIDEO_RECEIVE_BUFFER_BYTES / 1024);
    else
        logLine("video receive buffer %d KB", m_receiveBuffer / 1024);
    m_video = buildVideo(error);
    if (!m_video) return false;
    if (!m_config.headless) giveWindow();
    if (gst_element_set_state(m_video.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the video pipeline does not start";
        stop();
        return false;
    }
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

std::string Receiver::videoSinkName() const {
    if (!m_config.videoSink.empty()) return m_config.videoSink;
    // The GL sink scales the picture to the window keeping its aspect ratio;
    // the X sink, everywhere X is, shows it at its own size.
    GstElementFactory* gl = gst_element_factory_find("glimagesink");
    if (gl) gst_object_unref(gl);
    return gl ? "glimagesink" : "ximagesink";
}

void Receiver::giveWindow() {
    std::string why;
    if (!m_fullScreen.open(m_config.windowTitle, &why)) {
        logLine("the picture shows in the video sink's own window: %s", why.c_str());
        return;
    }
    GstRef<GstElement> sink(gst_bin_get_by_name(GST_BIN(m_video.get()), "video-sink"));
    GstElement* overlay = sink.get();
    GstRef<GstElement> inner;
    if (!GST_IS_VIDEO_OVERLAY(overlay) && GST_IS_BIN(overlay)) {
        inner.reset(gst_bin_get_by_interface(GST_BIN(overlay), GST_TYPE_VIDEO_OVERLAY));
        overlay = inner.get();
    }
    if (!overlay || !GST_IS_VIDEO_OVERLAY(overlay)) {
        logLine("the video sink %s cannot draw into the box's window", videoSinkName().c_str());
        m_fullScreen.close();
        return;
    }
    // Once, before the sink starts; the window stays until the sink has stopped.
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(overlay), m_fullScreen.handle());
    m_overlay = overlay;
    if (m_config.fullScreenAlways && !m_fullScreen.set(true, &why)) logLine("cannot show full screen: %s", why.c_str());
    unsigned width = 0, height = 0;
    if (m_fullScreen.size(&width, &height)) m_idle.setSize(width, height);
    logLine("the picture shows in the box's window through %s", videoSinkName().c_str());
}

bool Receiver::setFullScreen(bool on, std::string* error) {
    if (m_config.headless || !m_video) return true;
    if (!m_fullScreen.set(on || m_config.fullScreenAlways, error)) return false;
    unsigned width = 0, height = 0;
    // At once: the idle screen takes the window's new size before the next picture.
    if (m_fullScreen.size(&width, &height)) m_idle.setSize(width, height);
    windowChanged();
    return true;
}

// The sink is told that its window changed: the X sink keeps the window's size
// from events it reads on a thread of its own, and until then centres the
// picture in the window's old size (off the window's middle, partly outside).
void Receiver::windowChanged() {
    if (m_overlay) gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_overlay));
}

void Receiver::stop() {
    for (GstRef<GstElement>* p : {&m_video, &m_audio}) {
        if (!*p) continue;
        gst_element_set_state(p->get(), GST_STATE_NULL);
        p->reset();
    }
    m_rtcpSink = nullptr;
    m_overlay = nullptr;
    m_rtxReceiver = nullptr;
    m_idle.forget();
    m_screen = nullptr;
    m_picturePad = m_idlePad = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_jitterBuffer.reset();
    }
    m_rtpSocket.reset();
    m_rtcpSocket.reset();
    // Only now: the stopped sink draws into the window no more.
    m_fullScreen.close();
    std::lock_guard<std::mutex> guard(m_lock);
    m_stats.last.reset();
}

void Receiver::pollBus() {
    const gint64 now = g_get_monotonic_time();
    if (m_screen && m_idle.due()) {
        unsigned width = 0, height = 0;
        if (m_fullScreen.size(&width, &height) && m_idle.setSize(width, height)) windowChanged();
        m_idle.refreshAddresses();
    }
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
            if (pipeline == m_video.get()) {
                expectKeyFrame();
                reapplyScreen();
            }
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
    m_stats.startWait = true;
    m_stats.needSinceUs = 0;
}

void Receiver::startCall() {
    bool streamed = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        streamed = m_stats.videoPackets > 0;
        // The call before's damage ends with it.
        if (m_stats.damagedSinceUs) {
            m_stats.damagedUs += g_get_monotonic_time() - m_stats.damagedSinceUs;
            m_stats.damagedSinceUs = 0;
        }
        m_stats.haveSeq = false;
        m_stats.haveTransit = false;
        m_stats.captureByPts.clear();
        m_stats.arrivalBySeq.clear();
        m_stats.depayloadedByPts.clear();
        m_stats.needKeyFrame = true;
        m_stats.startWait = true;
        m_stats.needSinceUs = 0;
    }
    // Back to READY and on: the session, its jitter buffers, the depayloader and
    // the decoder start empty, while the sockets (bound outside the pipeline)
    // keep the ports and what arrived meanwhile.
    {
        // The idle screen stays until the call's first picture is decoded.
        std::lock_guard<std::mutex> guard(m_screenLock);
        m_wantPicture = true;
        showPicture(false);
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stats.shownByPts.clear();
    }
    if (m_video && streamed) {
        gst_element_set_state(m_video.get(), GST_STATE_READY);
        gst_element_set_state(m_video.get(), GST_STATE_PLAYING);
        reapplyScreen();
    }
}

void Receiver::reapplyScreen() {
    std::lock_guard<std::mutex> guard(m_screenLock);
    showPicture(m_showPicture);
}

void Receiver::endCall() {
    std::lock_guard<std::mutex> guard(m_screenLock);
    m_wantPicture = false;
    showPicture(false);
}

void Receiver::setIdleInfo(IdleInfo info) {
    m_idle.setInfo(std::move(info));
    if (m_screen) logLine("idle screen: %s", m_idle.text().c_str());
}

void Receiver::showPicture(bool on) {
    m_showPicture = on;
    if (m_screen) g_object_set(m_screen, "active-pad", on ? m_picturePad : m_idlePad, nullptr);
}

uint64_t Receiver::framesDecoded() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stats.frames;
}

uint64_t Receiver::mediaPackets() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_stats.videoPackets + m_stats.audioPackets;
}

GstPadProbeReturn Receiver::onArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
        std::lock_guard<std::mutex> guard(self->m_lock);
        ++self->m_stats.packetsReceived;  // not RTP: the session drops it
        return GST_PAD_PROBE_OK;
    }
    const uint32_t time = gst_rtp_buffer_get_timestamp(&rtp);
    const uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    const uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
    const bool video = gst_rtp_buffer_get_payload_type(&rtp) == VIDEO_PAYLOAD_TYPE;
    gst_rtp_buffer_unmap(&rtp);
    const gint64 now = g_get_monotonic_time();

    std::lock_guard<std::mutex> guard(self->m_lock);
    Stats& s = self->m_stats;
    ++s.packetsReceived;
    if (video) {
        if (s.arrivalBySeq.empty()) s.arrivalBySeq.assign(65536, 0);
        s.arrivalBySeq[seq] = now;
    }
    if (!s.haveTransit || ssrc != s.transitSsrc) {
        s.haveTransit = true;
        s.transitSsrc = ssrc;
        s.lastRtpTime = time;
        s.rtpTime = 0;
        s.minTransitUs = now;
        s.staleSinceUs = 0;
        return GST_PAD_PROBE_OK;
    }
    s.rtpTime += int32_t(time - s.lastRtpTime);
    s.lastRtpTime = time;
    const int64_t transit = now - s.rtpTime * 1000000 / 90000;
    s.minTransitUs = std::min(s.minTransitUs, transit);
    if (transit - s.minTransitUs <= STALE_AFTER_US) {
        s.staleSinceUs = 0;
        return GST_PAD_PROBE_OK;
    }
    if (!s.staleSinceUs) {
        s.staleSinceUs = now;
    } else if (now - s.staleSinceUs > STALE_RUN_REBASE_US) {
        s.minTransitUs = transit;
        s.staleSinceUs = 0;
        return GST_PAD_PROBE_OK;
    }
    ++s.stalePackets;
    if (video) s.arrivalBySeq[seq] = 0;  // it never reaches the jitter buffer
    s.needKeyFrame = true;
    if (!s.damagedSinceUs) s.damagedSinceUs = now;
    self->requestKeyFrame("stale pictures dropped");
    return GST_PAD_PROBE_DROP;
}

// RTCP from the sender: our reports go back to where it comes from.
GstPadProbeReturn Receiver::onRtcpIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(GST_PAD_PROBE_INFO_BUFFER(info));
    std::string host;
    guint16 port = 0;
    if (meta && G_IS_INET_SOCKET_ADDRESS(meta->addr)) {
        GInetSocketAddress* from = G_INET_SOCKET_ADDRESS(meta->addr);
        GCharPtr text(g_inet_address_to_string(g_inet_socket_address_get_address(from)));
        host = text.get();
        port = g_inet_socket_address_get_port(from);
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(self->m_lock);
        ++self->m_stats.rtcpReceived;
        std::string peer = host + ":" + std::to_string(port);
        if (port && peer != self->m_stats.rtcpPeer) {
            self->m_stats.rtcpPeer = peer;
            changed = true;
        }
    }
    // Outside m_lock: the sink takes its own lock, and its thread takes m_lock in onRtcpOut.
    if (changed) {
        g_signal_emit_by_name(self->m_rtcpSink, "clear");
        g_signal_emit_by_name(self->m_rtcpSink, "add", host.c_str(), gint(port));
        logLine("video RTCP to %s:%u", host.c_str(), port);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onRtcpOut(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    std::lock_guard<std::mutex> guard(self->m_lock);
    // Before a sender report named a peer, the sink has nowhere to send to.
    if (!self->m_stats.rtcpPeer.empty()) ++self->m_stats.rtcpSent;
    return GST_PAD_PROBE_OK;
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
    const bool lastOfPicture = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    const int64_t arrived = lastOfPicture && capture >= 0 ? realtimeNs() : 0;

    std::lock_guard<std::mutex> guard(self->m_lock);
    Stats& s = self->m_stats;
    ++s.videoPackets;
    // A packet sent again (or dropped as stale) has no arrival of its own here.
    if (!s.arrivalBySeq.empty() && s.arrivalBySeq[seq]) {
        const gint64 wait = g_get_monotonic_time() - s.arrivalBySeq[seq];
        s.arrivalBySeq[seq] = 0;
        ++s.jitterWaits;
        s.jitterWaitUs += wait;
        self->m_jitterWaitMaxUs = std::max(self->m_jitterWaitMaxUs, wait);
    }
    // A new sender (or the same one started again) numbers its packets afresh:
    // its first sequence number is no loss.
    if (!s.haveSeq || ssrc != s.ssrc) {
        s.haveSeq = true;
        s.ssrc = ssrc;
        s.nextSeq = uint16_t(seq + 1);
        // Another stream's pictures carry times of another jitter buffer.
        s.captureByPts.clear();
        if (s.keyFrames) {
            s.needKeyFrame = true;
            s.startWait = true;
            s.needSinceUs = 0;
        }
    } else {
        uint16_t gap = uint16_t(seq - s.nextSeq);
        if (gap < 0x8000) {  // else a late or repeated packet
            if (gap > 0) {
                s.lostPackets += gap;
                s.needKeyFrame = true;
                if (!s.damagedSinceUs) s.damagedSinceUs = g_get_monotonic_time();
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
    // The sender's and the network's share of the latency: capture to the
    // picture's last packet out of the jitter buffer.
    if (arrived) {
        const double ms = double(arrived - capture) / 1e6;
        if (ms > -60000 && ms < 60000) {
            if (s.arrivalMs.size() < LATENCY_SAMPLES_KEPT) s.arrivalMs.push_back(ms);
            else s.arrivalMs[s.arrivalNext++ % LATENCY_SAMPLES_KEPT] = ms;
        }
    }
    if (capture >= 0 && GST_BUFFER_PTS_IS_VALID(buffer)) {
        s.captureByPts.emplace(GST_BUFFER_PTS(buffer), capture);
        if (s.captureByPts.size() > CAPTURE_TIMES_KEPT) s.captureByPts.erase(s.captureByPts.begin());
    }
    return GST_PAD_PROBE_OK;
}

namespace {

// How the depayloader frames NAL units on `pad`: 0 for a byte stream, else the
// size of the length in front of each (stream-format avc; its codec data says).
int nalLengthSize(GstPad* pad) {
    CapsRef caps(gst_pad_get_current_caps(pad));
    const GstStructure* st = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    const char* format = st ? gst_structure_get_string(st, "stream-format") : nullptr;
    if (!format || std::strcmp(format, "byte-stream") == 0) return 0;
    int size = 4;
    const GValue* data = gst_structure_get_value(st, "codec_data");
    GstBuffer* config = data && GST_VALUE_HOLDS_BUFFER(data) ? gst_value_get_buffer(data) : nullptr;
    GstMapInfo map;
    if (config && gst_buffer_map(config, &map, GST_MAP_READ)) {
        if (map.size > 4) size = (map.data[4] & 0x03) + 1;
        gst_buffer_unmap(config, &map);
    }
    return size;
}

}  // namespace

GstPadProbeReturn Receiver::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
        std::lock_guard<std::mutex> guard(self->m_lock);
        // One comes as each stream is set up, before any picture; until its
        // first key frame the wait for it is judged in onVideoRtp instead.
        if (self->m_stats.startWait) return GST_PAD_PROBE_OK;
        self->m_stats.needKeyFrame = true;
        self->requestKeyFrame("the depayloader found a gap");
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onAccessUnit(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstBuffer* unit = GST_PAD_PROBE_INFO_BUFFER(info);
    bool key = !GST_BUFFER_FLAG_IS_SET(unit, GST_BUFFER_FLAG_DELTA_UNIT);
    int sweep = -1;
    GstMapInfo map;
    if (!key && gst_buffer_map(unit, &map, GST_MAP_READ)) {
        sweep = box::recoveryFrameCount(map.data, map.size, nalLengthSize(pad));
        gst_buffer_unmap(unit, &map);
    }
    std::lock_guard<std::mutex> guard(self->m_lock);
    ++self->m_stats.accessUnits;
    if (key) self->m_stats.keyFrameMaxBytes = std::max<uint64_t>(self->m_stats.keyFrameMaxBytes, gst_buffer_get_size(unit));
    if (GST_BUFFER_PTS_IS_VALID(unit)) {
        auto& waiting = self->m_stats.depayloadedByPts;
        waiting[GST_BUFFER_PTS(unit)] = g_get_monotonic_time();
        if (waiting.size() > CAPTURE_TIMES_KEPT) waiting.erase(waiting.begin());
    }
    // A sender with periodic intra refresh sends no key frame after a loss: the
    // picture is whole again once a sweep that began after the loss is complete.
    Stats& s = self->m_stats;
    bool mended = false;
    if (!key && s.needKeyFrame && !s.startWait) {
        if (s.recoveryLeft >= 0 && s.lostPackets != s.lostAtRecovery) s.recoveryLeft = -1;
        if (s.recoveryLeft > 0) --s.recoveryLeft;
        else if (s.recoveryLeft < 0 && sweep >= 0) {
            s.recoveryLeft = sweep;
            s.lostAtRecovery = s.lostPackets;
        }
        if (s.recoveryLeft == 0) {
            mended = true;
            s.recoveryLeft = -1;
            ++s.recoveries;
        }
    }
    if (key || mended) {
        if (key) ++self->m_stats.keyFrames;
        if (self->m_stats.damagedSinceUs) {
            self->m_stats.damagedUs += g_get_monotonic_time() - self->m_stats.damagedSinceUs;
            self->m_stats.damagedSinceUs = 0;
        }
        self->m_stats.needKeyFrame = false;
        self->m_stats.startWait = false;
        self->m_stats.needSinceUs = 0;
    } else if (self->m_stats.needKeyFrame && !self->m_stats.startWait && s.recoveryLeft < 0) {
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

    {
        std::lock_guard<std::mutex> guard(self->m_lock);
        Stats& s = self->m_stats;
        ++s.frames;
        s.last = std::move(sample);
        if (GST_BUFFER_PTS_IS_VALID(buffer)) {
            auto unit = s.depayloadedByPts.find(GST_BUFFER_PTS(buffer));
            if (unit != s.depayloadedByPts.end()) {
                ++s.decodes;
                s.decodeUs += g_get_monotonic_time() - unit->second;
                s.depayloadedByPts.erase(s.depayloadedByPts.begin(), std::next(unit));
            }
            auto it = s.captureByPts.find(GST_BUFFER_PTS(buffer));
            if (it != s.captureByPts.end()) {
                keepLatency(s.latencyMs, s.latencyNext, double(now - it->second) / 1e6);
                if (self->m_screen) {
                    s.shownByPts[it->first] = it->second;
                    if (s.shownByPts.size() > CAPTURE_TIMES_KEPT) s.shownByPts.erase(s.shownByPts.begin());
                }
                s.captureByPts.erase(s.captureByPts.begin(), std::next(it));
            }
        }
    }
    // A call's first picture replaces the idle screen (this picture goes on to
    // the selector after the probe).
    if (self->m_screen && !self->m_showPicture) {
        std::lock_guard<std::mutex> guard(self->m_screenLock);
        if (self->m_wantPicture && !self->m_showPicture) self->showPicture(true);
    }
    return GST_PAD_PROBE_OK;
}

// A picture reaches the element that draws it: counted (not the idle screen's),
// and capture-to-shown latency where there is a window.
GstPadProbeReturn Receiver::onShown(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (self->m_screen && !self->m_showPicture) return GST_PAD_PROBE_OK;
    const int64_t now = realtimeNs();
    std::lock_guard<std::mutex> guard(self->m_lock);
    Stats& s = self->m_stats;
    ++s.framesShown;
    if (!self->m_screen || !GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    auto it = s.shownByPts.find(GST_BUFFER_PTS(buffer));
    if (it == s.shownByPts.end()) return GST_PAD_PROBE_OK;
    keepLatency(s.shownMs, s.shownNext, double(now - it->second) / 1e6);
    // Pictures before it were dropped on the way (the window was busy).
    s.shownByPts.erase(s.shownByPts.begin(), std::next(it));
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

std::string Receiver::stagesJson() const {
    GstRef<GstElement> jitterBuffer;
    std::string out;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const Stats& s = m_stats;
        if (m_jitterBuffer) jitterBuffer.reset(GST_ELEMENT(gst_object_ref(m_jitterBuffer.get())));
        char waits[160];
        std::snprintf(waits, sizeof waits,
                      ",\"jitter_wait_mean_ms\":%.2f,\"jitter_wait_max_ms\":%.2f,\"decodes\":%llu,"
                      "\"decode_mean_ms\":%.2f",
                      s.jitterWaits ? double(s.jitterWaitUs) / double(s.jitterWaits) / 1000.0 : 0.0,
                      double(m_jitterWaitMaxUs) / 1000.0, static_cast<unsigned long long>(s.decodes),
                      s.decodes ? double(s.decodeUs) / double(s.decodes) / 1000.0 : 0.0);
        m_jitterWaitMaxUs = 0;
        out = ",\"arrival_p50_ms\":" + percentile(s.arrivalMs, 0.5) + ",\"packets_received\":" +
              std::to_string(s.packetsReceived) + ",\"jitter_waits\":" +
              std::to_string(s.jitterWaits) + waits + ",\"access_units\":" + std::to_string(s.accessUnits) +
              ",\"frames_shown\":" + std::to_string(s.framesShown) +
              ",\"key_frame_max_bytes\":" + std::to_string(s.keyFrameMaxBytes);
    }
    out += ",\"receive_buffer_bytes\":" + std::to_string(m_receiveBuffer) +
           ",\"socket_drops\":" + std::to_string(socketDrops(m_rtpSocket.get()));
    // The jitter buffer's own counters for the newest stream.
    guint64 pushed = 0, lost = 0, late = 0, duplicates = 0;
    if (jitterBuffer) {
        GstStructure* st = nullptr;
        g_object_get(jitterBuffer.get(), "stats", &st, nullptr);
        if (st) {
            gst_structure_get_uint64(st, "num-pushed", &pushed);
            gst_structure_get_uint64(st, "num-lost", &lost);
            gst_structure_get_uint64(st, "num-late", &late);
            gst_structure_get_uint64(st, "num-duplicates", &duplicates);
            gst_structure_free(st);
        }
    }
    return out + ",\"jitter_pushed\":" + std::to_string(pushed) + ",\"jitter_lost\":" + std::to_string(lost) +
           ",\"jitter_late\":" + std::to_string(late) + ",\"jitter_duplicates\":" + std::to_string(duplicates);
}

std::string Receiver::statsJson() const {
    guint repaired = 0;
    if (m_rtxReceiver) g_object_get(m_rtxReceiver, "num-rtx-assoc-packets", &repaired, nullptr);
    const std::string stages = stagesJson();
    std::lock_guard<std::mutex> guard(m_lock);
    const Stats& s = m_stats;
    const gint64 damagedUs = s.damagedUs + (s.damagedSinceUs ? g_get_monotonic_time() - s.damagedSinceUs : 0);
    auto number = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    const auto [p50, p95] = percentiles(s.latencyMs);
    const auto [shownP50, shownP95] = percentiles(s.shownMs);
    // The last 100 ms of sound, oldest first: its level and its pitch.
    const size_t n = s.audioTail.size();
    std::vector<float> tail(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        tail[i] = s.audioTail[(s.audioTailNext + i) % n];
        sum += double(tail[i]) * tail[i];
    }
    const double rms = n ? std::sqrt(sum / double(n)) : 0.0;
    const bool sound = s.audioSamples >= n && rms > 0.003;  // about -50 dBFS
    const double pitch = sound ? tonePitch(tail.data(), n, s.audioRate) : 0.0;
    std::string freq = pitch > 0 ? number(pitch) : "null";

    return "\"frames\":" + std::to_string(s.frames) + ",\"key_frames\":" + std::to_string(s.keyFrames) +
           ",\"recoveries\":" + std::to_string(s.recoveries) +
           ",\"width\":" + std::to_string(s.width) + ",\"height\":" + std::to_string(s.height) +
           ",\"video_packets\":" + std::to_string(s.videoPackets) +
           ",\"packets_lost\":" + std::to_string(s.lostPackets) +
           ",\"packets_stale\":" + std::to_string(s.stalePackets) +
           ",\"packets_repaired\":" + std::to_string(repaired) +
           ",\"damaged_ms\":" + std::to_string(damagedUs / 1000) +
           ",\"rtcp_received\":" + std::to_string(s.rtcpReceived) + ",\"rtcp_sent\":" + std::to_string(s.rtcpSent) +
           ",\"latency_samples\":" + std::to_string(s.latencyMs.size()) + ",\"latency_p50_ms\":" + p50 +
           ",\"latency_p95_ms\":" + p95 +
           ",\"shown_latency_samples\":" + std::to_string(s.shownMs.size()) +
           ",\"shown_latency_p50_ms\":" + shownP50 + ",\"shown_latency_p95_ms\":" + shownP95 +
           ",\"screen\":" + (m_config.headless ? "null" : m_showPicture ? "\"picture\"" : "\"idle\"") + ",\"audio_packets\":" + std::to_string(s.audioPackets) +
           ",\"audio_samples\":" + std::to_string(s.audioSamples) + ",\"audio_rms\":" + number(rms) +
           ",\"audio_nonsilent\":" + (sound ? "true" : "false") + ",\"audio_freq_hz\":" + freq + stages;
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
