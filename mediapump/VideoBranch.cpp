#include "VideoBranch.h"

#include "CaptureClock.h"
#include "Pipeline.h"
#include "PumpResult.h"
#include "PumpTrace.h"
#include "UdpSocket.h"
#include "YuvConvert.h"

#include <gst/net/gstnetaddressmeta.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace mediapump {

using namespace gstkit;

namespace {

const char* const kSpeedPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                     "medium",    "slow",      "slower",   "veryslow", "placebo"};

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// x264 never inserts key frames by itself: only the first picture and those asked
// for with a force-key-unit event are IDR pictures.
constexpr unsigned kKeyIntInfinite = 1u << 30;

// Regular reports once a second (RTCP's default is 5 s): the box's silence is
// then noticed within a few report intervals, and the rate follows the link
// within seconds. With the AVPF profile, NACK and PLI go out at once beside them.
constexpr guint64 kRtcpIntervalNs = GST_SECOND;

// Retransmission (RFC 4588): packets the box names in a NACK go again from a
// history of the last second, as payload type 97 in a stream of their own SSRC
// on the same port. The setup messages cannot tell a box about it, so 97 is a
// fixed convention; a box that sends no NACK never gets such a packet.
constexpr guint kRtxPayloadType = 97;
constexpr guint kRtxHistoryMs = 1000;

GstElement* makeRtxSender(GstElement*, guint session, gpointer data) {
    GstElement* rtx = gst_element_factory_make("rtprtxsend", "rtxsend");
    if (!rtx) {
        PUMP_TRACE(NIM_WARNING, "missing element rtprtxsend: lost packets are not sent again");
        return nullptr;
    }
    GstStructure* types = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, kRtxPayloadType, nullptr);
    GstStructure* rates = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, 90000u, nullptr);
    g_object_set(rtx, "payload-type-map", types, "clock-rate-map", rates, "max-size-time", kRtxHistoryMs, nullptr);
    gst_structure_free(types);
    gst_structure_free(rates);
    *static_cast<GstElement**>(data) = rtx;
    return gstkit::rtpAuxBin(rtx, session);
}

}  // namespace

int64_t VideoStats::nowNs() { return monotonicNs(); }

void VideoStats::reset() {
    captured = 0;
    encoded = 0;
    sent = 0;
    dropped = 0;
    lateCapture = 0;
    skipped = 0;
    bytes = 0;
    encodeNs = 0;
    reports = 0;
    rateKbps = 0;
    lastReportNs = 0;
    reportGapNs = 0;
    fractionLost = 0;
    jitter = 0;
    roundTripUs = 0;
    keyFrameFeedback = 0;
    keyFramesFolded = 0;
    foreignReports = 0;
    foreignRtcp = 0;
}

// The VBV buffer holds four frames' worth of the maximum rate, whatever the frame
// rate: a key frame may then be about four average frames large, which keeps IDR
// pictures of screen content sharp, while a frame that fills the buffer delays
// the stream by at most four frame times (133 ms at 30 fps, 67 ms at 60 fps). A
// fixed number of milliseconds would give fast profiles too little room per key
// frame or slow ones seconds of delay. Kept within 50 ms and 1 s. The buffer
// follows the rate the rate control sets (x264 takes both while streaming), so
// a key frame on a slow link is four frames of that link's rate; a smaller
// buffer while the link is tight (two frames at 30 fps) was tried: x264 then
// sent only about 70 % of the rate.
unsigned vbvBufferMs(int framerate) {
    int fps = std::max(1, framerate);
    return static_cast<unsigned>(std::clamp(4000 / fps, 50, 1000));
}

VideoBranch::VideoBranch(const VideoSettings& settings, VideoStats& stats)
    : m_settings(settings),
      m_stats(stats),
      // With the box's reports x264's rate starts low and rises as the link
      // carries it; without them it is the profile's, as it always was. A
      // hardware element starts at the profile's too: whether it takes a
      // higher rate while streaming is the element's (untried here).
      m_rate(settings.params.maxbitrate, settings.ssrc,
             settings.rtcpSocket && !settings.encoder.hardware
                 ? std::min(settings.params.maxbitrate, RateControl::kStartKbps)
                 : settings.params.maxbitrate),
      m_frameNs(GST_SECOND / static_cast<GstClockTime>(std::max(1, settings.params.framerate))) {}

VideoBranch::~VideoBranch() {
    if (m_repeater) m_repeater->detach();
    // A pipeline stuck in its start belongs to the thread waiting in it, and so
    // does the descriptor its source may still read.
    if (m_stuck) return;
    if (m_pipeline) gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    if (m_settings.pipewireFd >= 0) ::close(m_settings.pipewireFd);
}

