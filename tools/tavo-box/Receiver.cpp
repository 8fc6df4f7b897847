#include "Receiver.h"

#include "BoxThread.h"

#include "CaptureTime.h"
#include "Composer.h"
#include "Log.h"
#include "PictureScreen.h"
#include "Pipeline.h"
#include "RecoveryPoint.h"
#include "UdpSocket.h"

#include <gst/video/video.h>

#include <sys/eventfd.h>
#include <unistd.h>

namespace box {

using gstkit::CapsRef;
using gstkit::GstRef;
using gstkit::SampleRef;

namespace {

constexpr guint VIDEO_PAYLOAD_TYPE = 96;
constexpr guint RTX_PAYLOAD_TYPE = 97;
// A 1080p60 key frame at the fastest profile's rate is about 100 KB, some 85
// packets; the kernel charges each about twice its size. 4 MB holds a burst of
// several such frames while the box is busy elsewhere.
constexpr int VIDEO_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
constexpr const char* VIDEO_CAPS = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
                                   "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true";

uint64_t ptsOf(GstBuffer* buffer) {
    return GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : ReceiverStats::kNoPts;
}

}  // namespace

Receiver::Receiver(ReceiverConfig config, PictureScreen* screen, Composer* composer)
    : m_config(std::move(config)), m_screen(screen), m_composer(composer) {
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
        return problem.empty() ? gstkit::addElement(bin, factory, name, &problem) : nullptr;
    };
    GstElement* src = add("udpsrc", "video-src");
    GstElement* session = add("rtpbin", "video-session");
    GstElement* rtcpSrc = add("udpsrc", "video-rtcp-src");
    GstElement* rtcpSink = add("multiudpsink", "video-rtcp-sink");
    GstElement* depay = add("rtph264depay", "video-depay");
    GstElement* decoder = add(m_config.decoder.c_str(), "video-decoder");
    if (!problem.empty() || !gstkit::linkChain(bin, {depay, decoder}, &problem)) return nullptr;
    // The picture reaches the element that draws it (headless or composed: a
    // sink that only counts; the composed screen takes its pictures from the
    // decoder's probe).
    GstElement* shown = nullptr;
    if (m_screen) {
        shown = m_screen->build(bin, decoder, &problem);
    } else {
        GstElement* sink = add("fakesink", "video-sink");
        if (sink && gstkit::linkChain(bin, {decoder, sink}, &problem)) shown = sink;
        if (sink) gstkit::setIfPresent(sink, "sync", FALSE);
    }
    if (!shown || !linkSession(session, src, rtcpSrc, rtcpSink, error)) return nullptr;
    // The depayloader asks upstream for a key frame when it finds a gap; the
    // probe on the stream pad turns that into a request to the sender, and the
    // session sends a PLI beside it.
    gstkit::setIfPresent(depay, "request-keyframe", TRUE);
    // The decoder's threads work on the slices of one picture: frame threads
    // (its automatic choice on several cores) hold one picture per thread back,
    // about three frame intervals more latency on four cores. The client's
    // encoder writes several slices a picture.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "thread-type"))
        gst_util_set_object_arg(G_OBJECT(decoder), "thread-type", "slice");

    gstkit::addPadProbe(src, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onArrival, this);
    gstkit::addPadProbe(rtcpSrc, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onRtcpIn, this);
    gstkit::addPadProbe(rtcpSink, "sink", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onRtcpOut, this);
    gstkit::addPadProbe(depay, "src", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onAccessUnit, this);
    gstkit::addPadProbe(decoder, "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
             &Receiver::onDecoded, this);
    gstkit::addPadProbe(shown, "sink", GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onShown, this);
    return pipeline;
}

