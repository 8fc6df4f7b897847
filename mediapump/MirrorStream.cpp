/*
 * Runs one stream from start to stop: opens the UDP sockets, obtains a screen share or a window
 * where one is wanted, then starts a video and a sound branch that send through those sockets. The
 * pump calls in with its lock held, also for timers and bus messages from the loop thread.
 * Sockets, SSRC and portal session outlive a branch, so video can be dropped and started again
 * within the same stream. Counters and the key-frame pad sit in StreamShared, which other threads
 * use without the pump's lock. onBusMessage and checkCapture return false when the whole stream
 * must end; the pump then destroys it.
 */
#include "MirrorStream.h"

#include "Pipeline.h"
#include "PumpResult.h"
#include "PumpTrace.h"
#include "RestoreToken.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mediapump {

using namespace gstkit;

namespace {

// The user may be reading the desktop's share dialog.
constexpr auto kPortalWait = std::chrono::seconds(120);

// The start's result for a share that was not granted: the owner tells the
// user which of these it was, since each asks for something else of them.
int shareFailure(PortalSession::Outcome outcome) {
    switch (outcome) {
        case PortalSession::Outcome::Cancelled:
            return MP_SHARE_CANCELLED;
        case PortalSession::Outcome::NoPortal:
            return MP_NO_SCREEN_SHARE;
        case PortalSession::Outcome::NoStream:
            return MP_NO_SHARE_STREAM;
        // Each outcome not named above counts as a refusal, one added later included.
        default:
            return MP_SHARE_REFUSED;
    }
}

// TAVO_MEDIAPUMP_FEEDBACK=off streams plain RTP without any RTCP, as before the
// box's feedback was used (for comparisons, and for a network that needs it).
bool feedbackWanted() {
    // Feedback is on unless the variable is exactly "off" or "0"; the comparison is
    // case-sensitive, so "OFF" leaves it on.
    const char* v = std::getenv("TAVO_MEDIAPUMP_FEEDBACK");
    return !(v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0));
}

GObjectRef<GSocket> udpSocket(std::string* error) {
    GError* err = nullptr;
    GObjectRef<GSocket> s(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err));
    GErrorPtr owner(err);
    if (!s) *error = std::string("cannot open a UDP socket: ") + (err ? err->message : "?");
    return s;
}

// The video socket's send buffer holds a key frame (the encoder's bound: the
// profile's rate over its VBV buffer) twice over, with the kernel's charge of
// about twice a packet's size: the blocking send, in the encoder's thread,
// then never waits in the middle of one. Returns the size the kernel reports.
int sizeSendBuffer(GSocket* socket, const MirrorParams& p, int& keyFrameBytes) {
    // 8000 kbit/s is 1,000,000 bytes a second; if the VBV buffer were 500 ms, a key frame could
    // take 500,000 bytes and the buffer asked for would be 2,000,000, inside the bounds of 256 KB
    // and 4 MB. The product is worked out in 64 bits, and the cap of 64 MB keeps four times the
    // result within an int.
    keyFrameBytes = static_cast<int>(std::min<int64_t>(
        int64_t(std::max(1, p.maxbitrate)) * 1000 / 8 * vbvBufferMs(p.framerate) / 1000, 64 << 20));
    return sizeSocketBuffer(socket, SocketBuffer::Send, std::clamp(4 * keyFrameBytes, 256 << 10, 4 << 20));
}

}  // namespace

void KeyFramePad::set(GstPad* pad) {
    // Runs under the pad's own lock, not the pump's, so a key-frame request on another thread
    // waits only for this swap. Null empties the slot.
    threadcheck::MutexLock lock(m_lock);
    m_pad.reset(pad);
}

GstRef<GstPad> KeyFramePad::get() const {
    threadcheck::MutexLock lock(m_lock);
    // The reference is added while the lock is held; otherwise set could release the last one
    // between reading the pointer and taking it.
    return GstRef<GstPad>(m_pad ? GST_PAD(gst_object_ref(m_pad.get())) : nullptr);
}

MirrorStream::MirrorStream(const StreamStart& start, PumpLoop& loop, const threadcheck::CheckedMutex& pumpLock,
                           StreamShared& shared, StreamHooks hooks)
    : m_loop(loop),
      m_pumpLock(pumpLock),
      m_shared(shared),
      m_hooks(std::move(hooks)),
      m_host(start.host),
      m_videoPort(start.videoPort),
      m_audioPort(start.audioPort),
      m_source(start.source) {}