std::unique_ptr<VideoBranch> VideoBranch::start(const VideoSettings& settings, VideoStats& stats, int& code,
                                                std::string* error) {
    std::unique_ptr<VideoBranch> branch(new VideoBranch(settings, stats));
    if (!branch->build(code, error)) return nullptr;
    // pipewiresrc waits in its start for the PipeWire server's answer on the
    // descriptor; shutting it down makes that wait fail.
    const int fd = settings.pipewireFd;
    auto unblock = [fd] {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    };
    // A branch whose start is stuck lives on until the start returns (its
    // probes point at it), then goes with the pipeline set to NULL.
    struct Orphan {
        std::mutex lock;
        std::unique_ptr<VideoBranch> branch;
        bool ended = false;
    };
    auto orphan = std::make_shared<Orphan>();
    auto lateEnd = [orphan] {
        std::unique_ptr<VideoBranch> last;
        {
            std::lock_guard<std::mutex> guard(orphan->lock);
            orphan->ended = true;
            last = std::move(orphan->branch);
        }
        if (last) last->m_stuck = false;
    };
    const PlayOutcome played = playPipeline(branch->m_pipeline.get(), error,
                                            std::chrono::milliseconds(settings.startLimitMs), unblock, lateEnd);
    code = MP_PIPELINE_ERROR;
    if (played == PlayOutcome::Playing) {
        code = MP_OK;
        return branch;
    }
    if (played == PlayOutcome::Stuck) {
        PUMP_TRACE(NIM_FAILURE, "video pipeline stuck in its start; left to end by itself");
        std::lock_guard<std::mutex> guard(orphan->lock);
        if (!orphan->ended) {
            branch->m_stuck = true;
            orphan->branch = std::move(branch);
        }
    }
    return nullptr;
}

std::string VideoBranch::describeCapture() const {
    GstElementFactory* factory = m_capture ? gst_element_get_factory(m_capture) : nullptr;
    std::string text = factory ? GST_OBJECT_NAME(factory) : "no capture element";
    if (m_settings.pipewireFd >= 0) text += " node " + std::to_string(m_settings.pipewireNode);
    else if (m_settings.xid) {
        char id[40];
        std::snprintf(id, sizeof id, " window 0x%lx", m_settings.xid);
        text += id;
    } else
        text += " " + std::to_string(m_settings.area.width) + "x" + std::to_string(m_settings.area.height) + "+" +
                std::to_string(m_settings.area.x) + "+" + std::to_string(m_settings.area.y);
    GstRef<GstPad> pad(m_capture ? gst_element_get_static_pad(m_capture, "src") : nullptr);
    CapsRef caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
    if (!caps) return text + ", caps none";
    gchar* described = gst_caps_to_string(caps.get());
    text += std::string(", caps ") + described;
    g_free(described);
    return text;
}

bool VideoBranch::build(int& code, std::string* error) {
    m_pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("video"))));
    m_bus.reset(gst_element_get_bus(m_pipeline.get()));
    GstBin* bin = GST_BIN(m_pipeline.get());
    GstElement* capture = nullptr;
    GstElement* headEnd = nullptr;
    GstElement* sender = nullptr;
    if (!buildCaptureHead(bin, capture, headEnd, code, error) || !buildEncodeChain(bin, headEnd, code, error) ||
        !buildRtpOut(bin, sender, code, error))
        return false;
    addCountingProbes(capture, sender);
    m_capture = capture;
    code = MP_OK;
    return true;
}