bool Receiver::linkSession(GstElement* session, GstElement* src, GstElement* rtcpSrc, GstElement* rtcpSink,
                           std::string* error) {
    m_rtcpSink = rtcpSink;
    // The feedback the box gives: NACK for lost packets (the jitter buffer asks
    // for them again), PLI when the depayloader wants a key frame.
    CapsRef caps(gst_caps_from_string(VIDEO_CAPS));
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
        *error = "rtpbin does not link";
        return false;
    }
    // Reports every 20 ms (about 40 kbit/s, beside megabits of video): AVPF
    // allows one early packet between two regular ones, so a NACK waits at
    // most that long and its answer can still meet the jitter buffer's
    // deadline; a sender notices a silent box at once. The bandwidth given to
    // the reports is what lets the session send them that often.
    gstkit::RtcpTiming timing;
    timing.minIntervalNs = 20 * GST_MSECOND;
    timing.bandwidth = 10e6;
    timing.receiverBandwidth = 100000;
    return gstkit::rtpSession(session, 0, timing, error) != nullptr;
}

// Packets sent again (RFC 4588, payload type 97 for 96, an SSRC of their own)
// become the lost packets they carry before the jitter buffer.
GstElement* Receiver::makeRtxReceiver(GstElement*, guint session, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstElement* bin = gstkit::rtxReceiver("video-rtx", session, VIDEO_PAYLOAD_TYPE, RTX_PAYLOAD_TYPE, &self->m_rtxReceiver);
    if (!bin) logLine("missing element rtprtxreceive: lost packets are not asked for again");
    return bin;
}

GstCaps* Receiver::payloadCaps(GstElement*, guint, guint pt, gpointer) {
    if (pt == 96) return gst_caps_from_string(VIDEO_CAPS);
    if (pt == 97)
        return gst_caps_from_string("application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=97,"
                                    "apt=(int)96");
    return nullptr;
}

// A lost packet is asked for again 5 ms after it was due, and again every 10 ms
// (at least 5 apart) until the jitter buffer's deadline: on a LAN the round
// trip is a millisecond or two, so a packet of a key frame whose first resend
// was lost too still arrives in time, instead of the picture waiting for a new
// key frame. The jitter buffer's automatic timing waits 20 ms before the first
// request and 40 ms before a retry until it has measured a round trip: about
// the whole 30 ms buffer.
constexpr int RTX_DELAY_MS = 5;
constexpr int RTX_RETRY_MS = 10;
constexpr int RTX_MIN_RETRY_MS = 5;

void Receiver::onJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    g_object_set(jitterBuffer, "rtx-delay", RTX_DELAY_MS, "rtx-retry-timeout", RTX_RETRY_MS, "rtx-min-retry-timeout",
                 RTX_MIN_RETRY_MS, nullptr);
    threadcheck::MutexLock guard(self->m_lock);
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
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Receiver::onVideoRtp, self, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &Receiver::onUpstreamEvent, self, nullptr);
    const bool linked = gstkit::switchToStream(pad, sink.get());
    logLine("video stream %s%s", GST_PAD_NAME(pad), linked ? "" : " does not link");
}