MirrorStream::~MirrorStream() {
    // Also runs for a stream whose open failed halfway, so members may still be null. Timers go
    // first, then the branches, and only after them the window, the portal session and the
    // sockets, because the branches were given those as bare pointers or ids.
    TC_ASSERT_HELD(m_pumpLock);
    m_captureWatch.reset();
    m_statsTimer.reset();
    dropAudio();
    dropVideo();
    // After the capture: its requests about a window that closed stay unlogged.
    m_window.reset();
    // The Closed callback of this session, should it still come, is stale now.
    ++m_shared.portalGeneration;
    m_portal.reset();
    m_videoSocket.reset();
    m_audioSocket.reset();
    m_rtcpSocket.reset();
}

std::unique_ptr<MirrorStream> MirrorStream::start(const StreamStart& start, PumpLoop& loop,
                                                  const threadcheck::CheckedMutex& pumpLock, StreamShared& shared,
                                                  StreamHooks hooks, int& code) {
    TC_ASSERT_HELD(pumpLock);
    std::unique_ptr<MirrorStream> stream(new MirrorStream(start, loop, pumpLock, shared, std::move(hooks)));
    code = stream->open(start);
    // Only a negative code throws the stream away, and its destructor then releases what open had
    // obtained so far. A zero or positive code goes to the caller together with the running
    // stream.
    if (code < 0) return nullptr;
    return stream;
}

int MirrorStream::open(const StreamStart& start) {
    std::string error;
    m_videoSocket = udpSocket(&error);
    // A null m_audioSocket is the one sign of failure for all the sockets: it stays null when the
    // video socket fails and is reset below when the RTCP socket does.
    m_audioSocket = m_videoSocket ? udpSocket(&error) : nullptr;
    // RTCP goes to the video port + 1; a box whose sound port is that one (or
    // with no port after its video port) must get nothing there but sound.
    const bool rtcpPortFree = m_videoPort < 65535 && m_audioPort != m_videoPort + 1;
    // With video on port 5000, sound on 5001 occupies the RTCP port and the stream runs without
    // feedback, while sound on 5002 leaves it free. Video on 65535 has no next port at all.
    if (!rtcpPortFree) PUMP_TRACE(NIM_EVENT, "the box's video port + 1 is not free for RTCP");
    if (m_audioSocket && feedbackWanted() && rtcpPortFree) {
        m_rtcpSocket = udpSocket(&error);
        if (!m_rtcpSocket) m_audioSocket.reset();
    }
    if (!m_audioSocket) {
        PUMP_TRACE(NIM_FAILURE, "%s", error.c_str());
        return MP_FAILED;
    }
    if (!m_rtcpSocket) PUMP_TRACE(NIM_EVENT, "feedback off: no RTCP");
    {
        int keyFrame = 0;
        const int granted = sizeSendBuffer(m_videoSocket.get(), start.video.params, keyFrame);
        // The kernel may grant less than was asked. Below twice the key frame's size the blocking
        // send may have to wait in the middle of one, hence the warning.
        PUMP_TRACE(granted < 2 * keyFrame ? NIM_WARNING : NIM_EVENT,
                   "video send buffer %d KB (a key frame is at most %d KB%s)", granted / 1024, keyFrame / 1024,
                   granted < 2 * keyFrame ? "; net.core.wmem_max caps the buffer" : "");
    }
    // Chosen once per stream. After a hardware encoder fails, m_encoder is replaced by the
    // software one, and later restarts keep that instead of trying the hardware again.
    m_encoder = chooseEncoder(start.encoder, renderNodeDir());
    PUMP_TRACE(start.encoder == EncoderSetting::Vaapi && !m_encoder.hardware ? NIM_WARNING : NIM_EVENT,
               "video encoder %s: %s", m_encoder.element.c_str(), m_encoder.reason.c_str());
    m_ssrc = g_random_int();
    // The counters start from zero here and run on across video restarts, so checkCapture and
    // logStatistics compare them with values remembered earlier.
    m_shared.stats.reset();
    // This has to come before startVideo, which takes the PipeWire connection from m_portal or the
    // window id from m_window. Capture of a whole X11 screen needs neither.
    int rc = m_source == CaptureSource::Portal ? openPortal(start)
             : start.shareWindow.empty()       ? MP_OK
                                               : findWindow(start.shareWindow);
    if (rc == MP_OK) rc = startVideo(start.video, static_cast<uint16_t>(g_random_int()), g_random_int());
    if (rc != MP_OK) return rc;
    // Made only once video runs: a timer firing during the wait for the user would block the loop
    // thread on the pump's lock, and the portal's conversation needs that thread.
    m_statsTimer = m_hooks.statisticsTimer();
    m_captureWatch = m_hooks.captureWatchTimer();
    // A failure of the sound becomes the result of the start, while the video already running is
    // left as it is.
    return start.devices ? startAudio(*start.devices, start.audioSelector) : MP_OK;
}