// Each queue holds one frame, and a frame arriving at a full queue pushes out
// the one still waiting there (dropped at the front: the newest frame wins).
// When the converter or the encoder cannot keep up, frames are skipped instead
// of waiting behind each other, so the latency stays near one frame interval
// per stage plus the work itself, and the frame rate drops instead.
void VideoBranch::setOneFrameQueue(GstElement* queue) {
    g_object_set(queue, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", G_GUINT64_CONSTANT(0), nullptr);
    gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
    g_signal_connect(queue, "overrun", G_CALLBACK(+[](GstElement*, gpointer stats) {
                         ++static_cast<VideoStats*>(stats)->dropped;
                     }),
                     &m_stats);
}

// Capture, its rate, the capture queue, conversion to the profile's size; `end`
// is the last of them, which the encode chain goes on from. With screen-cast
// capture that is the repeater's sink, appsink "stillsink".
bool VideoBranch::buildCaptureHead(GstBin* bin, GstElement*& capture, GstElement*& end, int& code,
                                   std::string* error) {
    const MirrorParams& p = m_settings.params;
    const bool portal = m_settings.pipewireFd >= 0;
    code = MP_MISSING_ELEMENT;
    capture = addElement(bin, portal ? "pipewiresrc" : "ximagesrc", "capture", error);
    GstElement* rate = addElement(bin, "capsfilter", "capturerate", error);
    GstElement* captureQueue = addElement(bin, "queue", "capturequeue", error);
    // libyuv's converter is ours and always there; TAVO_MEDIAPUMP_CONVERT=videoconvert
    // selects GStreamer's standard elements instead (to compare the two).
    const char* choice = std::getenv("TAVO_MEDIAPUMP_CONVERT");
    bool standard = choice && std::strcmp(choice, "videoconvert") == 0;
    // Hardware encoders take NV12: GStreamer's converter makes it in the one
    // conversion (ours writes I420 only).
    const bool hardware = m_settings.encoder.hardware;
    if (hardware) standard = true;
    if (!standard && !registerYuvConvert()) standard = true;
    GstElement* convert = addElement(bin, standard ? "videoconvert" : "tavoyuvconvert", "convert", error);
    GstElement* scale = standard ? addElement(bin, "videoscale", "scale", error) : nullptr;
    GstElement* size = addElement(bin, "capsfilter", "picturesize", error);
    GstElement* stillSink = portal ? addElement(bin, "appsink", "stillsink", error) : nullptr;
    if (!capture || !rate || !captureQueue || !convert || (standard && !scale) || !size || (portal && !stillSink))
        return false;

    if (portal) {
        // Buffers are stamped with the running time at which they arrive, as
        // ximagesrc stamps its captures; the repeater covers a still screen.
        std::string node = std::to_string(m_settings.pipewireNode);
        g_object_set(capture, "fd", m_settings.pipewireFd, "path", node.c_str(), "do-timestamp", TRUE,
                     "client-name", "TavoClient", nullptr);
        // The compositor paces the stream: at most the profile's rate.
        CapsRef rateCaps(gst_caps_new_simple("video/x-raw", "max-framerate", GST_TYPE_FRACTION_RANGE, 0, 1,
                                             p.framerate, 1, nullptr));
        g_object_set(rate, "caps", rateCaps.get(), nullptr);
    } else if (m_settings.xid) {
        // The window's own size, as it changes (ximagesrc then sends new caps,
        // and the converter fits each size into the profile's). Damage capture
        // is the screen's: a window is captured whole.
        g_object_set(capture, "xid", static_cast<guint64>(m_settings.xid), "use-damage", FALSE, "show-pointer", TRUE,
                     nullptr);
        CapsRef rateCaps(gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, p.framerate, 1, nullptr));
        g_object_set(rate, "caps", rateCaps.get(), nullptr);
    } else {
        // ximagesrc's end coordinates are inclusive.
        const Monitor& a = m_settings.area;
        g_object_set(capture, "startx", static_cast<guint>(a.x), "starty", static_cast<guint>(a.y), "endx",
                     static_cast<guint>(a.x + a.width - 1), "endy", static_cast<guint>(a.y + a.height - 1),
                     "use-damage", m_settings.damage ? TRUE : FALSE, "show-pointer", TRUE, nullptr);
        // The capture element waits for each frame slot of the negotiated rate itself.
        CapsRef rateCaps(gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, p.framerate, 1, nullptr));
        g_object_set(rate, "caps", rateCaps.get(), nullptr);
    }
    setOneFrameQueue(captureQueue);
    if (scale) g_object_set(scale, "add-borders", TRUE, nullptr);
    // I420: from screen input x264 would pick 4:4:4, which boxes cannot be expected to decode.
    CapsRef sizeCaps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, hardware ? "NV12" : "I420", "width", G_TYPE_INT, p.width,
                                         "height", G_TYPE_INT, p.height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                                         1, nullptr));
    g_object_set(size, "caps", sizeCaps.get(), nullptr);

    code = MP_PIPELINE_ERROR;
    // scale is null with our converter, which scales as it converts; the still
    // sink is null without screen-cast capture.
    if (!linkChain(bin, {capture, rate, captureQueue, convert, scale, size, stillSink}, error)) return false;
    end = portal ? stillSink : size;
    return true;
}

