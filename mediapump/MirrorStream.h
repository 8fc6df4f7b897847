// One stream to the box, from start to stop: the UDP sockets, the SSRC, the
// screen-cast session, the encoder chosen, the video and sound branches, their
// bus watches and the statistics timer. Constructing it (start) is what the
// pump's start builds; destroying it is the end of the stream, whatever ended
// it (stop, the share's end, the pump's destruction).
//
// Owned by the pump (a unique_ptr, null while nothing streams). Every method,
// the constructor and the destructor run under the pump's lock (checked): on
// the program's thread, or on the loop thread in the pump's bus and timer
// callbacks; never the screen-cast wait, which needs the loop thread. What other threads read without that lock lives in StreamShared,
// which the pump keeps across streams.
#pragma once

#include "AudioBranch.h"
#include "AudioDevices.h"
#include "CaptureConfig.h"
#include "CheckedMutex.h"
#include "EncoderChoice.h"
#include "GstPtr.h"
#include "PortalSession.h"
#include "PumpLoop.h"
#include "ScreenList.h"
#include "VideoBranch.h"
#include "X11Window.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mediapump {

// The current encoder's source pad, where key frames are asked for: set and
// cleared by the stream, read by requestKeyFrame from any thread at any moment
// (it never waits for a restart: only this small lock is taken).
class KeyFramePad {
public:
    void set(GstPad* pad) TC_EXCLUDES(m_lock);  // takes the reference; null clears
    gstkit::GstRef<GstPad> get() const TC_EXCLUDES(m_lock);  // a new reference, or null

private:
    mutable threadcheck::CheckedMutex m_lock;
    gstkit::GstRef<GstPad> m_pad TC_GUARDED_BY(m_lock);
};

// Kept by the pump across streams, read by other threads without its lock.
struct StreamShared {
    VideoStats stats;  // reset at each stream's start
    // A video branch with RTCP runs: written under the pump's lock.
    std::atomic<bool> feedbackLive{false};
    KeyFramePad keyPad;
    // Counts screen-cast sessions: written under the pump's lock, read without
    // it by the Closed callback, which tells its session from an older one.
    std::atomic<unsigned> portalGeneration{0};
    // Set once, by any thread (cancelStart): no start waits for the desktop's
    // screen-share dialog any more.
    std::atomic<bool> startsCancelled{false};
    // Why the latest stream ended by itself (MP_SHARE_REFUSED, MP_NO_PICTURE),
    // 0 since the latest start: written under the pump's lock.
    std::atomic<int> endReason{0};
};

// What the stream asks of its pump, which outlives it.
struct StreamHooks {
    // Watches `bus` with the pump's bus handler (which takes the pump's lock).
    std::function<LoopSource(GstBus* bus)> watchBus;
    // The pump's statistics timer.
    std::function<LoopSource()> statisticsTimer;
    // The pump's timer that has the stream check its capture (checkCapture).
    std::function<LoopSource()> captureWatchTimer;
    // The desktop ended screen-cast session `generation` (loop thread).
    std::function<void(unsigned generation, const std::string& why)> portalClosed;
};

// The video the pump's settings call for at this moment.
struct VideoWish {
    const Monitor* area = nullptr;  // the pump's; valid during the call; null: no screen
    MirrorParams params{};
    bool damage = false;
    bool intraRefresh = false;
};

struct StreamStart {
    std::string host;
    uint16_t videoPort = 0;
    uint16_t audioPort = 0;  // 0: the box takes no sound
    CaptureSource source = CaptureSource::X11;
    EncoderSetting encoder = EncoderSetting::Auto;
    VideoWish video;
    int audioSelector = AUDIO_PLAYBACK;
    const AudioDevices* devices = nullptr;  // the pump's, valid during the call
    std::string parentWindow;  // of the screen-share dialog (mediaPumpSetParentWindow)
    std::string shareWindow;   // empty: the whole screen (mediaPumpSetShareWindow)
};