int MirrorStream::findWindow(const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kPortalWait;
    X11Window::Outcome outcome = X11Window::Outcome::Failed;
    std::string error;
    // The pump's lock is held during this wait, so the startsCancelled flag and the deadline are
    // what can cut it short.
    m_window = X11Window::find(what, deadline, m_shared.startsCancelled, outcome, &error);
    if (!m_window) {
        PUMP_TRACE(NIM_FAILURE, "no window to share: %s", error.c_str());
        // As for the desktop's dialog: cancelled by the user, or unanswered in time.
        if (outcome == X11Window::Outcome::Cancelled) return MP_SHARE_CANCELLED;
        return outcome == X11Window::Outcome::TimedOut ? MP_SHARE_REFUSED : MP_NO_DISPLAY;
    }
    PUMP_TRACE(NIM_EVENT, "sharing the window 0x%lx \"%s\" (%dx%d)", m_window->id(), m_window->name().c_str(),
               m_window->width(), m_window->height());
    return MP_OK;
}

int MirrorStream::openPortal(const StreamStart& start) {
    // The portal's conversation runs on the loop thread; waiting for it there would keep it from
    // ever finishing.
    TC_ASSERT_NOT_ON(m_loop.role());
    PortalSession::Ask ask;
    ask.parentWindow = start.parentWindow;
    ask.window = !start.shareWindow.empty();
    if (ask.window && start.shareWindow != X11Window::kPick) {
        PUMP_TRACE(NIM_FAILURE, "no screen share: a window by its id or name (\"%s\") is X11's; on Wayland the "
                   "desktop's dialog picks it (share window \"pick\")", start.shareWindow.c_str());
        return MP_BAD_ARGUMENT;
    }
    // The remembered grant is the screen's: a window is picked in the dialog each time.
    RestoreToken grant(kRestoreTokenFileName);
    if (!ask.window) ask.restoreToken = grant.load();
    const std::string token = ask.restoreToken;
    // One deadline covers both attempts below, so asking a second time does not double the wait.
    const auto deadline = std::chrono::steady_clock::now() + kPortalWait;
    // Raised before the session is opened, so that a late Closed callback of an older session no
    // longer matches and returns without taking the lock that is held here.
    const unsigned generation = ++m_shared.portalGeneration;
    // Captures a copy of the hook and the number but not this, since the callback may still come
    // after the stream is gone.
    auto closed = [hook = m_hooks.portalClosed, generation](const std::string& why) { hook(generation, why); };
    PUMP_TRACE(NIM_EVENT, "asking the screen-cast portal for a %s%s", ask.window ? "window" : "monitor",
               token.empty() ? "" : " with the remembered grant");
    PortalSession::Result result;
    m_portal = PortalSession::open(m_loop, ask, deadline, closed, result, &m_shared.startsCancelled);
    std::string error;
    // Only a refusal of a request that carried a remembered grant is tried again. A cancelled
    // dialog is the user's answer and is not repeated.
    if (!m_portal && !token.empty() && result.outcome == PortalSession::Outcome::Refused) {
        // A grant the desktop no longer knows; the user is asked once more.
        PUMP_TRACE(NIM_WARNING, "%s: dropping the remembered grant and asking again", result.error.c_str());
        if (!grant.remove(&error)) PUMP_TRACE(NIM_WARNING, "%s", error.c_str());
        ask.restoreToken.clear();
        m_portal = PortalSession::open(m_loop, ask, deadline, closed, result, &m_shared.startsCancelled);
    }
    if (!m_portal) {
        PUMP_TRACE(NIM_FAILURE, "no screen share (%s): %s", outcomeName(result.outcome), result.error.c_str());
        return shareFailure(result.outcome);
    }
    // Saved after each screen grant, since a portal's restore token is good for one use and a new
    // one comes with the answer. A failed save only means that the user is asked again next time;
    // the share goes on.
    if (!ask.window && !grant.save(result.restoreToken, &error))
        PUMP_TRACE(NIM_WARNING, "grant not remembered: %s", error.c_str());
    PUMP_TRACE(NIM_EVENT, "screen share granted: PipeWire node %u %dx%d%s", result.node, result.width,
               result.height, result.restoreToken.empty() ? "" : ", grant remembered");
    return MP_OK;
}