bool Receiver::start(std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    if (m_wakeFd < 0) {
        *error = "cannot create the wake-up descriptor";
        return false;
    }
    // Without a display the video sinks fail or crash.
    if (!m_config.headless && !g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) {
        *error = "no display for the window (set DISPLAY, or use --headless)";
        return false;
    }
    // Bound before the pipeline is built, so a restarted pipeline keeps them.
    if (!gstkit::bindRtpPair(m_config.bindAddress, m_config.videoPort, m_rtpSocket, m_rtcpSocket, error))
        return false;
    m_videoPort = gstkit::localPort(m_rtpSocket.get());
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
    if (m_screen) m_screen->giveWindow();
    if (gst_element_set_state(m_video.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the video pipeline does not start";
        stop();
        return false;
    }
    if (!m_config.audio) return true;
    if (!m_sound.start({m_config.bindAddress, m_config.audioPort, m_config.latencyMs, m_config.headless}, error)) {
        stop();
        return false;
    }
    return true;
}

void Receiver::stop() {
    TC_ASSERT_ON(boxLoopThread());
    if (m_video) {
        gst_element_set_state(m_video.get(), GST_STATE_NULL);
        m_video.reset();
    }
    m_sound.stop();
    m_rtcpSink = nullptr;
    m_rtxReceiver = nullptr;
    if (m_screen) m_screen->forget();
    threadcheck::MutexLock guard(m_lock);
    m_jitterBuffer.reset();
    m_last.reset();
    m_rtpSocket.reset();
    m_rtcpSocket.reset();
}

void Receiver::pollBus() {
    TC_ASSERT_ON(boxLoopThread());
    const gint64 now = g_get_monotonic_time();
    if (m_screen) m_screen->poll();
    // A stream that broke a pipeline must not end the box: it starts again on
    // the same port, at most once a second.
    auto log = [](const std::string& line) { logLine("%s", line.c_str()); };
    if (m_video && gstkit::keepPlaying(m_video.get(), m_restarts, now, log)) {
        expectKeyFrame();
        if (m_screen) m_screen->reapply();
    }
    m_sound.pollBus(now);
}

void Receiver::wakeIfRaised() {
    TC_ASSERT_HELD(m_lock);
    if (!m_health.takeRaised()) return;
    uint64_t one = 1;
    ssize_t n = write(m_wakeFd, &one, sizeof one);
    (void)n;  // a full counter already wakes the reader
}

bool Receiver::takeKeyFrameRequest(std::string* why) {
    TC_ASSERT_ON(boxLoopThread());
    uint64_t count;
    ssize_t n = read(m_wakeFd, &count, sizeof count);
    (void)n;  // nothing to drain is fine
    threadcheck::MutexLock guard(m_lock);
    return m_health.takeRequest(why);
}

void Receiver::expectKeyFrame() {
    TC_ASSERT_ON(boxLoopThread());
    threadcheck::MutexLock guard(m_lock);
    m_health.expectKeyFrame();
}

void Receiver::startCall(const std::string& peerAddress) {
    TC_ASSERT_ON(boxLoopThread());
    bool streamed = false;
    {
        threadcheck::MutexLock guard(m_lock);
        streamed = m_stats.videoPackets() > 0;
        m_health.startCall(g_get_monotonic_time());
        m_stats.startCall();
        m_gate.open(peerAddress);
    }
    m_sound.startCall(peerAddress);
    // The call before's sender hears no more reports; this call's first sender
    // report names the port.
    if (m_rtcpSink) g_signal_emit_by_name(m_rtcpSink, "clear");
    // Back to READY and on: the session, its jitter buffers, the depayloader and
    // the decoder start empty, while the sockets (bound outside the pipeline)
    // keep the ports and what arrived meanwhile.
    if (m_screen) m_screen->callStarted();
    {
        threadcheck::MutexLock guard(m_lock);
        m_stats.forgetShown();
    }
    if (m_video && streamed) {
        gst_element_set_state(m_video.get(), GST_STATE_READY);
        gst_element_set_state(m_video.get(), GST_STATE_PLAYING);
        if (m_screen) m_screen->reapply();
    }
}

void Receiver::endCall() {
    TC_ASSERT_ON(boxLoopThread());
    {
        threadcheck::MutexLock guard(m_lock);
        m_gate.close();
    }
    m_sound.endCall();
    if (m_rtcpSink) g_signal_emit_by_name(m_rtcpSink, "clear");
    if (m_screen) m_screen->callEnded();
}

uint64_t Receiver::framesDecoded() const {
    threadcheck::MutexLock guard(m_lock);
    return m_stats.frames();
}

uint64_t Receiver::mediaPackets() const {
    threadcheck::MutexLock guard(m_lock);
    return m_stats.videoPackets() + m_sound.packets();
}

// Off the RTP socket, before rtpbin: the call's sender's stream, or nothing.
GstPadProbeReturn Receiver::onArrival(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    const gstkit::Datagram d = gstkit::readDatagram(GST_PAD_PROBE_INFO_BUFFER(info));
    const int videoSeq = d.isRtp && d.rtp.payloadType == VIDEO_PAYLOAD_TYPE ? int(d.rtp.seq) : -1;
    const PeerGate::Kind kind =
        d.rtp.payloadType == RTX_PAYLOAD_TYPE ? PeerGate::Kind::Retransmission : PeerGate::Kind::Media;
    const gint64 now = g_get_monotonic_time();
    std::string line;
    {
        threadcheck::MutexLock guard(self->m_lock);
        if (d.isRtp ? self->m_gate.acceptRtp(d.host, d.port, d.rtp.ssrc, kind, now)
                    : self->m_gate.acceptOther(d.host, d.port, now)) {
            self->m_stats.packetArrived(videoSeq, now);
            // Not RTP: the session drops it.
            if (!d.isRtp || self->m_health.arrival(d.rtp.ssrc, d.rtp.timestamp, now)) return GST_PAD_PROBE_OK;
            self->m_stats.packetDropped(videoSeq);  // stale: it never reaches the jitter buffer
            self->wakeIfRaised();
            return GST_PAD_PROBE_DROP;
        }
        if (!self->m_gate.takeLogLine(&line)) return GST_PAD_PROBE_DROP;
    }
    logLine("video packet %s", line.c_str());
    return GST_PAD_PROBE_DROP;
}

// RTCP: believed only from the call's sender; our reports go to the port its
// first sender report came from.
GstPadProbeReturn Receiver::onRtcpIn(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const gstkit::Datagram d = gstkit::readDatagram(buffer);
    const bool senderReport = gstkit::isRtcpSenderReport(buffer);
    std::string target, line;
    bool accepted = false;
    {
        threadcheck::MutexLock guard(self->m_lock);
        accepted = self->m_gate.acceptRtcp(d.host, d.port, senderReport, g_get_monotonic_time(), &target);
        if (accepted) self->m_stats.rtcpReceived();
        else if (!self->m_gate.takeLogLine(&line)) return GST_PAD_PROBE_DROP;
    }
    if (!accepted) {
        logLine("video RTCP %s", line.c_str());
        return GST_PAD_PROBE_DROP;
    }
    // Outside m_lock: the sink takes its own lock, and its thread takes m_lock in onRtcpOut.
    if (!target.empty()) {
        g_signal_emit_by_name(self->m_rtcpSink, "clear");
        g_signal_emit_by_name(self->m_rtcpSink, "add", d.host.c_str(), gint(d.port));
        logLine("video RTCP to %s", target.c_str());
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onRtcpOut(GstPad*, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    threadcheck::MutexLock guard(self->m_lock);
    // No call, or no sender report from its sender yet: no report goes anywhere.
    if (self->m_gate.reportTarget().empty()) return GST_PAD_PROBE_DROP;
    self->m_stats.rtcpSent();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onVideoRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    gstkit::RtpHeader rtp;
    if (!gstkit::readRtpHeader(buffer, rtp)) return GST_PAD_PROBE_OK;
    const int64_t capture = gstkit::captureTimeNs(buffer);
    const int64_t wall = int64_t(gstkit::wallClockNs());
    const gint64 now = g_get_monotonic_time();

    threadcheck::MutexLock guard(self->m_lock);
    const bool began = self->m_health.packet(rtp.ssrc, rtp.seq, now);
    self->m_stats.videoPacket(rtp.seq, began, capture, rtp.marker, ptsOf(buffer), now, wall);
    self->wakeIfRaised();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (!gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) return GST_PAD_PROBE_OK;
    threadcheck::MutexLock guard(self->m_lock);
    self->m_health.depayloaderGap(g_get_monotonic_time());
    self->wakeIfRaised();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onAccessUnit(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstBuffer* unit = GST_PAD_PROBE_INFO_BUFFER(info);
    const bool key = !GST_BUFFER_FLAG_IS_SET(unit, GST_BUFFER_FLAG_DELTA_UNIT);
    int sweep = -1;
    GstMapInfo map;
    if (!key && gst_buffer_map(unit, &map, GST_MAP_READ)) {
        CapsRef caps(gst_pad_get_current_caps(pad));
        sweep = box::recoveryFrameCount(map.data, map.size, gstkit::h264NalLengthSize(caps.get()));
        gst_buffer_unmap(unit, &map);
    }
    const gint64 now = g_get_monotonic_time();
    threadcheck::MutexLock guard(self->m_lock);
    self->m_stats.accessUnit(key, gst_buffer_get_size(unit), ptsOf(unit), now);
    self->m_health.accessUnit(key, sweep, now);
    self->wakeIfRaised();
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Receiver::onDecoded(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstVideoInfo vi;
        GstCaps* caps = gstkit::eventCaps(GST_PAD_PROBE_INFO_EVENT(info));
        if (caps && gst_video_info_from_caps(&vi, caps)) {
            threadcheck::MutexLock guard(self->m_lock);
            self->m_stats.pictureSize(GST_VIDEO_INFO_WIDTH(&vi), GST_VIDEO_INFO_HEIGHT(&vi));
        }
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const int64_t wall = int64_t(gstkit::wallClockNs());
    CapsRef caps(gst_pad_get_current_caps(pad));
    SampleRef sample(gst_sample_new(buffer, caps.get(), nullptr, nullptr));
    {
        threadcheck::MutexLock guard(self->m_lock);
        self->m_last = std::move(sample);
        self->m_stats.decoded(ptsOf(buffer), self->m_screen != nullptr, g_get_monotonic_time(), wall);
    }
    // A call's first picture replaces the idle screen.
    if (self->m_screen) self->m_screen->pictureDecoded();
    if (self->m_composer) self->m_composer->push(self->m_config.place, buffer, caps.get());
    return GST_PAD_PROBE_OK;
}

// A picture reaches the element that draws it: counted (not the idle screen's),
// and capture-to-shown latency where there is a window.
GstPadProbeReturn Receiver::onShown(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    if (self->m_screen && !self->m_screen->showsPicture()) return GST_PAD_PROBE_OK;
    const int64_t wall = int64_t(gstkit::wallClockNs());
    threadcheck::MutexLock guard(self->m_lock);
    self->m_stats.shown(ptsOf(GST_PAD_PROBE_INFO_BUFFER(info)), self->m_screen != nullptr, wall);
    return GST_PAD_PROBE_OK;
}

PipelineFigures Receiver::pipelineFigures() const {
    PipelineFigures f;
    if (m_screen) f.screen = m_screen->showsPicture() ? PipelineFigures::Screen::Picture : PipelineFigures::Screen::Idle;
    if (m_composer)
        f.screen = m_composer->showsPlace(m_config.place) ? PipelineFigures::Screen::Picture : PipelineFigures::Screen::Idle;
    if (m_rtxReceiver) g_object_get(m_rtxReceiver, "num-rtx-assoc-packets", &f.repaired, nullptr);
    f.receiveBufferBytes = m_receiveBuffer;
    f.socketDrops = gstkit::socketDrops(m_rtpSocket.get());
    f.foreignPackets = m_sound.foreignPackets();
    GstRef<GstElement> jitterBuffer;
    {
        threadcheck::MutexLock guard(m_lock);
        f.foreignPackets += m_gate.foreignPackets();
        if (m_jitterBuffer) jitterBuffer.reset(GST_ELEMENT(gst_object_ref(m_jitterBuffer.get())));
    }
    // The jitter buffer's own counters for the newest stream.
    const gstkit::JitterBufferCounts c = gstkit::jitterBufferCounts(jitterBuffer.get());
    f.jitter = {c.pushed, c.lost, c.late, c.duplicates};
    return f;
}

std::string Receiver::statsJson() const {
    TC_ASSERT_ON(boxLoopThread());
    const PipelineFigures pipeline = pipelineFigures();
    const std::string sound = m_sound.statsJson();
    threadcheck::MutexLock guard(m_lock);
    return m_stats.json(m_health.figures(g_get_monotonic_time()), pipeline, sound);
}

bool Receiver::snapshot(const std::string& path, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    SampleRef sample;
    {
        threadcheck::MutexLock guard(m_lock);
        if (m_last) sample.reset(gst_sample_ref(m_last.get()));
    }
    if (!sample) {
        *error = "no picture decoded yet";
        return false;
    }
    return gstkit::writePng(sample.get(), path, error);
}

}  // namespace box
