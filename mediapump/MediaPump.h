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
#include "MediaPumpObject.h"
#include "MirrorStream.h"
#include "PumpLoop.h"
#include "ScreenList.h"

#include <atomic>
#include <memory>
#include <mutex>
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
    // mediaPumpFeedbackSilenceMs (MediaPumpIntf.h): any thread, no lock.
    int64_t feedbackSilenceMs(int64_t* usualGapMs) const;

private:
    int ensureReady();  // GStreamer and the loop thread; m_lock held
    // The capture source the settings and the session call for; logs it when
    // asked. `read`, when given, gets the settings as read (the encoder's too).
    CaptureSource chooseSource(bool log, CaptureConfig* read = nullptr);
    bool readScreens();
    // What the settings call for now (m_lock held).
    VideoWish videoWish() const;
    int restartVideo(const char* why);  // the stream runs; m_lock held
    StreamHooks streamHooks();
    void onPortalClosed(unsigned generation, const std::string& why);  // loop thread
    void endShare();  // screen-cast capture's end mid-stream; m_lock held
    void onBusMessage(GstBus* bus, GstMessage* message);  // loop thread
    void logStatistics();                                 // loop thread

    std::mutex m_lock;
    bool m_ready = false;
    bool m_screensRead = false;
    ScreenList m_screens;
    int m_screen = 0;
    AudioDevices m_devices;
    bool m_devicesRead = false;
    int m_audioSelector = AUDIO_PLAYBACK;
    MirrorParams m_params;
    bool m_damage = false;
    bool m_intraRefresh = false;
    std::string m_host;  // empty: no destination
    uint16_t m_videoPort = 0;
    uint16_t m_audioPort = 0;
    StreamShared m_shared;
    std::unique_ptr<PumpLoop> m_loop;       // destroyed after the stream
    std::unique_ptr<MirrorStream> m_stream;  // null: not streaming
};

}  // namespace mediapump