class MirrorStream {
public:
    // Opens the sockets (and the screen share), starts the video and then the
    // sound. Null on failure, with a PumpResult in `code` (everything made is
    // undone); else `code` is MP_OK or MP_NO_SOUND (streaming without sound).
    static std::unique_ptr<MirrorStream> start(const StreamStart& start, PumpLoop& loop,
                                               const threadcheck::CheckedMutex& pumpLock, StreamShared& shared,
                                               StreamHooks hooks, int& code);
    ~MirrorStream();
    MirrorStream(const MirrorStream&) = delete;
    MirrorStream& operator=(const MirrorStream&) = delete;

    // Null while the stream runs without video (it ended on an error).
    VideoBranch* video() const { return m_video.get(); }
    bool hasAudio() const { return m_audio != nullptr; }
    bool screenCast() const { return m_portal != nullptr; }
    // The X11 window shared instead of the screen has closed (checkCapture
    // said so): the stream is over.
    bool sharedWindowClosed() const { return m_windowClosed; }

    // A new video branch for `wish`, the box seeing the same stream go on.
    int restartVideo(const VideoWish& wish, const char* why);
    // The sound again from `selector` (AUDIO_NONE: none).
    int restartAudio(const AudioDevices& devices, int selector);

    // A message of one of the stream's buses; false when the stream is over
    // (the screen share's video ended: only the user can grant a new one).
    bool onBusMessage(GstBus* bus, GstMessage* message, const VideoWish& wish);
    void logStatistics();
    // The capture's watch, every kCaptureWatchMs: false when the capture has
    // failed (logged), and the stream is over: no picture from the source
    // within kFirstPictureMs of the video's start, or, from a capture paced by
    // us (X11, a picture every frame slot even of a still screen), none for
    // kStalledCaptureMs, or the shared X11 window closed. Screen-cast capture sends a picture only when the
    // screen changes, so its silence after the first one is a still screen,
    // which the repeater covers. Counts pictures at the capture's pad, before
    // the repeater: repeats never hide a capture that sends nothing.
    bool checkCapture();

    static constexpr unsigned kCaptureWatchMs = 250;
    static constexpr int64_t kFirstPictureMs = 3000;
    static constexpr int64_t kStalledCaptureMs = 10000;

private:
    MirrorStream(const StreamStart& start, PumpLoop& loop, const threadcheck::CheckedMutex& pumpLock,
                 StreamShared& shared, StreamHooks hooks);
    int open(const StreamStart& start);
    int openPortal(const StreamStart& start);
    int findWindow(const std::string& what);
    int startVideo(const VideoWish& wish, uint16_t seqnum, uint32_t timestamp);
    void dropVideo();
    int startAudio(const AudioDevices& devices, int selector);
    void dropAudio();

    PumpLoop& m_loop;
    const threadcheck::CheckedMutex& m_pumpLock;
    StreamShared& m_shared;
    StreamHooks m_hooks;
    const std::string m_host;
    const uint16_t m_videoPort;
    const uint16_t m_audioPort;
    const CaptureSource m_source;
    // x264 from a hardware encoder's failure to the stream's end.
    EncoderChoice m_encoder = softwareEncoder("not started");
    gstkit::GObjectRef<GSocket> m_videoSocket;
    gstkit::GObjectRef<GSocket> m_audioSocket;
    gstkit::GObjectRef<GSocket> m_rtcpSocket;  // null: feedback switched off
    uint32_t m_ssrc = 0;
    std::unique_ptr<PortalSession> m_portal;  // screen-cast capture
    std::unique_ptr<X11Window> m_window;      // X11 capture of one window; null: the screen
    bool m_windowClosed = false;
    uint64_t m_statsEncodedBefore = 0;
    uint64_t m_statsEncodeNsBefore = 0;
    std::unique_ptr<VideoBranch> m_video;
    LoopSource m_videoWatch;
    std::unique_ptr<AudioBranch> m_audio;
    LoopSource m_audioWatch;
    LoopSource m_statsTimer;
    LoopSource m_captureWatch;
    // The capture's watch: the captured count seen last, since when it stands
    // (CLOCK_MONOTONIC), and whether the current video branch sent a picture.
    uint64_t m_watchedFrames = 0;
    int64_t m_watchSinceNs = 0;
    bool m_watchSawPicture = false;
};

}  // namespace mediapump