// From the head's end (through the repeater with screen-cast capture) by the
// encode queue, the encoder and its profile to the payloader.
bool VideoBranch::buildEncodeChain(GstBin* bin, GstElement* headEnd, int& code, std::string* error) {
    const bool portal = m_settings.pipewireFd >= 0;
    code = MP_MISSING_ELEMENT;
    GstElement* stillSource = portal ? addElement(bin, "appsrc", "stillsource", error) : nullptr;
    GstElement* encodeQueue = addElement(bin, "queue", "encodequeue", error);
    GstElement* encoder = addElement(bin, m_settings.encoder.element.c_str(), "encoder", error);
    GstElement* profile = addElement(bin, "capsfilter", "h264profile", error);
    GstElement* payloader = addElement(bin, "rtph264pay", "payloader", error);
    if ((portal && !stillSource) || !encodeQueue || !encoder || !profile || !payloader) return false;
    m_encoder = encoder;
    m_payloader = payloader;

    if (portal) {
        // A picture in every frame slot, as X11 capture gives: a receiver's jitter
        // buffer expects the next packet by the pace it has seen, and a picture
        // only every half second (or one right after another for a key frame,
        // then silence) made it give up on packets that were merely not sent yet.
        m_repeater = FrameRepeater::attach(headEnd, stillSource, m_frameNs);
    }
    addKeyFrameGate(encoder);
    setOneFrameQueue(encodeQueue);
    setEncoderProperties(encoder);
    // Byte-stream output makes x264 write SPS and PPS in front of every IDR
    // picture itself, once per picture (see the payloader below).
    CapsRef profileCaps(gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, "main", "stream-format",
                                            G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr));
    g_object_set(profile, "caps", profileCaps.get(), nullptr);

    // config-interval stays 0: with -1 this payloader (1.22) puts SPS and PPS in
    // front of every IDR *slice*, and x264's sliced threads make several slices a
    // picture, so receivers would see each slice as a picture of its own.
    g_object_set(payloader, "pt", 96u, "config-interval", 0, "mtu", 1200u, "ssrc", m_settings.ssrc,
                 "seqnum-offset", static_cast<gint>(m_settings.seqnum), "timestamp-offset", m_settings.timestamp,
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
    std::string extError;
    if (!addCaptureTimeExtension(payloader, &extError))
        PUMP_TRACE(NIM_WARNING, "video packets go without capture time: %s", extError.c_str());

    code = MP_PIPELINE_ERROR;
    // The repeater carries the pictures from the still sink to the still source.
    return linkChain(bin, {portal ? stillSource : headEnd, encodeQueue, encoder, profile, payloader}, error);
}

// The payloader's packets to the box: straight into udpsink "sender", or with
// RTCP through the session (reports, feedback, retransmission).
bool VideoBranch::buildRtpOut(GstBin* bin, GstElement*& sender, int& code, std::string* error) {
    code = MP_MISSING_ELEMENT;
    sender = addElement(bin, "udpsink", "sender", error);
    if (!sender) return false;
    GstElement* rtcpSender = nullptr;
    GstElement* rtcpReceiver = nullptr;
    if (m_settings.rtcpSocket) {
        m_rtpbin = addElement(bin, "rtpbin", "session", error);
        rtcpSender = addElement(bin, "udpsink", "rtcpsender", error);
        rtcpReceiver = addElement(bin, "udpsrc", "rtcpreceiver", error);
        if (!m_rtpbin || !rtcpSender || !rtcpReceiver) return false;
    }
    setUdpSender(sender, m_settings.host, m_settings.port, m_settings.socket);
    code = MP_PIPELINE_ERROR;
    if (!m_rtpbin) return linkChain(bin, {m_payloader, sender}, error);
    return linkSession(rtcpSender, rtcpReceiver, sender, error);
}

