// The box's media side: two GStreamer pipelines that receive the RTP streams a
// sender points at the box, decode them and show or play them (or, headless,
// only count them), plus the statistics of what arrived.
//
//   video: udpsrc (RTP, port P) → rtpbin (a jitter buffer per SSRC) → rtph264depay → decoder → queue ┐
//          idle screen (IdleScreen) ───────────────────────────────────────── input-selector → videoconvert → sink
//          udpsrc (RTCP, port P + 1) → rtpbin → multiudpsink (from P + 1 to where the sender reports come from)
//   audio: udpsrc → rtpjitterbuffer → rtpopusdepay → opusdec → audioconvert → sink
//
// Owned by the Box; start, stop, snapshot, statsJson and takeKeyFrameRequest are
// called on the box's main thread only. Pad probes run on GStreamer's streaming
// threads and touch only the statistics, which m_lock guards. When the stream
// needs a key frame (it started mid-stream, packets were lost, the depayloader
// found a gap) a probe sets a request and makes wakeFd readable; the main thread
// then asks the sender for an I-frame.
//
// The window shows the idle screen until a call's first picture is decoded and
// again from the moment the call ends; the switch is made on the decoder's
// thread (first picture) or the main thread (call ended), under m_screenLock.
#pragma once

#include "FullScreenWindow.h"
#include "GstPtr.h"
#include "IdleScreen.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <map>

#include <mutex>
#include <string>
#include <vector>

namespace box {

struct ReceiverConfig {
    std::string bindAddress = "0.0.0.0";
    int videoPort = 0;  // 0: any free port, known after start
    int audioPort = 0;
    int latencyMs = 30;
    bool headless = false;
    bool audio = true;
    std::string decoder = "avdec_h264";
    // The video sink; empty: glimagesink where it is installed, else ximagesink.
    // It must draw into a window it is given (GstVideoOverlay).
    std::string videoSink;
    std::string windowTitle = "tavo-box";
    bool fullScreenAlways = false;  // the window covers the screen whatever is asked
};

class Receiver {
public:
    explicit Receiver(ReceiverConfig config);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Builds both pipelines and sets them playing; afterwards the ports are known.
    bool start(std::string* error);
    void stop();

    uint16_t videoPort() const { return m_videoPort; }
    uint16_t audioPort() const { return m_audioPort; }

    // Readable while a key-frame request waits; takeKeyFrameRequest clears it and
    // says why. Requests are limited to one per half second.
    int wakeFd() const { return m_wakeFd; }
    bool takeKeyFrameRequest(std::string* why);
    // A new sender: the next picture must be a key frame, else one is asked for.
    void expectKeyFrame();
    // A new call: besides expecting a key frame, the stream of the call before
    // (its jitter buffer, what the depayloader and decoder hold) is dropped, so
    // the new call's sequence numbers start a fresh stream even with the same SSRC.
    void startCall();
    // The call ended: the window shows the idle screen again.
    void endCall();
    // What the idle screen says; known once the box's ports are.
    void setIdleInfo(IdleInfo info);
    // True while the window shows the mirrored picture, false on the idle screen.
    bool showsPicture() const { return m_showPicture; }

    uint64_t framesDecoded() const;
    // RTP packets received so far, video and audio together.
    uint64_t mediaPackets() const;
    // The statistics as JSON members (no braces), for the box's stats line.
    std::string statsJson() const;
    // Writes the last decoded picture as PNG.
    bool snapshot(const std::string& path, std::string* error);
    // Logs errors and warnings the pipelines posted; call now and then.
    void pollBus();
    // Shows the picture full screen or in its own window (nothing to show when
    // headless). Main thread only.
    bool setFullScreen(bool on, std::string* error);

private:
    struct Stats {
        uint64_t videoPackets = 0, lostPackets = 0, keyFrames = 0, frames = 0;
        uint64_t stalePackets = 0;          // dropped as too old to show (after a stall)
        // Damaged picture: from a loss the jitter buffer could not repair (or a
        // stale drop) until the next key frame.
        gint64 damagedSinceUs = 0;  // 0: the picture is whole
        gint64 damagedUs = 0;       // ended stretches
        uint64_t rtcpReceived = 0, rtcpSent = 0;
        // Freshness of arriving packets (see onArrival): per SSRC.
        bool haveTransit = false;
        uint32_t transitSsrc = 0, lastRtpTime = 0;
        int64_t rtpTime = 0;        // unwrapped, 90 kHz
        int64_t minTransitUs = 0;   // arrival minus RTP time, the least seen
        gint64 staleSinceUs = 0;    // first of a run of stale packets; 0: none
        std::string rtcpPeer;       // where our RTCP goes, "host:port"; empty: nowhere yet
        bool haveSeq = false;
        uint32_t ssrc = 0;  // the stream nextSeq belongs to
        uint16_t nextSeq = 0;
        int width = 0, height = 0;
        bool needKeyFrame = true;
        // A stream (or call) just began: its key frame is on its way, and only
        // a wait longer than KEY_FRAME_WAIT_US without one asks for another.
        bool startWait = true;
        gint64 needSinceUs = 0;  // first packet seen while waiting for a key frame
        // Periodic intra refresh: pictures made whole by a sweep instead of a key
        // frame; frames left until the sweep under way is complete (-1: none),
        // and the loss count when it began (a loss during it spoils it).
        uint64_t recoveries = 0;
        int recoveryLeft = -1;
        uint64_t lostAtRecovery = 0;
        std::map<GstClockTime, int64_t> captureByPts;  // from the RTP header extension
        std::vector<double> latencyMs;                  // capture to decoded, per frame
        size_t latencyNext = 0;
        std::map<GstClockTime, int64_t> shownByPts;     // decoded, not yet at the sink
        std::vector<double> shownMs;                    // capture to the sink, per picture shown
        size_t shownNext = 0;
        gstkit::SampleRef last;  // last decoded picture
        uint64_t audioPackets = 0, audioSamples = 0;
        int audioRate = 0, audioChannels = 0;
        std::vector<float> audioTail;  // last 100 ms of the first channel, a ring
        size_t audioTailNext = 0;
        // Where pictures go, stage by stage: packets off the socket, the time
        // each spent in the jitter buffer, pictures out of the depayloader and
        // into the sink (after the display queue, which drops for a busy window).
        uint64_t packetsReceived = 0, accessUnits = 0, framesShown = 0;
        uint64_t keyFrameMaxBytes = 0;  // the largest key frame, for sizing the socket buffers
        std::vector<double> arrivalMs;  // capture to the picture's last packet, per picture
        size_t arrivalNext = 0;
        std::vector<gint64> arrivalBySeq;  // monotonic µs, 0: none waiting
        uint64_t jitterWaits = 0;
        gint64 jitterWaitUs = 0;
        // Time from the depayloader to the decoder's output, per picture.
        std::map<GstClockTime, gint64> depayloadedByPts;
        uint64_t decodes = 0;
        gint64 decodeUs = 0;
    };

