#include "MediaPump.h"

#include "Pipeline.h"
#include "PumpResult.h"
#include "PumpTrace.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <gst/video/video.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mediapump {

using namespace gstkit;

namespace {

constexpr unsigned kStatisticsMs = 5000;

bool validParams(const MirrorParams& p, std::string& why) {
    if (p.framerate < 1 || p.framerate > 240) why = "framerate " + std::to_string(p.framerate) + " not in 1..240";
    else if (p.width < 16 || p.width > 7680 || p.height < 16 || p.height > 4320)
        why = "size " + std::to_string(p.width) + "x" + std::to_string(p.height) + " not within 16x16..7680x4320";
    else if (p.preset < 0 || p.preset > 9) why = "preset " + std::to_string(p.preset) + " not in 0..9";
    else if (p.rf < 0 || p.rf > 51) why = "rf " + std::to_string(p.rf) + " not in 0..51";
    else if (p.maxbitrate < 1 || p.maxbitrate > 2048000)
        why = "maxbitrate " + std::to_string(p.maxbitrate) + " not in 1..2048000 kbit/s";
    else return true;
    return false;
}

// 4:2:0 pictures need even sizes.
MirrorParams evenSize(MirrorParams p) {
    p.width &= ~1;
    p.height &= ~1;
    return p;
}

bool sameParams(const MirrorParams& a, const MirrorParams& b) {
    return a.framerate == b.framerate && a.width == b.width && a.height == b.height && a.preset == b.preset &&
           a.rf == b.rf && a.maxbitrate == b.maxbitrate;
}

// TAVO_MEDIAPUMP_FEEDBACK=off streams plain RTP without any RTCP, as before the
// box's feedback was used (for comparisons, and for a network that needs it).
bool feedbackWanted() {
    const char* v = std::getenv("TAVO_MEDIAPUMP_FEEDBACK");
    return !(v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0));
}

GObjectRef<GSocket> udpSocket(std::string& error) {
    GError* err = nullptr;
    GObjectRef<GSocket> s(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err));
    GErrorPtr owner(err);
    if (!s) error = std::string("cannot open a UDP socket: ") + (err ? err->message : "?");
    return s;
}

}  // namespace

MediaPump::MediaPump() : m_params{30, 1920, 1080, 0, 23, 8000} {}

MediaPump::~MediaPump() {
    stop();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_statsTimer.reset();
    }
    // Joins the loop thread; no callback of it can be waiting for m_lock now.
    m_loop.reset();
}

int MediaPump::ensureReady() {
    if (m_ready) return MP_OK;
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
        GErrorPtr owner(err);
        PUMP_TRACE(NIM_FAILURE, "GStreamer cannot start: %s", err ? err->message : "?");
        return MP_NO_GSTREAMER;
    }
    // Several threads of this process (ours and GStreamer's) talk to Xlib.
    XInitThreads();
    // Xlib's default handler ends the process on any protocol error (a capture
    // area that a mode change made invalid, say): log it instead; the capture
    // element reports its own failure on the bus.
    XSetErrorHandler([](Display* display, XErrorEvent* e) -> int {
        char text[256] = "";
        XGetErrorText(display, e->error_code, text, sizeof text);
        PUMP_TRACE(NIM_WARNING, "X error %s (request %u.%u)", text, e->request_code, e->minor_code);
        return 0;
    });
    m_loop = std::make_unique<PumpLoop>();
    m_ready = true;
    return MP_OK;
}

bool MediaPump::readScreens() {
    std::string error;
    m_screensRead = true;
    if (!m_screens.read(error)) {
        PUMP_TRACE(NIM_FAILURE, "%s", error.c_str());
        return false;
    }
    for (int i = 0; i < m_screens.count(); ++i) {
        const Monitor* m = m_screens.at(i);
        PUMP_TRACE(NIM_EVENT, "screen %d \"%s\" %dx%d+%d+%d%s", i, m->name.c_str(), m->width, m->height, m->x, m->y,
                   m->primary ? " primary" : "");
    }
    return true;
}