int MirrorStream::startVideo(const VideoWish& wish, uint16_t seqnum, uint32_t timestamp) {
    // Expects the previous branch to be dropped already. On success m_video, its bus watch and the
    // key-frame pad are all in place; on failure m_video is null and the stream object itself
    // remains usable.
    if (!wish.area) return MP_NO_DISPLAY;
    VideoSettings s;
    s.area = *wish.area;
    s.params = wish.params;
    s.damage = wish.damage;
    s.host = m_host;
    s.port = m_videoPort;
    // The branch borrows the sockets and the stream owns them, so a restart sends from the same
    // source port. rtcpSocket is null when feedback is off.
    s.socket = m_videoSocket.get();
    s.rtcpSocket = m_rtcpSocket.get();
    s.ssrc = m_ssrc;
    s.seqnum = seqnum;
    s.timestamp = timestamp;
    s.encoder = m_encoder;
    s.intraRefresh = wish.intraRefresh;
    s.xid = m_window ? m_window->id() : 0;
    int code = MP_OK;
    std::string error;
    if (m_source == CaptureSource::Portal) {
        if (!m_portal) {
            PUMP_TRACE(NIM_FAILURE, "video does not start: the screen share has ended");
            return MP_SHARE_REFUSED;
        }
        // A connection of its own for every pipeline: the PipeWire protocol
        // state of a connection ends with the element that used it.
        s.pipewireFd = m_portal->openRemote(&error);
        if (s.pipewireFd < 0) {
            PUMP_TRACE(NIM_FAILURE, "video does not start: %s", error.c_str());
            return MP_NO_SHARE_STREAM;
        }
        s.pipewireNode = m_portal->node();
    }
    m_video = VideoBranch::start(s, m_shared.stats, code, &error);
    // A hardware encoder that does not start costs one more attempt, not the stream. The change is
    // kept in m_encoder, so the next restart goes straight to software.
    if (!m_video && s.encoder.hardware) {
        PUMP_TRACE(NIM_WARNING, "hardware encoder %s does not start (%s): video goes on with x264",
                   s.encoder.element.c_str(), error.c_str());
        m_encoder = softwareEncoder(s.encoder.element + " did not start");
        s.encoder = m_encoder;
        error.clear();
        // The failed branch closed its PipeWire connection: the retry gets one of its own.
        if (s.pipewireFd >= 0) {
            s.pipewireFd = m_portal->openRemote(&error);
            if (s.pipewireFd < 0) {
                PUMP_TRACE(NIM_FAILURE, "video does not start: %s", error.c_str());
                return MP_NO_SHARE_STREAM;
            }
        }
        m_video = VideoBranch::start(s, m_shared.stats, code, &error);
    }
    if (!m_video) {
        PUMP_TRACE(NIM_FAILURE, "video does not start: %s", error.c_str());
        return code;
    }
    // Messages posted since the branch started wait in the bus's queue, so an early error is still
    // delivered once the watch is there.
    m_videoWatch = m_hooks.watchBus(m_video->bus());
    if (s.intraRefresh && m_video->hardwareEncoder())
        PUMP_TRACE(NIM_WARNING, "intra refresh: %s has none, key frames as without it", s.encoder.element.c_str());
    // Published only after the branch has started; until then requestKeyFrame finds no pad and
    // answers MP_NOT_RUNNING.
    m_shared.keyPad.set(m_video->keyFramePad());
    // Every branch must send its own first picture within the bound.
    m_watchedFrames = m_shared.stats.captured;
    // The watch starts anew with each branch: without this, the time spent on a restart would
    // count as silence of the new capture, and a branch that never delivers would be judged by the
    // pictures of the one before.
    m_watchSinceNs = VideoStats::nowNs();
    m_watchSawPicture = false;
    if (s.rtcpSocket) {
        // Nothing was read from the RTCP socket between two branches: the box's
        // silence counts from the new one's start.
        if (m_shared.stats.lastReportNs != 0) m_shared.stats.lastReportNs = VideoStats::nowNs();
        // Set after the report time was moved forward, so a reader does not see the pause of a
        // restart as the box's silence. A time of 0 was left alone, because it means that no
        // report has come yet.
        m_shared.feedbackLive = true;
    }
    if (s.pipewireFd >= 0) {
        PUMP_TRACE(NIM_EVENT, "video from PipeWire node %u -> %dx%d at %d fps, preset %d, rf %d, %d kbit/s, to %s:%u",
                   s.pipewireNode, s.params.width, s.params.height, s.params.framerate, s.params.preset, s.params.rf,
                   s.params.maxbitrate, s.host.c_str(), s.port);
        return MP_OK;
    }
    if (s.xid) {
        PUMP_TRACE(NIM_EVENT, "video of the window 0x%lx -> %dx%d at %d fps, preset %d, rf %d, %d kbit/s, to %s:%u%s",
                   s.xid, s.params.width, s.params.height, s.params.framerate, s.params.preset, s.params.rf,
                   s.params.maxbitrate, s.host.c_str(), s.port,
                   s.intraRefresh && !s.encoder.hardware ? ", intra refresh" : "");
        return MP_OK;
    }
    PUMP_TRACE(NIM_EVENT, "video %dx%d+%d+%d -> %dx%d at %d fps, preset %d, rf %d, %d kbit/s, to %s:%u%s%s",
               s.area.width, s.area.height, s.area.x, s.area.y, s.params.width, s.params.height, s.params.framerate,
               s.params.preset, s.params.rf, s.params.maxbitrate, s.host.c_str(), s.port,
               s.damage ? ", damage capture" : "", s.intraRefresh && !s.encoder.hardware ? ", intra refresh" : "");
    return MP_OK;
}

