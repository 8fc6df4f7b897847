// The media library's object: screen and sound capture, H.264 and Opus over RTP.
// Created by createMediaPump; the control library never deletes it, tests do.
//
// The pump keeps the settings; one stream's resources, from start to stop, are
// a MirrorStream (null while nothing streams).
//
// Thread rules: every operation may be called from the program's thread;
// requestKeyFrame also from any other thread at any moment. Operations take m_lock;
// requestKeyFrame takes only the key-frame pad's lock, so a restart never blocks
// it. Bus messages and the statistics timer run on the pump's loop thread and
// take m_lock too. GStreamer's streaming threads take neither lock.
//
// With screen-cast capture, start waits (m_lock held, at most two minutes) for
// the portal's conversation on the loop thread; nothing on the loop thread
// takes m_lock then: no branch and no timer exist before start, and the portal
// session's Closed callback of an older session returns before locking.
#pragma once

#include "AudioDevices.h"
#include "CaptureConfig.h"
#include "CheckedMutex.h"
#include "MediaPumpObject.h"
#include "MirrorStream.h"
#include "PumpLoop.h"
#include "ScreenList.h"

#include <memory>
#include <string>

namespace mediapump {

class MediaPump : public MediaPumpIntf {
public:
    MediaPump();
    ~MediaPump() override;

    // MediaPumpIntf
    int init() override;
    int screenCount() override;
    int setScreen(int index) override;
    int audioDeviceCount() override;
    int audioDeviceName(int index, char* buffer) override;
    int setAudioDevice(int selector) override;
    int setParams(const MirrorParams* params) override;
    int setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) override;
    int start() override;
    int stop() override;
    int requestKeyFrame() override;
    int isRunning() override;
    int setCaptureMode(bool damage) override;
    int displayChanged(const MirrorParams* params) override;

    // mediaPumpSetIntraRefresh (MediaPumpIntf.h); takes m_lock.
    int setIntraRefresh(int on);
    // mediaPumpSetParentWindow (MediaPumpIntf.h); takes m_lock.
    int setParentWindow(const char* handle);
    // mediaPumpSetShareWindow (MediaPumpIntf.h); takes m_lock.
    int setShareWindow(const char* window);
    // mediaPumpFeedbackSilenceMs (MediaPumpIntf.h): any thread, no lock.
    int64_t feedbackSilenceMs(int64_t* usualGapMs) const;
    // mediaPumpCancelStart (MediaPumpIntf.h): any thread, no lock.
    void cancelStart();
    // mediaPumpEndReason (MediaPumpIntf.h): any thread, no lock.
    int endReason() const { return m_shared.endReason; }

private:
    int ensureReady() TC_REQUIRES(m_lock);  // GStreamer and the loop thread
    // The capture source the settings and the session call for; logs it when
    // asked. `read`, when given, gets the settings as read (the encoder's too).
    CaptureSource chooseSource(bool log, CaptureConfig* read = nullptr);
    bool readScreens() TC_REQUIRES(m_lock);
    // What the settings call for now.
    VideoWish videoWish() const TC_REQUIRES(m_lock);
    int restartVideo(const char* why) TC_REQUIRES(m_lock);  // the stream runs
    StreamHooks streamHooks();
    void onPortalClosed(unsigned generation, const std::string& why) TC_EXCLUDES(m_lock);  // loop thread
    // The stream ends by itself (the share's end, a capture that sends no
    // picture): `reason` is what mediaPumpEndReason answers.
    void endStream(int reason) TC_REQUIRES(m_lock);
    void onBusMessage(GstBus* bus, GstMessage* message) TC_EXCLUDES(m_lock);  // loop thread
    void logStatistics() TC_EXCLUDES(m_lock);                                 // loop thread
    void watchCapture() TC_EXCLUDES(m_lock);                                  // loop thread

    // Guards every setting and the stream; see the thread rules above.
    threadcheck::CheckedMutex m_lock;
    bool m_ready TC_GUARDED_BY(m_lock) = false;
    bool m_screensRead TC_GUARDED_BY(m_lock) = false;
    ScreenList m_screens TC_GUARDED_BY(m_lock);
    int m_screen TC_GUARDED_BY(m_lock) = 0;
    AudioDevices m_devices TC_GUARDED_BY(m_lock);
    bool m_devicesRead TC_GUARDED_BY(m_lock) = false;
    int m_audioSelector TC_GUARDED_BY(m_lock) = AUDIO_PLAYBACK;
    MirrorParams m_params TC_GUARDED_BY(m_lock);
    bool m_damage TC_GUARDED_BY(m_lock) = false;
    bool m_intraRefresh TC_GUARDED_BY(m_lock) = false;
    std::string m_parentWindow TC_GUARDED_BY(m_lock);  // for the screen-share dialog
    std::string m_shareWindow TC_GUARDED_BY(m_lock);   // empty: the whole screen
    std::string m_host TC_GUARDED_BY(m_lock);  // empty: no destination
    uint16_t m_videoPort TC_GUARDED_BY(m_lock) = 0;
    uint16_t m_audioPort TC_GUARDED_BY(m_lock) = 0;
    // Atomics and their own lock: read by any thread without m_lock.
    StreamShared m_shared;
    // Made once under m_lock (ensureReady), destroyed by the destructor after
    // the stream; the stream's hooks and the loop callbacks use it meanwhile.
    std::unique_ptr<PumpLoop> m_loop;
    std::unique_ptr<MirrorStream> m_stream TC_GUARDED_BY(m_lock);  // null: not streaming
};

}  // namespace mediapump