int MediaPump::init() {
    std::lock_guard<std::mutex> lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "init");
    int rc = ensureReady();
    if (rc != MP_OK) return rc;
    return readScreens() ? MP_OK : MP_NO_DISPLAY;
}

int MediaPump::screenCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_screensRead) readScreens();
    return m_screens.count();
}

int MediaPump::setScreen(int index) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_screensRead) readScreens();
    if (!m_screens.at(index)) {
        PUMP_TRACE(NIM_WARNING, "no screen %d (there are %d)", index, m_screens.count());
        return MP_BAD_ARGUMENT;
    }
    PUMP_TRACE(NIM_EVENT, "screen %d", index);
    if (index == m_screen) return MP_OK;
    m_screen = index;
    return m_running ? restartVideo("screen changed") : MP_OK;
}

int MediaPump::audioDeviceCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (ensureReady() != MP_OK) return 0;
    m_devicesRead = true;
    int n = m_devices.refresh();
    PUMP_TRACE(NIM_EVENT, "%d sound sources", n);
    return n;
}

int MediaPump::audioDeviceName(int index, char* buffer) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!buffer) return MP_BAD_ARGUMENT;
    const std::string* name = m_devices.name(index);
    if (!name) {
        buffer[0] = '\0';
        PUMP_TRACE(NIM_WARNING, "no sound source %d (there are %d)", index, m_devices.count());
        return MP_BAD_ARGUMENT;
    }
    AudioDevices::copyName(*name, buffer, 128);
    return MP_OK;
}

int MediaPump::setAudioDevice(int selector) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (selector >= 0 && !m_devicesRead && ensureReady() == MP_OK) {
        m_devicesRead = true;
        m_devices.refresh();
    }
    if (selector < AUDIO_NONE || selector >= m_devices.count()) {
        PUMP_TRACE(NIM_WARNING, "no sound source for selector %d (%d listed)", selector, m_devices.count());
        return MP_BAD_ARGUMENT;
    }
    PUMP_TRACE(NIM_EVENT, "sound source %d", selector);
    if (selector == m_audioSelector && m_audio) return MP_OK;
    m_audioSelector = selector;
    if (!m_running) return MP_OK;
    dropAudio();
    return startAudio();
}

int MediaPump::setParams(const MirrorParams* params) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::string why;
    if (!params) {
        PUMP_TRACE(NIM_WARNING, "no profile");
        return MP_BAD_ARGUMENT;
    }
    if (!validParams(*params, why)) {
        PUMP_TRACE(NIM_WARNING, "profile refused: %s", why.c_str());
        return MP_BAD_ARGUMENT;
    }
    MirrorParams next = evenSize(*params);
    PUMP_TRACE(NIM_EVENT, "%d fps %dx%d preset %d rf %d maxbitrate %d", next.framerate, next.width, next.height,
               next.preset, next.rf, next.maxbitrate);
    MirrorParams old = m_params;
    m_params = next;
    if (!m_running) return MP_OK;
    MirrorParams onlyRate = old;
    onlyRate.maxbitrate = next.maxbitrate;
    // Without a video branch (it ended on an error) the new profile starts a new one.
    if (m_video && sameParams(onlyRate, next)) {
        // x264 changes its rate control on the fly.
        if (old.maxbitrate != next.maxbitrate) m_video->setBitrate(next.maxbitrate);
        return MP_OK;
    }
    return restartVideo("profile changed");
}

