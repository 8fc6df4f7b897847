/*
 * Keeps the settings for mirroring (screen, sound source, profile, destination) and turns them
 * into one running stream. Setters check and store a value under m_lock; those that shape the
 * picture or the sound can also restart that branch of a running stream, while the destination,
 * the dialog's parent and the shared window wait for the next start. start copies the settings
 * into a StreamStart together with hooks, through which bus messages and timers come back here on
 * the loop thread. There m_lock is taken again, and a stream that cannot go on is ended with a
 * reason. A destination must be set before start.
 */
#include "MediaPump.h"

#include "MediaPumpIntf.h"
#include "Pipeline.h"
#include "PumpResult.h"
#include "PumpTrace.h"
#include "X11Window.h"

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

// What the capture of a screen-cast stream covers: the portal chose it.
Monitor castMonitor() {
    Monitor m;
    m.primary = true;
    m.name = "screen-cast";
    return m;
}

bool validParams(const MirrorParams& p, std::string* why) {
    // Null means that no limit was broken. Otherwise the entry holds a pointer to member, so
    // p.*bad->field reads the very field that failed. *why is written only in that case.
    const MirrorParamLimit* bad = firstBadParam(p);
    if (!bad) return true;
    *why = std::string(bad->key) + " " + std::to_string(p.*bad->field) + " not in " + std::to_string(bad->min) + ".." +
          std::to_string(bad->max);
    return false;
}

// 4:2:0 pictures need even sizes.
MirrorParams evenSize(MirrorParams p) {
    // Clearing the lowest bit rounds down: 1367x769 becomes 1366x768. Callers run validParams
    // first, so the limits are applied to the size before rounding.
    p.width &= ~1;
    p.height &= ~1;
    return p;
}

// setParams and displayChanged leave a running encoder alone when this says equal. A field missing
// here would be stored but would not reach the running stream.
bool sameParams(const MirrorParams& a, const MirrorParams& b) {
    return a.framerate == b.framerate && a.width == b.width && a.height == b.height && a.preset == b.preset &&
           a.rf == b.rf && a.maxbitrate == b.maxbitrate;
}

}  // namespace

MediaPump::MediaPump() : m_params{30, 1920, 1080, 0, 23, 8000} {}

MediaPump::~MediaPump() {
    // The stream has to go while the loop still exists, since its watches and timers live there,
    // and under m_lock, which its destructor asserts; stop() provides both.
    stop();
    // Joins the loop thread; no callback of it can be waiting for m_lock now.
    m_loop.reset();
}

int MediaPump::ensureReady() {
    TC_ASSERT_HELD(m_lock);
    // m_ready is set last, so a GStreamer that failed to start is tried again on the next call,
    // and the rest of the setup runs only once.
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
        // The capture's requests about a shared window that just closed: the
        // capture watch ends the stream with one line of its own.
        if (X11Window::absorbs(e->resourceid)) return 0;
        char text[256] = "";
        XGetErrorText(display, e->error_code, text, sizeof text);
        PUMP_TRACE(NIM_WARNING, "X error %s (request %u.%u)", text, e->request_code, e->minor_code);
        return 0;
    });
    // m_loop is null until here; start goes through ensureReady before it touches the loop.
    m_loop = std::make_unique<PumpLoop>();
    m_ready = true;
    return MP_OK;
}

CaptureSource MediaPump::chooseSource(bool log, CaptureConfig* read) {
    // The configuration is read anew on each call, so a change counts from the next start or
    // screen read. The warnings are dropped unless log is set, which keeps the frequent callers
    // from repeating them.
    std::vector<std::string> warnings;
    CaptureConfig config = readCaptureConfig(kConfigFileName, warnings);
    if (read) *read = config;
    std::string reason;
    CaptureSource source = chooseCaptureSource(config, SessionEnv::fromProcess(), &reason);
    if (log) {
        for (const std::string& w : warnings) PUMP_TRACE(NIM_WARNING, "%s", w.c_str());
        PUMP_TRACE(NIM_EVENT, "capture through %s: %s", captureSourceName(source), reason.c_str());
    }
    return source;
}