// The counters of VideoStats, from probes on the capture's, the encoder's and
// the sender's pads (streaming threads).
void VideoBranch::addCountingProbes(GstElement* capture, GstElement* sender) {
    GstElement* encoder = m_encoder;
    // Capture: count the frame, note skipped frame slots, tag the capture time.
    GstRef<GstPad> capturePad(gst_element_get_static_pad(capture, "src"));
    gst_pad_add_probe(
        capturePad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<VideoBranch*>(data);
            // What the compositor marks as not a picture (corrupted, or no data:
            // a cursor that moved alone) goes no further: it could not be
            // converted, and it must not pass for a picture.
            GstBuffer* in = GST_PAD_PROBE_INFO_BUFFER(info);
            if (self->m_settings.pipewireFd >= 0 &&
                (GST_BUFFER_FLAG_IS_SET(in, GST_BUFFER_FLAG_CORRUPTED) || gst_buffer_get_size(in) == 0)) {
                ++self->m_stats.skipped;
                return GST_PAD_PROBE_DROP;
            }
            GstBuffer* buffer = gst_buffer_make_writable(in);
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            GstClockTime pts = GST_BUFFER_PTS(buffer);
            tagCaptureTime(buffer, wallClockAt(self->m_pipeline.get(), pts));
            ++self->m_stats.captured;
            if (self->m_repeater) self->m_repeater->captured();
            // A screen-cast stream sends pictures only when the screen changes: gaps are no loss.
            if (!self->m_repeater && GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(self->m_lastPts) && pts > self->m_lastPts) {
                GstClockTime slots = (pts - self->m_lastPts + self->m_frameNs / 2) / self->m_frameNs;
                if (slots > 1) self->m_stats.lateCapture += slots - 1;
            }
            self->m_lastPts = pts;
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    // Encoder: time from a picture entering to its encoded frame leaving (x264 with
    // sliced threads encodes inside the call that hands it the picture).
    GstRef<GstPad> encoderIn(gst_element_get_static_pad(encoder, "sink"));
    gst_pad_add_probe(
        encoderIn.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            static_cast<VideoBranch*>(data)->m_encodeStart = monotonicNs();
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    GstRef<GstPad> encoderOut(gst_element_get_static_pad(encoder, "src"));
    gst_pad_add_probe(
        encoderOut.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<VideoBranch*>(data);
            ++self->m_stats.encoded;
            int64_t spent = monotonicNs() - self->m_encodeStart;
            if (spent > 0) self->m_stats.encodeNs += static_cast<uint64_t>(spent);
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    // Wire: bytes of every packet; a frame is sent when its last packet (marker) is.
    GstRef<GstPad> senderIn(gst_element_get_static_pad(sender, "sink"));
    gst_pad_add_probe(senderIn.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &VideoBranch::onVideoPackets, this, nullptr);
}

// Every key-frame request reaches the encoder as an upstream force-key-unit
// event on its source pad: the box's PLI and FIR (through the RTCP session and
// the payloader), the signalling's (requestKeyFrame), the one folded here. One
// gate decides for all of them: at most one key frame each half second; a
// request in between is folded into one sent from the first picture after the
// gap. With screen-cast capture the request that passes also has the last
// picture sent again (a still screen sends no next one).
void VideoBranch::addKeyFrameGate(GstElement* encoder) {
    m_feedback->repeater = m_repeater;
    m_feedback->stats = &m_stats;
    GstRef<GstPad> pad(gst_element_get_static_pad(encoder, "src"));
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
            std::shared_ptr<Feedback> feedback = static_cast<std::weak_ptr<Feedback>*>(data)->lock();
            if (!feedback) return GST_PAD_PROBE_OK;
            bool now = false;
            {
                threadcheck::MutexLock lock(feedback->lock);
                now = feedback->keyGate.request(monotonicNs() / 1000000);
            }
            if (!now) {
                ++feedback->stats->keyFramesFolded;
                gst_event_unref(event);
                return GST_PAD_PROBE_HANDLED;
            }
            if (auto repeater = feedback->repeater.lock()) repeater->repeatSoon();
            return GST_PAD_PROBE_OK;
        },
        new std::weak_ptr<Feedback>(m_feedback), [](gpointer data) { delete static_cast<std::weak_ptr<Feedback>*>(data); });
    // The folded request goes out with the first picture after its time.
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
            Feedback* feedback = static_cast<Feedback*>(data);
            int64_t due = -1;
            {
                threadcheck::MutexLock lock(feedback->lock);
                due = feedback->keyGate.dueMs();
            }
            if (due >= 0 && monotonicNs() / 1000000 >= due)
                gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
            return GST_PAD_PROBE_OK;
        },
        m_feedback.get(), nullptr);
}

// NACKed packets reach the retransmission sender as upstream
// "GstRTPRetransmissionRequest" events from the session, one per packet named
// (a NACK's entries are not checked for repeats there). The budget lets a
// packet go again once per round trip and retransmission spend at most its
// share of the media bytes; what it refuses never reaches the sender. The
// media packets are counted on their way in.
void VideoBranch::addRetransmitBudget() {
    if (!m_rtxSender) return;
    GstRef<GstPad> in(gst_element_get_static_pad(m_rtxSender, "sink"));
    gst_pad_add_probe(
        in.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* feedback = static_cast<Feedback*>(data);
            const int64_t nowMs = monotonicNs() / 1000000;
            GstBufferList* list =
                (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) ? GST_PAD_PROBE_INFO_BUFFER_LIST(info) : nullptr;
            const guint n = list ? gst_buffer_list_length(list) : 1;
            threadcheck::MutexLock lock(feedback->lock);
            for (guint i = 0; i < n; ++i) {
                GstBuffer* b = list ? gst_buffer_list_get(list, i) : GST_PAD_PROBE_INFO_BUFFER(info);
                guint8 header[4];
                if (gst_buffer_extract(b, 0, header, 4) != 4) continue;
                feedback->budget.onMediaSent(static_cast<uint16_t>(header[2] << 8 | header[3]), gst_buffer_get_size(b),
                                             nowMs);
            }
            return GST_PAD_PROBE_OK;
        },
        m_feedback.get(), nullptr);
    GstRef<GstPad> out(gst_element_get_static_pad(m_rtxSender, "src"));
    gst_pad_add_probe(
        out.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<VideoBranch*>(data);
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            const GstStructure* s = gst_event_get_structure(event);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM || !s ||
                !gst_structure_has_name(s, "GstRTPRetransmissionRequest"))
                return GST_PAD_PROBE_OK;
            guint seqnum = 0, ssrc = 0;
            gst_structure_get_uint(s, "seqnum", &seqnum);
            gst_structure_get_uint(s, "ssrc", &ssrc);
            RetransmitBudget::Verdict verdict = RetransmitBudget::Verdict::Unknown;
            if (ssrc == self->m_settings.ssrc) {
                const double rttMs = self->m_stats.roundTripUs / 1000.0;
                threadcheck::MutexLock lock(self->m_feedback->lock);
                self->m_feedback->budget.limitTo(self->m_stats.rateKbps);
                verdict = self->m_feedback->budget.request(static_cast<uint16_t>(seqnum), rttMs,
                                                           monotonicNs() / 1000000);
            }
            if (verdict == RetransmitBudget::Verdict::Send) return GST_PAD_PROBE_OK;
            gst_event_unref(event);
            return GST_PAD_PROBE_HANDLED;
        },
        this, nullptr);
}

