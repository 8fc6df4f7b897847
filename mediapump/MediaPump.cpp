#include "MediaPump.h"

#include "MediaPumpIntf.h"
#include "Pipeline.h"
#include "PumpResult.h"
#include "PumpTrace.h"
#include "RestoreToken.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mediapump {

using namespace gstkit;

namespace {

constexpr unsigned kStatisticsMs = 5000;
// The user may be reading the desktop's share dialog.
constexpr auto kPortalWait = std::chrono::seconds(120);

// What the capture of a screen-cast stream covers: the portal chose it.
Monitor castMonitor() {
    Monitor m;
    m.primary = true;
    m.name = "screen-cast";
    return m;
}

bool validParams(const MirrorParams& p, std::string& why) {
    const MirrorParamLimit* bad = firstBadParam(p);
    if (!bad) return true;
    why = std::string(bad->key) + " " + std::to_string(p.*bad->field) + " not in " + std::to_string(bad->min) + ".." +
          std::to_string(bad->max);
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

// The video socket's send buffer holds a key frame (the encoder's bound: the
// profile's rate over its VBV buffer) twice over, with the kernel's charge of
// about twice a packet's size: the blocking send, in the encoder's thread,
// then never waits in the middle of one. Returns the size the kernel reports.
int sizeSendBuffer(GSocket* socket, const MirrorParams& p, int& keyFrameBytes) {
    keyFrameBytes = static_cast<int>(std::min<int64_t>(
        int64_t(std::max(1, p.maxbitrate)) * 1000 / 8 * vbvBufferMs(p.framerate) / 1000, 64 << 20));
    return sizeSocketBuffer(socket, SocketBuffer::Send, std::clamp(4 * keyFrameBytes, 256 << 10, 4 << 20));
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

CaptureSource MediaPump::chooseSource(bool log, CaptureConfig* read) {
    std::vector<std::string> warnings;
    CaptureConfig config = readCaptureConfig(kConfigFileName, warnings);
    if (read) *read = config;
    std::string reason;
    CaptureSource source = chooseCaptureSource(config, SessionEnv::fromProcess(), reason);
    if (log) {
        for (const std::string& w : warnings) PUMP_TRACE(NIM_WARNING, "%s", w.c_str());
        PUMP_TRACE(NIM_EVENT, "capture through %s: %s", captureSourceName(source), reason.c_str());
    }
    return source;
}

bool MediaPump::readScreens() {
    std::string error;
    m_screensRead = true;
    // The portal's dialog chooses the monitor: one screen to offer.
    if (chooseSource(false) == CaptureSource::Portal) {
        m_screens.setOne(castMonitor());
        return true;
    }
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
    CaptureConfig config;
    m_source = chooseSource(true, &config);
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
    {
        int keyFrame = 0;
        const int granted = sizeSendBuffer(m_videoSocket.get(), m_params, keyFrame);
        PUMP_TRACE(granted < 2 * keyFrame ? NIM_WARNING : NIM_EVENT,
                   "video send buffer %d KB (a key frame is at most %d KB%s)", granted / 1024, keyFrame / 1024,
                   granted < 2 * keyFrame ? "; net.core.wmem_max caps the buffer" : "");
    }
    m_encoder = chooseEncoder(config.encoder, renderNodeDir());
    PUMP_TRACE(config.encoder == EncoderSetting::Vaapi && !m_encoder.hardware ? NIM_WARNING : NIM_EVENT,
               "video encoder %s: %s", m_encoder.element.c_str(), m_encoder.reason.c_str());
    m_ssrc = g_random_int();
    m_stats.reset();
    m_statsEncodedBefore = m_statsEncodeNsBefore = 0;
    rc = m_source == CaptureSource::Portal ? openPortal() : MP_OK;
    if (rc == MP_OK) rc = startVideo(static_cast<uint16_t>(g_random_int()), g_random_int());
    if (rc != MP_OK) {
        ++m_portalGeneration;
        m_portal.reset();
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
    endStream();
    return MP_OK;
}

void MediaPump::endStream() {
    m_statsTimer.reset();
    dropAudio();
    dropVideo();
    ++m_portalGeneration;
    m_portal.reset();
    m_videoSocket.reset();
    m_audioSocket.reset();
    m_rtcpSocket.reset();
    m_running = false;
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
    // On screen-cast capture the encoder's pad also has the last picture sent
    // again (a still screen sends no next one).
    return gst_pad_send_event(pad.get(), event) ? MP_OK : MP_NOT_RUNNING;
}

int MediaPump::isRunning() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_running ? 1 : 0;
}

int MediaPump::setIntraRefresh(int on) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (on < kIntraRefreshLimit.min || on > kIntraRefreshLimit.max) {
        PUMP_TRACE(NIM_WARNING, "profile refused: %s %d not in %d..%d", kIntraRefreshLimit.key, on,
                   kIntraRefreshLimit.min, kIntraRefreshLimit.max);
        return MP_BAD_ARGUMENT;
    }
    PUMP_TRACE(NIM_EVENT, "intra refresh %s", on ? "on" : "off");
    if ((on != 0) == m_intraRefresh) return MP_OK;
    m_intraRefresh = on != 0;
    return m_running && m_video ? restartVideo("profile changed") : MP_OK;
}

int64_t MediaPump::feedbackSilenceMs(int64_t* usualGapMs) const {
    if (!m_feedbackLive) return -1;
    const int64_t last = m_stats.lastReportNs;
    if (last == 0) return -1;
    if (usualGapMs) *usualGapMs = m_stats.reportGapNs / 1000000;
    return std::max<int64_t>(0, (VideoStats::nowNs() - last) / 1000000);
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
    s.encoder = m_encoder;
    s.intraRefresh = m_intraRefresh;
    int code = MP_OK;
    std::string error;
    if (m_source == CaptureSource::Portal) {
        if (!m_portal) {
            PUMP_TRACE(NIM_FAILURE, "video does not start: the screen share has ended");
            return MP_SHARE_REFUSED;
        }
        // A connection of its own for every pipeline: the PipeWire protocol
        // state of a connection ends with the element that used it.
        s.pipewireFd = m_portal->openRemote(error);
        if (s.pipewireFd < 0) {
            PUMP_TRACE(NIM_FAILURE, "video does not start: %s", error.c_str());
            return MP_NO_SCREEN_SHARE;
        }
        s.pipewireNode = m_portal->node();
    }
    m_video = VideoBranch::start(s, m_stats, code, error);
    if (!m_video && s.encoder.hardware) {
        PUMP_TRACE(NIM_WARNING, "hardware encoder %s does not start (%s): video goes on with x264",
                   s.encoder.element.c_str(), error.c_str());
        m_encoder = softwareEncoder(s.encoder.element + " did not start");
        s.encoder = m_encoder;
        error.clear();
        m_video = VideoBranch::start(s, m_stats, code, error);
    }
    if (!m_video) {
        PUMP_TRACE(NIM_FAILURE, "video does not start: %s", error.c_str());
        return code;
    }
    m_videoWatch = watchBus(m_video->bus());
    if (s.intraRefresh && m_video->hardwareEncoder())
        PUMP_TRACE(NIM_WARNING, "intra refresh: %s has none, key frames as without it", s.encoder.element.c_str());
    {
        std::lock_guard<std::mutex> lock(m_keyLock);
        m_keyPad.reset(m_video->keyFramePad());
    }
    if (s.rtcpSocket) {
        // Nothing was read from the RTCP socket between two branches: the box's
        // silence counts from the new one's start.
        if (m_stats.lastReportNs != 0) m_stats.lastReportNs = VideoStats::nowNs();
        m_feedbackLive = true;
    }
    if (s.pipewireFd >= 0) {
        PUMP_TRACE(NIM_EVENT, "video from PipeWire node %u -> %dx%d at %d fps, preset %d, rf %d, %d kbit/s, to %s:%u",
                   s.pipewireNode, s.params.width, s.params.height, s.params.framerate, s.params.preset, s.params.rf,
                   s.params.maxbitrate, s.host.c_str(), s.port);
        return MP_OK;
    }
    PUMP_TRACE(NIM_EVENT, "video %dx%d+%d+%d -> %dx%d at %d fps, preset %d, rf %d, %d kbit/s, to %s:%u%s%s",
               s.area.width, s.area.height, s.area.x, s.area.y, s.params.width, s.params.height, s.params.framerate,
               s.params.preset, s.params.rf, s.params.maxbitrate, s.host.c_str(), s.port,
               s.damage ? ", damage capture" : "", s.intraRefresh && !s.encoder.hardware ? ", intra refresh" : "");
    return MP_OK;
}

void MediaPump::dropVideo() {
    m_feedbackLive = false;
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

int MediaPump::openPortal() {
    RestoreToken grant(kRestoreTokenFileName);
    std::string token = grant.load();
    const auto deadline = std::chrono::steady_clock::now() + kPortalWait;
    const unsigned generation = ++m_portalGeneration;
    auto closed = [this, generation](const std::string& why) { onPortalClosed(generation, why); };
    PUMP_TRACE(NIM_EVENT, "asking the screen-cast portal for a monitor%s",
               token.empty() ? "" : " with the remembered grant");
    PortalSession::Result result;
    m_portal = PortalSession::open(*m_loop, token, deadline, closed, result);
    std::string error;
    if (!m_portal && !token.empty() && result.outcome == PortalSession::Outcome::Refused) {
        // A grant the desktop no longer knows; the user is asked once more.
        PUMP_TRACE(NIM_WARNING, "%s: dropping the remembered grant and asking again", result.error.c_str());
        if (!grant.remove(error)) PUMP_TRACE(NIM_WARNING, "%s", error.c_str());
        m_portal = PortalSession::open(*m_loop, "", deadline, closed, result);
    }
    if (!m_portal) {
        PUMP_TRACE(NIM_FAILURE, "no screen share (%s): %s", outcomeName(result.outcome), result.error.c_str());
        return result.outcome == PortalSession::Outcome::NoPortal ? MP_NO_SCREEN_SHARE : MP_SHARE_REFUSED;
    }
    if (!grant.save(result.restoreToken, error)) PUMP_TRACE(NIM_WARNING, "grant not remembered: %s", error.c_str());
    PUMP_TRACE(NIM_EVENT, "screen share granted: PipeWire node %u %dx%d%s", result.node, result.width,
               result.height, result.restoreToken.empty() ? "" : ", grant remembered");
    return MP_OK;
}

void MediaPump::onPortalClosed(unsigned generation, const std::string& why) {
    // An older session's news: the pump may be waiting in start for a newer
    // one, holding m_lock, and that conversation needs this thread.
    if (generation != m_portalGeneration) return;
    std::lock_guard<std::mutex> lock(m_lock);
    if (generation != m_portalGeneration || !m_portal) return;
    PUMP_TRACE(NIM_FAILURE, "video ends: %s", why.c_str());
    endShare();
}

void MediaPump::endShare() {
    // The share cannot come back by itself (only the user can grant a new one):
    // the stream is over, as after stop, and isRunning says so.
    PUMP_TRACE(NIM_EVENT, "the screen share is over: streaming stops");
    endStream();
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
    } else if (m_video->hardwareEncoder() && type == GST_MESSAGE_ERROR) {
        // The stream goes on from a software encoder, which starts with a key frame.
        PUMP_TRACE(NIM_WARNING, "hardware encoder %s fails (%s): video goes on with x264",
                   m_encoder.element.c_str(), text.c_str());
        m_encoder = softwareEncoder(m_encoder.element + " failed");
        if (restartVideo("hardware encoder failed") != MP_OK) dropVideo();
    } else {
        PUMP_TRACE(NIM_FAILURE, "video ends: %s", text.c_str());
        if (m_source == CaptureSource::Portal) endShare();
        else dropVideo();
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
               "statistics: captured %llu encoded %llu sent %llu dropped %llu (%llu at the front, %llu by late capture) "
               "bytes %llu "
               "mean encode %.2f ms%s%s",
               static_cast<unsigned long long>(m_stats.captured.load()), static_cast<unsigned long long>(encoded),
               static_cast<unsigned long long>(m_stats.sent.load()),
               static_cast<unsigned long long>(m_stats.dropped + m_stats.lateCapture),
               static_cast<unsigned long long>(m_stats.dropped.load()),
               static_cast<unsigned long long>(m_stats.lateCapture.load()),
               static_cast<unsigned long long>(m_stats.bytes.load()), meanMs, feedback.c_str(),
               m_video ? "" : " (video ended)");
}

}  // namespace mediapump