int MediaPump::setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) {
    std::lock_guard<std::mutex> lock(m_lock);
    in_addr addr{};
    // Audio port 0 is a box that takes no sound: video only (see startAudio).
    if (!ipv4 || inet_pton(AF_INET, ipv4, &addr) != 1 || addr.s_addr == htonl(INADDR_ANY) || videoPort == 0) {
        PUMP_TRACE(NIM_FAILURE, "invalid destination \"%s\" video port %u audio port %u", ipv4 ? ipv4 : "(null)",
                   videoPort, audioPort);
        m_host.clear();
        return MP_BAD_ARGUMENT;
    }
    m_host = ipv4;
    m_videoPort = videoPort;
    m_audioPort = audioPort;
    PUMP_TRACE(NIM_EVENT, "destination %s video %u audio %u", ipv4, videoPort, audioPort);
    return MP_OK;
}

int MediaPump::start() {
    std::lock_guard<std::mutex> lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "start");
    if (m_running) {
        PUMP_TRACE(NIM_WARNING, "already streaming");
        return MP_ALREADY_RUNNING;
    }
    if (m_host.empty()) {
        PUMP_TRACE(NIM_FAILURE, "no destination");
        return MP_NO_DESTINATION;
    }
    int rc = ensureReady();
    if (rc != MP_OK) return rc;
    if (!readScreens()) return MP_NO_DISPLAY;
    if (!m_screens.at(m_screen)) m_screen = 0;
    std::string error;
    m_videoSocket = udpSocket(error);
    m_audioSocket = m_videoSocket ? udpSocket(error) : nullptr;
    // RTCP goes to the video port + 1; a box whose sound port is that one (or
    // with no port after its video port) must get nothing there but sound.
    const bool rtcpPortFree = m_videoPort < 65535 && m_audioPort != m_videoPort + 1;
    if (!rtcpPortFree) PUMP_TRACE(NIM_EVENT, "the box's video port + 1 is not free for RTCP");
    if (m_audioSocket && feedbackWanted() && rtcpPortFree) {
        m_rtcpSocket = udpSocket(error);
        if (!m_rtcpSocket) m_audioSocket.reset();
    }
    if (!m_audioSocket) {
        PUMP_TRACE(NIM_FAILURE, "%s", error.c_str());
        m_videoSocket.reset();
        return MP_FAILED;
    }
    if (!m_rtcpSocket) PUMP_TRACE(NIM_EVENT, "feedback off: no RTCP");
    m_ssrc = g_random_int();
    m_stats.reset();
    m_statsEncodedBefore = m_statsEncodeNsBefore = 0;
    rc = startVideo(static_cast<uint16_t>(g_random_int()), g_random_int());
    if (rc != MP_OK) {
        m_videoSocket.reset();
        m_audioSocket.reset();
        m_rtcpSocket.reset();
        return rc;
    }
    m_running = true;
    m_statsTimer = m_loop->addTimer(
        kStatisticsMs,
        [](gpointer self) -> gboolean {
            static_cast<MediaPump*>(self)->logStatistics();
            return G_SOURCE_CONTINUE;
        },
        this);
    return startAudio();
}

int MediaPump::stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_running) return MP_OK;
    PUMP_TRACE(NIM_EVENT, "stop");
    m_statsTimer.reset();
    dropAudio();
    dropVideo();
    m_videoSocket.reset();
    m_audioSocket.reset();
    m_rtcpSocket.reset();
    m_running = false;
    return MP_OK;
}

int MediaPump::requestKeyFrame() {
    GstRef<GstPad> pad;
    {
        std::lock_guard<std::mutex> lock(m_keyLock);
        if (m_keyPad) pad.reset(GST_PAD(gst_object_ref(m_keyPad.get())));
    }
    // Without an encoder there is nothing to ask: the next encoder starts with a key frame.
    if (!pad) return MP_NOT_RUNNING;
    // all-headers stays FALSE: x264 puts SPS and PPS in front of the IDR picture
    // itself; asked for them, the payloader would also send them on their own with
    // a marker bit, which receivers take for a picture of its own.
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
    return gst_pad_send_event(pad.get(), event) ? MP_OK : MP_NOT_RUNNING;
}