bool MediaPump::readScreens() {
    TC_ASSERT_HELD(m_lock);
    std::string error;
    // Set even if the read fails: screenCount and setScreen then do not repeat a failing read,
    // while init, start and displayChanged read again in any case.
    m_screensRead = true;
    // The portal's dialog chooses the monitor: one screen to offer.
    if (chooseSource(false) == CaptureSource::Portal) {
        m_screens.setOne(castMonitor());
        return true;
    }
    if (!m_screens.read(&error)) {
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
    threadcheck::MutexLock lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "init");
    int rc = ensureReady();
    if (rc != MP_OK) return rc;
    return readScreens() ? MP_OK : MP_NO_DISPLAY;
}

int MediaPump::screenCount() {
    threadcheck::MutexLock lock(m_lock);
    if (!m_screensRead) readScreens();
    return m_screens.count();
}

int MediaPump::setScreen(int index) {
    threadcheck::MutexLock lock(m_lock);
    if (!m_screensRead) readScreens();
    if (!m_screens.at(index)) {
        PUMP_TRACE(NIM_WARNING, "no screen %d (there are %d)", index, m_screens.count());
        return MP_BAD_ARGUMENT;
    }
    PUMP_TRACE(NIM_EVENT, "screen %d", index);
    if (index == m_screen) return MP_OK;
    // Stored before the restart, because videoWish reads m_screen to find the area to capture.
    m_screen = index;
    return m_stream ? restartVideo("screen changed") : MP_OK;
}

int MediaPump::audioDeviceCount() {
    threadcheck::MutexLock lock(m_lock);
    if (ensureReady() != MP_OK) return 0;
    m_devicesRead = true;
    // The indices that audioDeviceName and setAudioDevice take refer to the list as it was last
    // read, so a new count may give a device another number.
    int n = m_devices.refresh();
    PUMP_TRACE(NIM_EVENT, "%d sound sources", n);
    return n;
}

int MediaPump::audioDeviceName(int index, char* buffer) {
    threadcheck::MutexLock lock(m_lock);
    if (!buffer) return MP_BAD_ARGUMENT;
    const std::string* name = m_devices.name(index);
    if (!name) {
        buffer[0] = '\0';
        PUMP_TRACE(NIM_WARNING, "no sound source %d (there are %d)", index, m_devices.count());
        return MP_BAD_ARGUMENT;
    }
    // The caller's buffer must hold 128 bytes; its real size is not known here.
    AudioDevices::copyName(*name, buffer, 128);
    return MP_OK;
}

int MediaPump::setAudioDevice(int selector) {
    threadcheck::MutexLock lock(m_lock);
    // Selectors from 0 up are indices into the device list, so the list has to be read before one
    // can be checked. Negative ones need no list.
    if (selector >= 0 && !m_devicesRead && ensureReady() == MP_OK) {
        m_devicesRead = true;
        m_devices.refresh();
    }
    // With three devices listed, 0 to 2 pass and 3 is refused; nothing below AUDIO_NONE is taken.
    if (selector < AUDIO_NONE || selector >= m_devices.count()) {
        PUMP_TRACE(NIM_WARNING, "no sound source for selector %d (%d listed)", selector, m_devices.count());
        return MP_BAD_ARGUMENT;
    }
    PUMP_TRACE(NIM_EVENT, "sound source %d", selector);
    // The same selector is a no-op only while sound is running. After the sound branch ended on an
    // error, choosing the same source again starts it anew.
    if (selector == m_audioSelector && m_stream && m_stream->hasAudio()) return MP_OK;
    m_audioSelector = selector;
    if (!m_stream) return MP_OK;
    return m_stream->restartAudio(m_devices, m_audioSelector);
}

int MediaPump::setParams(const MirrorParams* params) {
    threadcheck::MutexLock lock(m_lock);
    std::string why;
    if (!params) {
        PUMP_TRACE(NIM_WARNING, "no profile");
        return MP_BAD_ARGUMENT;
    }
    if (!validParams(*params, &why)) {
        PUMP_TRACE(NIM_WARNING, "profile refused: %s", why.c_str());
        return MP_BAD_ARGUMENT;
    }
    MirrorParams next = evenSize(*params);
    PUMP_TRACE(NIM_EVENT, "%d fps %dx%d preset %d rf %d maxbitrate %d", next.framerate, next.width, next.height,
               next.preset, next.rf, next.maxbitrate);
    MirrorParams old = m_params;
    m_params = next;
    if (!m_stream) return MP_OK;
    // The old profile with the new bitrate: if it equals next, nothing else changed. Going from
    // 8000 to 6000 alone needs only setBitrate, while 8000 to 6000 along with 30 to 60 fps
    // restarts the video.
    MirrorParams onlyRate = old;
    onlyRate.maxbitrate = next.maxbitrate;
    // Without a video branch (it ended on an error) the new profile starts a new one.
    if (m_stream->video() && sameParams(onlyRate, next)) {
        // x264 changes its rate control on the fly.
        if (old.maxbitrate != next.maxbitrate) m_stream->video()->setBitrate(next.maxbitrate);
        return MP_OK;
    }
    return restartVideo("profile changed");
}