void MirrorStream::dropVideo() {
    // Other threads are cut off first: the feedback answer turns to -1 and the pad slot is emptied
    // before the branch goes. The watch is released ahead of the branch whose bus it listens to.
    // Calling this without a branch does no harm.
    m_shared.feedbackLive = false;
    m_shared.keyPad.set(nullptr);
    m_videoWatch.reset();
    m_video.reset();
}

int MirrorStream::restartVideo(const VideoWish& wish, const char* why) {
    TC_ASSERT_HELD(m_pumpLock);
    PUMP_TRACE(NIM_EVENT, "restarting video: %s", why);
    // The box sees one stream: the same SSRC and source port, sequence numbers and
    // RTP time going on; the new encoder starts with a key frame.
    uint16_t seqnum = static_cast<uint16_t>(g_random_int());
    uint32_t timestamp = g_random_int();
    // Has to be read before dropVideo destroys the branch that knows it. The random values above
    // remain only when video had already ended and there is no branch to ask.
    if (m_video) m_video->nextRtpState(seqnum, timestamp);
    dropVideo();
    return startVideo(wish, seqnum, timestamp);
}

int MirrorStream::restartAudio(const AudioDevices& devices, int selector) {
    TC_ASSERT_HELD(m_pumpLock);
    // Works without a sound branch too, which is how sound that ended on an error is brought back.
    // The socket is kept, so the source port stays the same, and the video is not touched.
    dropAudio();
    return startAudio(devices, selector);
}

int MirrorStream::startAudio(const AudioDevices& devices, int selector) {
    if (selector == AUDIO_NONE) return MP_OK;
    if (m_audioPort == 0) {
        PUMP_TRACE(NIM_WARNING, "the box takes no sound: streaming video only");
        return MP_OK;
    }
    std::string error;
    int code = MP_OK;
    GstElement* source = devices.createSource(selector, "soundsource", &error);
    // The code set here is not passed on: whatever went wrong, the caller gets MP_NO_SOUND, since
    // the video goes on without it.
    if (source) m_audio = AudioBranch::start(source, m_host, m_audioPort, m_audioSocket.get(), code, &error);
    if (!m_audio) {
        PUMP_TRACE(NIM_FAILURE, "streaming without sound: %s", error.c_str());
        return MP_NO_SOUND;
    }
    m_audioWatch = m_hooks.watchBus(m_audio->bus());
    PUMP_TRACE(NIM_EVENT, "sound source %d to %s:%u", selector, m_host.c_str(), m_audioPort);
    return MP_OK;
}