int MediaPump::isRunning() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running ? 1 : 0;
}

int MediaPump::setCaptureMode(bool damage) {
    std::lock_guard<std::mutex> lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "capture mode %s", damage ? "damage" : "whole frames");
    if (damage == m_damage) return MP_OK;
    m_damage = damage;
    return m_running ? restartVideo("capture mode changed") : MP_OK;
}

int MediaPump::displayChanged(const MirrorParams* params) {
    std::lock_guard<std::mutex> lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "display changed");
    std::string why;
    if (params && validParams(*params, why)) m_params = evenSize(*params);
    else if (params) PUMP_TRACE(NIM_WARNING, "profile refused: %s", why.c_str());
    if (!readScreens()) return MP_NO_DISPLAY;
    if (!m_screens.at(m_screen)) {
        PUMP_TRACE(NIM_EVENT, "screen %d is gone, capturing screen 0", m_screen);
        m_screen = 0;
    }
    if (!m_running) return MP_OK;
    if (m_video && *m_screens.at(m_screen) == m_video->settings().area &&
        sameParams(m_video->settings().params, m_params))
        return MP_OK;
    return restartVideo("display changed");
}

int MediaPump::startVideo(uint16_t seqnum, uint32_t timestamp) {
    const Monitor* area = m_screens.at(m_screen);
    if (!area) return MP_NO_DISPLAY;
    VideoSettings s;
    s.area = *area;
    s.params = m_params;
    s.damage = m_damage;
    s.host = m_host;
    s.port = m_videoPort;
    s.socket = m_videoSocket.get();
    s.rtcpSocket = m_rtcpSocket.get();
    s.ssrc = m_ssrc;
    s.seqnum = seqnum;
    s.timestamp = timestamp;
    int code = MP_OK;
    std::string error;
    m_video = VideoBranch::start(s, m_stats, code, error);
    if (!m_video) {
        PUMP_TRACE(NIM_FAILURE, "video does not start: %s", error.c_str());
        return code;
    }
    m_videoWatch = watchBus(m_video->bus());
    {
        std::lock_guard<std::mutex> lock(m_keyLock);
        m_keyPad.reset(m_video->keyFramePad());
    }
    PUMP_TRACE(NIM_EVENT, "video %dx%d+%d+%d -> %dx%d at %d fps, preset %d, rf %d, %d kbit/s, to %s:%u%s",
               s.area.width, s.area.height, s.area.x, s.area.y, s.params.width, s.params.height, s.params.framerate,
               s.params.preset, s.params.rf, s.params.maxbitrate, s.host.c_str(), s.port,
               s.damage ? ", damage capture" : "");
    return MP_OK;
}

void MediaPump::dropVideo() {
    {
        std::lock_guard<std::mutex> lock(m_keyLock);
        m_keyPad.reset();
    }
    m_videoWatch.reset();
    m_video.reset();
}

int MediaPump::restartVideo(const char* why) {
    PUMP_TRACE(NIM_EVENT, "restarting video: %s", why);
    // The box sees one stream: the same SSRC and source port, sequence numbers and
    // RTP time going on; the new encoder starts with a key frame.
    uint16_t seqnum = static_cast<uint16_t>(g_random_int());
    uint32_t timestamp = g_random_int();
    if (m_video) m_video->nextRtpState(seqnum, timestamp);
    dropVideo();
    return startVideo(seqnum, timestamp);
}