int MediaPump::setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) {
    threadcheck::MutexLock lock(m_lock);
    in_addr addr{};
    // Audio port 0 is a box that takes no sound: video only (see startAudio).
    if (!ipv4 || inet_pton(AF_INET, ipv4, &addr) != 1 || addr.s_addr == htonl(INADDR_ANY) || videoPort == 0) {
        PUMP_TRACE(NIM_FAILURE, "invalid destination \"%s\" video port %u audio port %u", ipv4 ? ipv4 : "(null)",
                   videoPort, audioPort);
        // A refused destination also forgets the earlier one, so the next start answers
        // MP_NO_DESTINATION instead of streaming to the old address. A stream that already runs is
        // not touched.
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
    threadcheck::MutexLock lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "start");
    if (m_stream) {
        PUMP_TRACE(NIM_WARNING, "already streaming");
        return MP_ALREADY_RUNNING;
    }
    if (m_host.empty()) {
        PUMP_TRACE(NIM_FAILURE, "no destination");
        return MP_NO_DESTINATION;
    }
    int rc = ensureReady();
    if (rc != MP_OK) return rc;
    // The screen-cast conversation runs on the loop thread while this one waits.
    TC_ASSERT_NOT_ON(m_loop->role());
    CaptureConfig config;
    StreamStart setup;
    setup.source = chooseSource(true, &config);
    if (!readScreens()) return MP_NO_DISPLAY;
    // The chosen screen may be gone since it was set. If the list has no screen 0 either, the
    // wish's area is null and startVideo answers MP_NO_DISPLAY.
    if (!m_screens.at(m_screen)) m_screen = 0;
    setup.host = m_host;
    setup.videoPort = m_videoPort;
    setup.audioPort = m_audioPort;
    setup.encoder = config.encoder;
    setup.video = videoWish();
    setup.audioSelector = m_audioSelector;
    setup.devices = &m_devices;
    setup.parentWindow = m_parentWindow;
    setup.shareWindow = m_shareWindow;
    // Cleared before the new stream exists, so that endReason does not report the end of an
    // earlier one.
    m_shared.endReason = 0;
    // m_stream is null exactly when rc comes back negative; a result of zero or more comes with a
    // running stream.
    m_stream = MirrorStream::start(setup, *m_loop, m_lock, m_shared, streamHooks(), rc);
    return rc;
}

StreamHooks MediaPump::streamHooks() {
    // GLib takes plain function pointers, so the lambdas capture nothing and get the pump as user
    // data. That pointer stays good because the destructor ends the loop before the object goes.
    // G_SOURCE_CONTINUE keeps a source alive after each call; the stream ends it by dropping the
    // handle it got from the hook.
    StreamHooks hooks;
    hooks.watchBus = [this](GstBus* bus) {
        return m_loop->watchBus(
            bus,
            [](GstBus* b, GstMessage* message, gpointer self) -> gboolean {
                static_cast<MediaPump*>(self)->onBusMessage(b, message);
                return G_SOURCE_CONTINUE;
            },
            this);
    };
    hooks.statisticsTimer = [this] {
        return m_loop->addTimer(
            kStatisticsMs,
            [](gpointer self) -> gboolean {
                static_cast<MediaPump*>(self)->logStatistics();
                return G_SOURCE_CONTINUE;
            },
            this);
    };
    hooks.captureWatchTimer = [this] {
        return m_loop->addTimer(
            MirrorStream::kCaptureWatchMs,
            [](gpointer self) -> gboolean {
                static_cast<MediaPump*>(self)->watchCapture();
                return G_SOURCE_CONTINUE;
            },
            this);
    };
    hooks.portalClosed = [this](unsigned generation, const std::string& why) { onPortalClosed(generation, why); };
    return hooks;
}