void MirrorStream::dropAudio() {
    m_audioWatch.reset();
    m_audio.reset();
}

bool MirrorStream::onBusMessage(GstBus* bus, GstMessage* message, const VideoWish& wish) {
    TC_ASSERT_HELD(m_pumpLock);
    GstMessageType type = GST_MESSAGE_TYPE(message);
    // A message of a branch that was replaced meanwhile is stale.
    bool video = m_video && bus == m_video->bus();
    bool audio = m_audio && bus == m_audio->bus();
    if (!video && !audio) return true;
    // Built before any branch is dropped, because all the traces below use it. From the warning
    // test on, only errors and ends of stream are left.
    std::string text = type == GST_MESSAGE_EOS ? std::string("end of stream") : describeMessage(message);
    if (type == GST_MESSAGE_WARNING) {
        PUMP_TRACE(NIM_WARNING, "%s: %s", video ? "video" : "sound", text.c_str());
        return true;
    }
    if (audio) {
        PUMP_TRACE(NIM_FAILURE, "sound ends, video goes on: %s", text.c_str());
        dropAudio();
    } else if (m_video->hardwareEncoder() && type == GST_MESSAGE_ERROR) {
        // The stream goes on from a software encoder, which starts with a key frame.
        PUMP_TRACE(NIM_WARNING, "hardware encoder %s fails (%s): video goes on with x264",
                   m_encoder.element.c_str(), text.c_str());
        // Errors of a hardware pipeline take this way first, whatever element they came from. If
        // the cause was not the encoder, the new branch fails too, now with a software encoder,
        // and ends up in the case below.
        m_encoder = softwareEncoder(m_encoder.element + " failed");
        // restartVideo has already dropped the failing branch. If the new one does not start
        // either, the stream stays up with its sound only.
        if (restartVideo(wish, "hardware encoder failed") != MP_OK) dropVideo();
    } else {
        PUMP_TRACE(NIM_FAILURE, "video ends: %s", text.c_str());
        // False ends the whole stream, sound included, because a lost share needs the user to
        // grant a new one.
        if (m_source == CaptureSource::Portal) return false;
        if (m_window && m_window->closed()) {
            m_windowClosed = true;
            return false;
        }
        // Capture of an X11 screen or of a window still open loses only its video here: sound goes
        // on, and a later restart, by setParams for one, can bring the picture back.
        dropVideo();
    }
    return true;
}

bool MirrorStream::checkCapture() {
    TC_ASSERT_HELD(m_pumpLock);
    // Checked before the picture count, so that a closed window is reported as such and not as a
    // stalled capture.
    if (m_window && m_window->closed()) {
        PUMP_TRACE(NIM_EVENT, "the shared window 0x%lx \"%s\" closed (%llu failed capture requests about it not logged)",
                   m_window->id(), m_window->name().c_str(),
                   static_cast<unsigned long long>(X11Window::absorbed()));
        m_windowClosed = true;
        return false;
    }
    // Without video (it ended on an error, logged) there is no capture to watch.
    if (!m_video) return true;
    const uint64_t frames = m_shared.stats.captured;
    const int64_t now = VideoStats::nowNs();
    // Counted from the check that last saw the number change, not from the picture itself, so a
    // stall can be found up to one watch interval late. Before the first picture it counts from
    // the start of the branch.
    const int64_t quietMs = (now - m_watchSinceNs) / 1000000;
    if (frames != m_watchedFrames) {
        if (!m_watchSawPicture)
            PUMP_TRACE(NIM_EVENT, "first picture from the capture after %lld ms: %s",
                       static_cast<long long>(quietMs), m_video->describeCapture().c_str());
        m_watchedFrames = frames;
        m_watchSinceNs = now;
        m_watchSawPicture = true;
        return true;
    }
    // A branch that has sent nothing yet is held to kFirstPictureMs, whether it has a repeater or
    // not.
    if (!m_watchSawPicture && quietMs >= kFirstPictureMs) {
        PUMP_TRACE(NIM_FAILURE, "the capture sends no picture: none in %lld ms since the video started (%s, %s)",
                   static_cast<long long>(quietMs), captureSourceName(m_source), m_video->describeCapture().c_str());
        return false;
    }
    // A capture with a repeater is exempt: it may rightly send nothing while the screen is still.
    // The others are expected to keep delivering pictures, so a long silence means that they broke
    // down.
    if (m_watchSawPicture && !m_video->repeater() && quietMs >= kStalledCaptureMs) {
        PUMP_TRACE(NIM_FAILURE, "the capture stopped sending pictures: none for %lld ms after %llu (%s, %s)",
                   static_cast<long long>(quietMs), static_cast<unsigned long long>(frames),
                   captureSourceName(m_source), m_video->describeCapture().c_str());
        return false;
    }
    return true;
}