int MediaPump::startAudio() {
    if (m_audioSelector == AUDIO_NONE) return MP_OK;
    if (m_audioPort == 0) {
        PUMP_TRACE(NIM_WARNING, "the box takes no sound: streaming video only");
        return MP_OK;
    }
    std::string error;
    int code = MP_OK;
    GstElement* source = m_devices.createSource(m_audioSelector, "soundsource", error);
    if (source) m_audio = AudioBranch::start(source, m_host, m_audioPort, m_audioSocket.get(), code, error);
    if (!m_audio) {
        PUMP_TRACE(NIM_FAILURE, "streaming without sound: %s", error.c_str());
        return MP_NO_SOUND;
    }
    m_audioWatch = watchBus(m_audio->bus());
    PUMP_TRACE(NIM_EVENT, "sound source %d to %s:%u", m_audioSelector, m_host.c_str(), m_audioPort);
    return MP_OK;
}

void MediaPump::dropAudio() {
    m_audioWatch.reset();
    m_audio.reset();
}

LoopSource MediaPump::watchBus(GstBus* bus) {
    return m_loop->watchBus(
        bus,
        [](GstBus* b, GstMessage* message, gpointer self) -> gboolean {
            static_cast<MediaPump*>(self)->onBusMessage(b, message);
            return G_SOURCE_CONTINUE;
        },
        this);
}

void MediaPump::onBusMessage(GstBus* bus, GstMessage* message) {
    GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING && type != GST_MESSAGE_EOS) return;
    std::lock_guard<std::mutex> lock(m_lock);
    // A message of a branch that was replaced meanwhile is stale.
    bool video = m_video && bus == m_video->bus();
    bool audio = m_audio && bus == m_audio->bus();
    if (!video && !audio) return;
    std::string text = type == GST_MESSAGE_EOS ? std::string("end of stream") : describeMessage(message);
    if (type == GST_MESSAGE_WARNING) {
        PUMP_TRACE(NIM_WARNING, "%s: %s", video ? "video" : "sound", text.c_str());
        return;
    }
    if (audio) {
        PUMP_TRACE(NIM_FAILURE, "sound ends, video goes on: %s", text.c_str());
        dropAudio();
    } else {
        PUMP_TRACE(NIM_FAILURE, "video ends: %s", text.c_str());
        dropVideo();
    }
}

void MediaPump::logStatistics() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_running) return;
    uint64_t encoded = m_stats.encoded, encodeNs = m_stats.encodeNs;
    uint64_t frames = encoded - m_statsEncodedBefore;
    double meanMs = frames ? static_cast<double>(encodeNs - m_statsEncodeNsBefore) / 1e6 / static_cast<double>(frames)
                           : 0.0;
    m_statsEncodedBefore = encoded;
    m_statsEncodeNsBefore = encodeNs;
    std::string feedback;
    unsigned asked = 0, resent = 0;
    if (m_video) m_video->retransmissions(asked, resent);
    if (m_stats.reports) {
        char text[256];
        std::snprintf(text, sizeof text,
                      " receiver reports %llu loss %.1f %% jitter %.1f ms rtt %.1f ms key frames asked %llu"
                      " packets sent again %u of %u asked rate %d kbit/s",
                      static_cast<unsigned long long>(m_stats.reports.load()), m_stats.fractionLost * 100.0 / 256.0,
                      m_stats.jitter / 90.0, m_stats.roundTripUs / 1000.0,
                      static_cast<unsigned long long>(m_stats.keyFrameFeedback.load()), resent, asked,
                      m_stats.rateKbps.load());
        feedback = text;
    }
    PUMP_TRACE(NIM_DETAIL,
               "statistics: captured %llu encoded %llu sent %llu dropped %llu (%llu by late capture) bytes %llu "
               "mean encode %.2f ms%s%s",
               static_cast<unsigned long long>(m_stats.captured.load()), static_cast<unsigned long long>(encoded),
               static_cast<unsigned long long>(m_stats.sent.load()),
               static_cast<unsigned long long>(m_stats.dropped + m_stats.lateCapture),
               static_cast<unsigned long long>(m_stats.lateCapture.load()),
               static_cast<unsigned long long>(m_stats.bytes.load()), meanMs, feedback.c_str(),
               m_video ? "" : " (video ended)");
}

}  // namespace mediapump