VideoWish MediaPump::videoWish() const {
    TC_ASSERT_HELD(m_lock);
    VideoWish wish;
    // Points into m_screens, so the wish has to be used under the same hold of m_lock and before
    // the next readScreens. It is null when the list has no such screen.
    wish.area = m_screens.at(m_screen);
    wish.params = m_params;
    wish.damage = m_damage;
    wish.intraRefresh = m_intraRefresh;
    return wish;
}

int MediaPump::stop() {
    threadcheck::MutexLock lock(m_lock);
    if (!m_stream) return MP_OK;
    PUMP_TRACE(NIM_EVENT, "stop");
    // The stream's destructor does all the teardown and asserts that m_lock is held. endReason
    // stays as it was.
    m_stream.reset();
    return MP_OK;
}

int MediaPump::requestKeyFrame() {
    // get() hands out a reference of its own, so the pad stays valid for the send even if another
    // thread drops the video branch meanwhile. That is why m_lock is not needed, and a restart in
    // progress does not hold up the caller.
    GstRef<GstPad> pad = m_shared.keyPad.get();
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
    threadcheck::MutexLock lock(m_lock);
    return m_stream ? 1 : 0;
}

int MediaPump::setIntraRefresh(int on) {
    threadcheck::MutexLock lock(m_lock);
    if (on < kIntraRefreshLimit.min || on > kIntraRefreshLimit.max) {
        PUMP_TRACE(NIM_WARNING, "profile refused: %s %d not in %d..%d", kIntraRefreshLimit.key, on,
                   kIntraRefreshLimit.min, kIntraRefreshLimit.max);
        return MP_BAD_ARGUMENT;
    }
    PUMP_TRACE(NIM_EVENT, "intra refresh %s", on ? "on" : "off");
    if ((on != 0) == m_intraRefresh) return MP_OK;
    m_intraRefresh = on != 0;
    // Unlike setParams, this does not revive a video branch that ended: the setting then waits for
    // the next video start.
    return m_stream && m_stream->video() ? restartVideo("profile changed") : MP_OK;
}

int MediaPump::setParentWindow(const char* handle) {
    threadcheck::MutexLock lock(m_lock);
    if (!isParentWindowHandle(handle)) {
        PUMP_TRACE(NIM_WARNING, "not a window handle: \"%.40s\"", handle);
        return MP_BAD_ARGUMENT;
    }
    m_parentWindow = handle ? handle : "";
    PUMP_TRACE(NIM_EVENT, "the screen-share dialog belongs to %s",
               m_parentWindow.empty() ? "no window" : m_parentWindow.c_str());
    return MP_OK;
}

int MediaPump::setShareWindow(const char* window) {
    threadcheck::MutexLock lock(m_lock);
    const std::string next = window ? window : "";
    if (next.size() > kShareWindowMax) {
        PUMP_TRACE(NIM_WARNING, "share window refused: %zu bytes (at most %u)", next.size(), kShareWindowMax);
        return MP_BAD_ARGUMENT;
    }
    // Read by the next start; a running stream goes on sharing what it shares. Null and an empty
    // string both mean the whole screen.
    m_shareWindow = next;
    PUMP_TRACE(NIM_EVENT, "sharing %s%s%s", next.empty() ? "the whole screen" : next == kShareWindowPick ? "a window the user picks" : "the window \"",
               next.empty() || next == kShareWindowPick ? "" : next.c_str(), next.empty() || next == kShareWindowPick ? "" : "\"");
    return MP_OK;
}

void MediaPump::cancelStart() {
    // Takes no lock because the start it is meant to end holds m_lock while it waits; the flag is
    // what that wait looks at.
    PUMP_TRACE(NIM_EVENT, "starts give up waiting for the screen-cast portal");
    m_shared.startsCancelled = true;
}

int64_t MediaPump::feedbackSilenceMs(int64_t* usualGapMs) const {
    if (!m_shared.feedbackLive) return -1;
    // Copied once, so the value tested against 0 (no report yet) is also the one subtracted,
    // though another thread may store a newer one. A report 2,500,000,000 ns old gives 2500.
    const int64_t last = m_shared.stats.lastReportNs;
    if (last == 0) return -1;
    if (usualGapMs) *usualGapMs = m_shared.stats.reportGapNs / 1000000;
    return std::max<int64_t>(0, (VideoStats::nowNs() - last) / 1000000);
}