bool VideoBranch::fromTheBox(const GstStructure* stats) const {
    // "ip:port" of the latest RTCP packet from the source.
    const char* from = gst_structure_get_string(stats, "rtcp-from");
    if (!from) return true;
    const std::string address(from);
    const size_t colon = address.rfind(':');
    return address.substr(0, colon == std::string::npos ? address.size() : colon) == m_settings.host;
}

// Every packet the sender sends (sending thread): counted, and told to the rate
// control with its stream (video or retransmission), sequence number and size.
GstPadProbeReturn VideoBranch::onVideoPackets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<VideoBranch*>(data);
    VideoStats& stats = self->m_stats;
    const int64_t nowMs = monotonicNs() / 1000000;
    auto count = [&](GstBuffer* b) {
        const gsize size = gst_buffer_get_size(b);
        stats.bytes += size;
        guint8 header[12] = {};
        if (gst_buffer_extract(b, 0, header, sizeof header) != sizeof header) return;
        if (header[1] & 0x80) ++stats.sent;
        const uint32_t ssrc = (uint32_t(header[8]) << 24) | (uint32_t(header[9]) << 16) | (uint32_t(header[10]) << 8) |
                              header[11];
        if (!self->m_rtpbin) return;
        threadcheck::MutexLock lock(self->m_rateLock);
        const int before = self->m_rate.rate();
        const int after =
            self->m_rate.onSent(ssrc, static_cast<uint16_t>((header[2] << 8) | header[3]), static_cast<int>(size), nowMs);
        if (after != before) {
            // No report about the stream came: the box gets the profile's rate.
            stats.rateKbps = after;
            g_object_set(self->m_encoder, "bitrate", static_cast<guint>(after), nullptr);
            PUMP_TRACE(NIM_DETAIL, "bit rate %d kbit/s (no report about the stream)", after);
        }
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) count(gst_buffer_list_get(list, i));
    } else {
        count(GST_PAD_PROBE_INFO_BUFFER(info));
    }
    return GST_PAD_PROBE_OK;
}

namespace {

// The middle 32 bits of the NTP time stamp of now on the clock the session
// stamps its sender reports with (the wall clock, NTP's era), as the box
// echoes them in LSR.
uint32_t ntpMiddleNow() {
    const int64_t us = g_get_real_time();
    const uint64_t seconds = static_cast<uint64_t>(us / 1000000) + 2208988800ULL;
    const uint64_t fraction = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
    return static_cast<uint32_t>(((seconds & 0xFFFF) << 16) | (fraction >> 16));
}

// Whether an RTCP packet came from where the box answers: the port after the
// video port at its address. Anyone else's reports are not believed.
bool fromBox(GstBuffer* buffer, const std::string& host, uint16_t port) {
    GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
    if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr)) return false;
    auto* address = G_INET_SOCKET_ADDRESS(meta->addr);
    if (g_inet_socket_address_get_port(address) != port) return false;
    gchar* text = g_inet_address_to_string(g_inet_socket_address_get_address(address));
    const bool same = text && host == text;
    g_free(text);
    return same;
}

}  // namespace

// Every RTCP packet from the box (RTCP thread): all its report blocks, about
// the video and the retransmission stream in whatever order, go to the rate
// control, which counts the video stream's; the statistics show that block.
GstPadProbeReturn VideoBranch::onRtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<VideoBranch*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!fromBox(buffer, self->m_settings.host, static_cast<uint16_t>(self->m_settings.port + 1)) ||
        !gst_rtcp_buffer_validate_reduced(buffer))
        return GST_PAD_PROBE_OK;
    const uint32_t arrival = ntpMiddleNow();
    std::vector<ReportBlock> blocks;
    bool video = false;
    guint8 videoFraction = 0;
    guint32 videoJitter = 0;
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return GST_PAD_PROBE_OK;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
        const guint count = gst_rtcp_packet_get_rb_count(&packet);
        for (guint i = 0; i < count; ++i) {
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
            blocks.push_back(ReportBlock{ssrc, highest, lost, roundTripMs(lsr, dlsr, arrival)});
            if (ssrc == self->m_settings.ssrc) {
                video = true;
                videoFraction = fraction;
                videoJitter = jitter;
            }
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    // Feedback-only packets too: the rate control tells a silent box (an
    // outage) from one whose reports are few among its feedback.

    VideoStats* stats = &self->m_stats;
    threadcheck::MutexLock lock(self->m_rateLock);
    const int before = self->m_rate.rate();
    const int after = self->m_rate.onReport(blocks, monotonicNs() / 1000000);
    if (video) {
        ++stats->reports;
        stats->fractionLost = videoFraction;
        stats->jitter = videoJitter;
        for (const ReportBlock& b : blocks)
            if (b.ssrc == self->m_settings.ssrc && b.rttMs >= 0)
                stats->roundTripUs = static_cast<uint32_t>(b.rttMs * 1000);
    }
    stats->rateKbps = after;
    if (after != before) {
        g_object_set(self->m_encoder, "bitrate", static_cast<guint>(after), nullptr);
        PUMP_TRACE(NIM_DETAIL, "bit rate %d kbit/s (loss %.1f %%, queue %.0f ms, delivered %d kbit/s)", after,
                   self->m_rate.loss() * 100.0, self->m_rate.queueMs(), self->m_rate.deliveredKbps());
    }
    return GST_PAD_PROBE_OK;
}

