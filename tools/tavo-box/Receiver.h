// One incoming call's media: the GStreamer pipeline that receives the video
// RTP stream a sender points at the box and decodes it for the screen (or,
// headless, only counts it), the sound's (SoundReceiver), the sockets they
// read, and their restarts after an error.
//
//   video: udpsrc (RTP, port P) → rtpbin (a jitter buffer per SSRC) → rtph264depay → decoder → screen (PictureScreen)
//          udpsrc (RTCP, port P + 1) → rtpbin → multiudpsink (from P + 1 to where the sender reports come from)
//
// Owned by the Box, one per stream; the screen is the Box's and outlives it.
// start, stop, snapshot, statsJson, takeKeyFrameRequest and the call methods
// are called on the box's main thread only. Pad probes run on GStreamer's
// streaming threads and touch only the stream's health and statistics, which
// m_lock guards (TC_GUARDED_BY: clang checks it). When the stream needs a key frame (it started mid-stream,
// packets were lost, the depayloader found a gap) StreamHealth raises a request
// and the probe makes wakeFd readable; the main thread then asks the sender for
// an I-frame.
//
// Only the call's sender is believed (PeerGate): with no call nothing is
// decoded and no RTCP sent; during a call, RTP and RTCP only from the address
// of the call's signalling peer, and of its RTP only the stream locked onto
// after the setup. The rest is dropped before rtpbin and counted.
#pragma once

#include "GstPtr.h"
#include "CheckedMutex.h"
#include "PeerGate.h"
#include "Pipeline.h"
#include "ReceiverStats.h"
#include "SoundReceiver.h"
#include "StreamHealth.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace box {

class Composer;
class PictureScreen;

struct ReceiverConfig {
    std::string bindAddress = "0.0.0.0";
    int videoPort = 0;  // 0: any free port, known after start
    int audioPort = 0;
    int latencyMs = 30;
    bool headless = false;  // no screen, no speakers: the streams are only counted
    size_t place = 0;       // the call's place on a composed screen
    bool audio = true;
    std::string decoder = "avdec_h264";
};

class Receiver {
public:
    // `screen`: where the picture goes; or `composer` (the picture is one
    // tile of the composed screen, and the receiver's own pipeline ends in a
    // sink that only counts); both null when headless.
    Receiver(ReceiverConfig config, PictureScreen* screen, Composer* composer = nullptr);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Builds both pipelines and sets them playing; afterwards the ports are known.
    bool start(std::string* error);
    void stop() TC_EXCLUDES(m_lock);

    uint16_t videoPort() const { return m_videoPort; }
    uint16_t audioPort() const { return m_sound.port(); }

    // Readable while a key-frame request waits; takeKeyFrameRequest clears it and
    // says why. Requests are limited to one per half second.
    int wakeFd() const { return m_wakeFd; }
    bool takeKeyFrameRequest(std::string* why) TC_EXCLUDES(m_lock);
    // A new sender: the next picture must be a key frame, else one is asked for.
    void expectKeyFrame() TC_EXCLUDES(m_lock);
    // A new call from `peerAddress` (IPv4, dotted: the signalling peer's):
    // besides expecting a key frame, the stream of the call before (its jitter
    // buffer, what the depayloader and decoder hold) is dropped, so the new
    // call's sequence numbers start a fresh stream even with the same SSRC.
    void startCall(const std::string& peerAddress) TC_EXCLUDES(m_lock);
    // The call ended: nothing is believed any more, no RTCP goes out, and the
    // screen shows the idle screen again.
    void endCall() TC_EXCLUDES(m_lock);
    // Whether the call's sound reaches the speakers (one call's of several).
    void setHeard(bool heard) { m_sound.setHeard(heard); }

    uint64_t framesDecoded() const TC_EXCLUDES(m_lock);
    // RTP packets received so far, video and audio together.
    uint64_t mediaPackets() const TC_EXCLUDES(m_lock);
    // The statistics as JSON members (no braces), for the box's stats line.
    std::string statsJson() const TC_EXCLUDES(m_lock);
    // Writes the last decoded picture as PNG.
    bool snapshot(const std::string& path, std::string* error) TC_EXCLUDES(m_lock);
    // Logs errors and warnings the pipelines posted and restarts a pipeline
    // an error stopped; call now and then.
    void pollBus() TC_EXCLUDES(m_lock);

private:
    gstkit::GstRef<GstElement> buildVideo(std::string* error);
    // The rtpbin's pads, payload types, retransmission receiver and report timing.
    bool linkSession(GstElement* session, GstElement* src, GstElement* rtcpSrc, GstElement* rtcpSink,
                     std::string* error);
    // Wakes the main thread when the health raised a key-frame request; m_lock held.
    void wakeIfRaised() TC_REQUIRES(m_lock);
    PipelineFigures pipelineFigures() const TC_EXCLUDES(m_lock);

    static GstPadProbeReturn onArrival(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onRtcpIn(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onRtcpOut(GstPad*, GstPadProbeInfo*, gpointer self);
    static void onStreamPad(GstElement* session, GstPad* pad, gpointer self);
    static GstElement* makeRtxReceiver(GstElement* session, guint id, gpointer self);
    static GstCaps* payloadCaps(GstElement* session, guint id, guint pt, gpointer);
    static void onJitterBuffer(GstElement* session, GstElement* jitterBuffer, guint id, guint ssrc, gpointer self);
    static GstPadProbeReturn onVideoRtp(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onAccessUnit(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onDecoded(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onShown(GstPad*, GstPadProbeInfo*, gpointer self);

    const ReceiverConfig m_config;
    PictureScreen* const m_screen;  // not owned; null when headless or composed
    Composer* const m_composer;     // not owned; outlives the receiver; null unless composed
    gstkit::GstRef<GstElement> m_video;
    gstkit::RestartPacer m_restarts;  // main thread only
    SoundReceiver m_sound;
    uint16_t m_videoPort = 0;
    // Bound by start, kept across pipeline restarts: RTP on P, RTCP on P + 1.
    gstkit::GObjectRef<GSocket> m_rtpSocket, m_rtcpSocket;
    GstElement* m_rtcpSink = nullptr;     // owned by m_video
    GstElement* m_rtxReceiver = nullptr;  // owned by m_video; null without one
    int m_receiveBuffer = 0;              // SO_RCVBUF of the RTP socket as the kernel granted it
    int m_wakeFd = -1;

    mutable threadcheck::CheckedMutex m_lock;  // guards everything below
    StreamHealth m_health TC_GUARDED_BY(m_lock);
    mutable ReceiverStats m_stats TC_GUARDED_BY(m_lock);  // its JSON resets the longest wait since the line before
    gstkit::SampleRef m_last TC_GUARDED_BY(m_lock);       // last decoded picture
    PeerGate m_gate TC_GUARDED_BY(m_lock);                // what is believed, where our RTCP goes
    gstkit::GstRef<GstElement> m_jitterBuffer TC_GUARDED_BY(m_lock);  // the newest stream's, from rtpbin
};

}  // namespace box