void MirrorStream::logStatistics() {
    TC_ASSERT_HELD(m_pumpLock);
    VideoStats& stats = m_shared.stats;
    uint64_t encoded = stats.encoded, encodeNs = stats.encodeNs;
    uint64_t frames = encoded - m_statsEncodedBefore;
    // The mean covers only the time since the last call: 150 more frames that took 600,000,000 ns
    // more give 4.00 ms. Without a new frame it prints 0.0 and avoids dividing by zero.
    double meanMs = frames ? static_cast<double>(encodeNs - m_statsEncodeNsBefore) / 1e6 / static_cast<double>(frames)
                           : 0.0;
    m_statsEncodedBefore = encoded;
    m_statsEncodeNsBefore = encodeNs;
    std::string feedback;
    uint64_t asked = 0, resent = 0, overBudget = 0;
    if (m_video) m_video->retransmissions(asked, resent, overBudget);
    // Left out until the first receiver report, since loss, jitter and round trip would have no
    // meaning before it.
    if (stats.reports) {
        char text[320];
        // fractionLost is in 256ths, so 64 prints as 25.0 %. Jitter is in ticks of the 90 kHz
        // video clock, so 450 prints as 5.0 ms, and a round trip of 12000 us as 12.0 ms.
        std::snprintf(text, sizeof text,
                      " receiver reports %llu loss %.1f %% jitter %.1f ms rtt %.1f ms key frames asked %llu"
                      " (%llu folded) sent again %llu of %llu asked, %llu over budget rate %d kbit/s"
                      " refused %llu reports, %llu RTCP packets of other hosts",
                      static_cast<unsigned long long>(stats.reports.load()), stats.fractionLost * 100.0 / 256.0,
                      stats.jitter / 90.0, stats.roundTripUs / 1000.0,
                      static_cast<unsigned long long>(stats.keyFrameFeedback.load()),
                      static_cast<unsigned long long>(stats.keyFramesFolded.load()),
                      static_cast<unsigned long long>(resent), static_cast<unsigned long long>(asked),
                      static_cast<unsigned long long>(overBudget), stats.rateKbps.load(),
                      static_cast<unsigned long long>(stats.foreignReports.load()),
                      static_cast<unsigned long long>(stats.foreignRtcp.load()));
        feedback = text;
    }
    // Only a screen-cast stream skips buffers (the compositor marked them).
    const std::string skipped =
        stats.skipped ? " skipped " + std::to_string(stats.skipped.load()) + " corrupted or empty buffers" : "";
    // The dropped figure is a sum: 3 at the front and 2 by late capture print as 5. Atomics cannot
    // be passed to a printf-style call, hence load(), and the casts give the type that %llu
    // expects.
    PUMP_TRACE(NIM_DETAIL,
               "statistics: captured %llu encoded %llu sent %llu dropped %llu (%llu at the front, %llu by late capture) "
               "bytes %llu "
               "mean encode %.2f ms%s%s%s",
               static_cast<unsigned long long>(stats.captured.load()), static_cast<unsigned long long>(encoded),
               static_cast<unsigned long long>(stats.sent.load()),
               static_cast<unsigned long long>(stats.dropped + stats.lateCapture),
               static_cast<unsigned long long>(stats.dropped.load()),
               static_cast<unsigned long long>(stats.lateCapture.load()),
               static_cast<unsigned long long>(stats.bytes.load()), meanMs, feedback.c_str(), skipped.c_str(),
               m_video ? "" : " (video ended)");
}

}  // namespace mediapump