// The session's view of the box after RTCP from it (RTCP thread): when it
// last reported, so that a silent box is noticed.
void VideoBranch::onSourceActive(GObject*, GObject* source, gpointer data) {
    auto* self = static_cast<VideoBranch*>(data);
    GstStructure* st = nullptr;
    g_object_get(source, "stats", &st, nullptr);
    if (!st) return;
    gboolean internal = TRUE;
    gst_structure_get_boolean(st, "internal", &internal);
    // Only the box's RTCP says that it is there (the reports' blocks, about the
    // video or the retransmission stream, are onRtcp's).
    if (!internal && !self->fromTheBox(st)) {
        ++self->m_stats.foreignReports;
        internal = TRUE;
    }
    if (!internal) {
        VideoStats* stats = &self->m_stats;
        const int64_t now = monotonicNs();
        const int64_t before = stats->lastReportNs.exchange(now);
        if (before != 0) {
            const int64_t mean = stats->reportGapNs;
            stats->reportGapNs = mean ? mean + (now - before - mean) / 8 : now - before;
        }
    }
    gst_structure_free(st);
}

// RTCP on the RTP port + 1 (RFC 3550's pair), not multiplexed on the RTP port: a
// box that knows no RTCP then gets exactly the RTP packets it always got, and
// the sender reports go to a port where nobody listens. The box answers to the
// address the reports come from (symmetric RTCP), so only the box's port pair
// has to be agreed, and it is: the setup answer's video port.
bool VideoBranch::linkSession(GstElement* rtcpSender, GstElement* rtcpReceiver, GstElement* sender,
                              std::string* error) {
    gst_util_set_object_arg(G_OBJECT(m_rtpbin), "rtp-profile", "avpf");
    // Before the send pads are asked for: the retransmission sender goes in with them.
    g_signal_connect(m_rtpbin, "request-aux-sender", G_CALLBACK(makeRtxSender), &m_rtxSender);
    setUdpSender(rtcpSender, m_settings.host, static_cast<uint16_t>(m_settings.port + 1), m_settings.rtcpSocket);
    CapsRef rtcpCaps(gst_caps_new_empty_simple("application/x-rtcp"));
    g_object_set(rtcpReceiver, "socket", m_settings.rtcpSocket, "close-socket", FALSE, "caps", rtcpCaps.get(),
                 nullptr);
    if (!gst_element_link_pads(m_payloader, "src", m_rtpbin, "send_rtp_sink_0") ||
        !gst_element_link_pads(m_rtpbin, "send_rtp_src_0", sender, "sink") ||
        !gst_element_link_pads(m_rtpbin, "send_rtcp_src_0", rtcpSender, "sink") ||
        !gst_element_link_pads(rtcpReceiver, "src", m_rtpbin, "recv_rtcp_sink_0")) {
        *error = "rtpbin does not link";
        return false;
    }
    addRetransmitBudget();
    // RTCP is taken only from the box's address; the rest is dropped before the
    // session parses it (and counted). The socket stays unconnected: a
    // connected one would end the stream on the ICMP errors of a box that does
    // not listen on its RTCP port.
    GstRef<GstPad> rtcpIn(gst_element_get_static_pad(rtcpReceiver, "src"));
    gst_pad_add_probe(
        rtcpIn.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<VideoBranch*>(data);
            std::string host;
            uint16_t port = 0;
            if (sourceAddress(GST_PAD_PROBE_INFO_BUFFER(info), host, port) && host == self->m_settings.host)
                return GST_PAD_PROBE_OK;
            ++self->m_stats.foreignRtcp;
            return GST_PAD_PROBE_DROP;
        },
        this, nullptr);
    RtcpTiming timing;
    timing.minIntervalNs = kRtcpIntervalNs;
    GObjectRef<GObject> session = rtpSession(m_rtpbin, 0, timing, error);
    if (!session) return false;
    g_signal_connect(session.get(), "on-ssrc-active", G_CALLBACK(&VideoBranch::onSourceActive), this);
    GstRef<GstPad> reports(gst_element_get_static_pad(rtcpReceiver, "src"));
    gst_pad_add_probe(reports.get(), GST_PAD_PROBE_TYPE_BUFFER, &VideoBranch::onRtcp, this, nullptr);
    // The session turns the box's PLI and FIR into a force-key-unit event up the
    // stream, asking for all headers. x264 writes SPS and PPS in front of each
    // IDR picture itself, and the payloader asked for headers would send them
    // again on their own with a marker bit (see requestKeyFrame): ask without.
    GstRef<GstPad> out(gst_element_get_static_pad(m_payloader, "src"));
    gst_pad_add_probe(
        out.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (!gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
            ++static_cast<VideoStats*>(data)->keyFrameFeedback;
            GstClockTime running = GST_CLOCK_TIME_NONE;
            gboolean allHeaders = FALSE;
            guint count = 0;
            if (gst_video_event_parse_upstream_force_key_unit(event, &running, &allHeaders, &count) && allHeaders) {
                GST_PAD_PROBE_INFO_DATA(info) = gst_video_event_new_upstream_force_key_unit(running, FALSE, count);
                gst_event_unref(event);
            }
            return GST_PAD_PROBE_OK;
        },
        &m_stats, nullptr);
    return true;
}