int MediaPump::setCaptureMode(bool damage) {
    threadcheck::MutexLock lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "capture mode %s", damage ? "damage" : "whole frames");
    if (damage == m_damage) return MP_OK;
    m_damage = damage;
    return m_stream ? restartVideo("capture mode changed") : MP_OK;
}

int MediaPump::displayChanged(const MirrorParams* params) {
    threadcheck::MutexLock lock(m_lock);
    PUMP_TRACE(NIM_EVENT, "display changed");
    std::string why;
    // A bad profile is only logged: the screens are still read again and the old profile stays in
    // force.
    if (params && validParams(*params, &why)) m_params = evenSize(*params);
    else if (params) PUMP_TRACE(NIM_WARNING, "profile refused: %s", why.c_str());
    if (!readScreens()) return MP_NO_DISPLAY;
    if (!m_screens.at(m_screen)) {
        PUMP_TRACE(NIM_EVENT, "screen %d is gone, capturing screen 0", m_screen);
        m_screen = 0;
    }
    if (!m_stream) return MP_OK;
    const VideoBranch* video = m_stream->video();
    // A notice that changes neither the captured area nor the profile leaves the picture running
    // without a break. The comparison is with the settings the branch has.
    if (video && *m_screens.at(m_screen) == video->settings().area && sameParams(video->settings().params, m_params))
        return MP_OK;
    return restartVideo("display changed");
}

int MediaPump::restartVideo(const char* why) {
    TC_ASSERT_HELD(m_lock);
    return m_stream->restartVideo(videoWish(), why);
}

void MediaPump::onPortalClosed(unsigned generation, const std::string& why) {
    TC_ASSERT_ON(m_loop->role());
    // An older session's news: the pump may be waiting in start for a newer
    // one, holding m_lock, and that conversation needs this thread.
    if (generation != m_shared.portalGeneration) return;
    threadcheck::MutexLock lock(m_lock);
    // Asked again under the lock: between the first test and here another thread may have stopped
    // the stream, which raises the generation, or started a new one.
    if (generation != m_shared.portalGeneration || !m_stream || !m_stream->screenCast()) return;
    PUMP_TRACE(NIM_FAILURE, "video ends: %s", why.c_str());
    endStream(MP_SHARE_REFUSED);
}

void MediaPump::endStream(int reason) {
    TC_ASSERT_HELD(m_lock);
    // Neither comes back by itself (only the user can grant a new share or
    // mend the desktop): the stream is over, as after stop, and isRunning says
    // so; the reason waits for the facade's question.
    PUMP_TRACE(NIM_EVENT, "%s: streaming stops",
               reason == MP_NO_PICTURE                        ? "the capture sends no picture"
               : m_stream && m_stream->sharedWindowClosed() ? "the shared window closed"
                                                              : "the screen share is over");
    // The trace above still reads m_stream, so the reset comes last. Callers must not use m_stream
    // after this returns.
    m_shared.endReason = reason;
    m_stream.reset();
}

void MediaPump::watchCapture() {
    TC_ASSERT_ON(m_loop->role());
    threadcheck::MutexLock lock(m_lock);
    if (m_stream && !m_stream->checkCapture())
        endStream(m_stream->sharedWindowClosed() ? MP_SHARE_REFUSED : MP_NO_PICTURE);
}

void MediaPump::onBusMessage(GstBus* bus, GstMessage* message) {
    TC_ASSERT_ON(m_loop->role());
    GstMessageType type = GST_MESSAGE_TYPE(message);
    // Filtered before the lock, so the many other bus messages do not make the loop thread wait
    // for an operation in progress.
    if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING && type != GST_MESSAGE_EOS) return;
    threadcheck::MutexLock lock(m_lock);
    // The wish goes along because the stream may have to restart its video with a software
    // encoder. False means that it cannot go on at all.
    if (m_stream && !m_stream->onBusMessage(bus, message, videoWish())) endStream(MP_SHARE_REFUSED);
}

void MediaPump::logStatistics() {
    TC_ASSERT_ON(m_loop->role());
    threadcheck::MutexLock lock(m_lock);
    if (m_stream) m_stream->logStatistics();
}

}  // namespace mediapump