    // Null with `error` set when an element is missing or does not link.
    bool bindPortPair(std::string* error);
    std::string videoSinkName() const;
    // Opens the box's window and gives it to the video sink (not yet playing).
    void giveWindow();
    gstkit::GstRef<GstElement> buildVideo(std::string* error);
    gstkit::GstRef<GstElement> buildAudio(std::string* error);
    void requestKeyFrame(const char* why);  // with m_lock held

    static GstPadProbeReturn onArrival(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onRtcpIn(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onRtcpOut(GstPad*, GstPadProbeInfo*, gpointer self);
    static void onStreamPad(GstElement* session, GstPad* pad, gpointer self);
    static GstElement* makeRtxReceiver(GstElement* session, guint id, gpointer self);
    static GstCaps* payloadCaps(GstElement* session, guint id, guint pt, gpointer);
    static GstPadProbeReturn onVideoRtp(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onAccessUnit(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onDecoded(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onShown(GstPad*, GstPadProbeInfo*, gpointer self);
    // Sets the selector to the picture or the idle screen; m_screenLock held.
    void showPicture(bool on);
    // The selector's choice again, after the pipeline went through READY.
    void reapplyScreen();
    // Tells the sink that the box's window changed its size. Main thread.
    void windowChanged();
    static GstPadProbeReturn onAudioRtp(GstPad*, GstPadProbeInfo*, gpointer self);
    static void onJitterBuffer(GstElement* session, GstElement* jitterBuffer, guint id, guint ssrc, gpointer self);
    // The stage counters as JSON members (no braces); outside m_lock.
    std::string stagesJson() const;
    static GstPadProbeReturn onAudioDecoded(GstPad*, GstPadProbeInfo*, gpointer self);

    struct Pipeline {
        gint64 restartAtUs = 0;  // after an error; 0: none pending
        gint64 lastRestartUs = 0;
    };

    const ReceiverConfig m_config;
    gstkit::GstRef<GstElement> m_video;
    gstkit::GstRef<GstElement> m_audio;
    Pipeline m_videoRun, m_audioRun;  // main thread only
    uint16_t m_videoPort = 0, m_audioPort = 0;
    // Bound by start, kept across pipeline restarts: RTP on P, RTCP on P + 1.
    gstkit::GObjectRef<GSocket> m_rtpSocket, m_rtcpSocket;
    GstElement* m_rtcpSink = nullptr;  // owned by m_video
    GstElement* m_rtxReceiver = nullptr;  // owned by m_video; null without one
    int m_receiveBuffer = 0;           // SO_RCVBUF of the RTP socket as the kernel granted it
    int m_wakeFd = -1;
    FullScreenWindow m_fullScreen;  // main thread only
    IdleScreen m_idle;              // main thread only
    GstElement* m_overlay = nullptr;  // the sink drawing into the window, owned by m_video
    GstElement* m_screen = nullptr;  // the input-selector, owned by m_video; null when headless
    GstPad* m_picturePad = nullptr;  // its two sink pads, owned by it
    GstPad* m_idlePad = nullptr;

    std::mutex m_screenLock;  // guards m_wantPicture and the selector's choice
    bool m_wantPicture = false;  // a call is up: its first picture replaces the idle screen
    std::atomic<bool> m_showPicture{false};

    mutable std::mutex m_lock;  // guards everything below
    Stats m_stats;
    std::string m_keyFrameWhy;  // non-empty: a request waits
    gstkit::GstRef<GstElement> m_jitterBuffer;  // the newest stream's, from rtpbin
    mutable gint64 m_jitterWaitMaxUs = 0;       // the longest wait since the last stats line
    gint64 m_lastRequestUs = 0;
};

}  // namespace box
