// The media library's object: screen and sound capture, H.264 and Opus over RTP.
// Created by createMediaPump; the control library never deletes it, tests do.
//
// Thread rules: every operation may be called from the program's thread;
// requestKeyFrame also from any other thread at any moment. Operations take m_lock;
// requestKeyFrame takes only m_keyLock, so a restart never blocks it. Bus messages
// and the statistics timer run on the pump's loop thread and take m_lock too.
// GStreamer's streaming threads take neither lock.
//
// With screen-cast capture, start waits (m_lock held, at most two minutes) for
// the portal's conversation on the loop thread; nothing on the loop thread
// takes m_lock then: no branch and no timer exist before start, and the portal
// session's Closed callback of an older session returns before locking.
#pragma once

#include "AudioBranch.h"
#include "AudioDevices.h"
#include "CaptureConfig.h"
// MediaPumpIntf, the interface this class implements, and its parameter records
// (MirrorParams) are public types of the control library's API,
// because the settings window calls the pump directly; so they are declared in
// ConductorIntf.h, not in this library's MediaPumpIntf.h (factory and trace hook).
#include "ConductorIntf.h"
#include "PortalSession.h"
#include "PumpLoop.h"
#include "ScreenList.h"
#include "VideoBranch.h"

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
    int openPortal();
    void onPortalClosed(unsigned generation, const std::string& why);  // loop thread
    void endShare();   // screen-cast capture's end mid-stream; m_lock held
    void endStream();  // what stop undoes of start; m_lock held
    // A new video branch for the current settings, its RTP stream going on at
    // `seqnum` and `timestamp`.
    int startVideo(uint16_t seqnum, uint32_t timestamp);
    void dropVideo();
    int restartVideo(const char* why);
    int startAudio();
    void dropAudio();
    LoopSource watchBus(GstBus* bus);
    void onBusMessage(GstBus* bus, GstMessage* message);
    void logStatistics();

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
    // Chosen at each start; x264 from a hardware encoder's failure to the next start.
    EncoderChoice m_encoder = softwareEncoder("not started");
    std::string m_host;  // empty: no destination
    uint16_t m_videoPort = 0;
    uint16_t m_audioPort = 0;
    bool m_running = false;
    CaptureSource m_source = CaptureSource::X11;  // chosen at start
    std::unique_ptr<PortalSession> m_portal;      // screen-cast capture, start to stop
    std::atomic<unsigned> m_portalGeneration{0};  // written under m_lock; read without it
    gstkit::GObjectRef<GSocket> m_videoSocket;
    gstkit::GObjectRef<GSocket> m_audioSocket;
    gstkit::GObjectRef<GSocket> m_rtcpSocket;  // null: feedback switched off
    uint32_t m_ssrc = 0;
    VideoStats m_stats;
    // A video branch with RTCP runs: written under m_lock, read without it.
    std::atomic<bool> m_feedbackLive{false};
    uint64_t m_statsEncodedBefore = 0;
    uint64_t m_statsEncodeNsBefore = 0;
    std::unique_ptr<PumpLoop> m_loop;   // destroyed after the sources below
    std::unique_ptr<VideoBranch> m_video;
    LoopSource m_videoWatch;
    std::unique_ptr<AudioBranch> m_audio;
    LoopSource m_audioWatch;
    LoopSource m_statsTimer;

    std::mutex m_keyLock;
    gstkit::GstRef<GstPad> m_keyPad;  // guarded by m_keyLock: the current encoder's source pad
};

}  // namespace mediapump