void VideoBranch::setEncoderProperties(GstElement* encoder) {
    const MirrorParams& p = m_settings.params;
    if (!m_settings.encoder.hardware) {
        gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", kSpeedPresets[std::clamp(p.preset, 0, 9)]);
        gst_util_set_object_arg(G_OBJECT(encoder), "pass", "qual");
        // With intra refresh the key-frame distance is the length of one sweep.
        const guint keyInt = m_settings.intraRefresh ? static_cast<guint>(std::max(2, p.framerate)) : kKeyIntInfinite;
        int kbps = 0;
        {
            threadcheck::MutexLock lock(m_rateLock);
            kbps = m_rate.rate();
        }
        g_object_set(encoder, "quantizer", static_cast<guint>(std::clamp(p.rf, 0, 50)), "bitrate",
                     static_cast<guint>(kbps), "vbv-buf-capacity", vbvBufferMs(p.framerate), "bframes", 0u,
                     "sliced-threads", TRUE, "key-int-max", keyInt, "intra-refresh", static_cast<gboolean>(m_settings.intraRefresh),
                     "option-string", "scenecut=0", nullptr);
        return;
    }
    // The VA-API elements name the same settings differently; each is set where
    // the element has it. No B-frames, no periodic key frames (the longest
    // distance the element allows; force-key-unit asks for the others), a
    // constant rate at the profile's maximum.
    auto set = [encoder](const char* property, const std::string& value) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), property))
            gst_util_set_object_arg(G_OBJECT(encoder), property, value.c_str());
    };
    auto setMax = [encoder](const char* property) {
        GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), property);
        if (param && G_IS_PARAM_SPEC_UINT(param)) g_object_set(encoder, property, G_PARAM_SPEC_UINT(param)->maximum, nullptr);
    };
    const int kbps = std::max(1, p.maxbitrate);
    set("b-frames", "0");
    set("max-bframes", "0");
    setMax("key-int-max");
    setMax("keyframe-period");
    set("rate-control", "cbr");
    set("bitrate", std::to_string(kbps));
    set("cpb-size", std::to_string(kbps * static_cast<int>(vbvBufferMs(p.framerate)) / 1000));
}

GstPad* VideoBranch::keyFramePad() const { return gst_element_get_static_pad(m_encoder, "src"); }

void VideoBranch::setBitrate(int kbps) {
    m_settings.params.maxbitrate = kbps;
    threadcheck::MutexLock lock(m_rateLock);
    // What the link carried so far still holds: a higher maximum is climbed
    // to as at the start.
    m_rate = RateControl(kbps, m_settings.ssrc, m_rtpbin ? std::min(kbps, m_rate.rate()) : kbps);
    g_object_set(m_encoder, "bitrate", static_cast<guint>(m_rate.rate()), nullptr);
}

void VideoBranch::retransmissions(uint64_t& requests, uint64_t& packets, uint64_t& overBudget) const {
    guint sent = 0;
    if (m_rtxSender) g_object_get(m_rtxSender, "num-rtx-packets", &sent, nullptr);
    packets = sent;
    threadcheck::MutexLock lock(m_feedback->lock);
    requests = m_feedback->budget.asked() - m_feedback->budget.repeats();
    overBudget = m_feedback->budget.overBudget();
}

void VideoBranch::nextRtpState(uint16_t& seqnum, uint32_t& timestamp) const {
    guint seq = 0, ts = 0;
    g_object_get(m_payloader, "seqnum", &seq, "timestamp", &ts, nullptr);
    seqnum = static_cast<uint16_t>(seq + 1);
    // One frame interval on from the last picture, on the 90 kHz clock.
    timestamp = ts + static_cast<uint32_t>(90000 / std::max(1, m_settings.params.framerate));
}

}  // namespace mediapump
