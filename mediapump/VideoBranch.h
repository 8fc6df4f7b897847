// The video pipeline: capture of one monitor rectangle (or of one window),
// conversion to I420 at the
// profile's size (black bars), H.264 (x264), RTP, UDP to the box.
//
//   ximagesrc ! capsfilter(rate) ! queue ! convert ! capsfilter(I420, size) !
//   queue ! x264enc ! capsfilter(main profile) ! rtph264pay ! [rtpbin] ! udpsink
//   (queues of one frame, leaking the older one)
//   with RTCP: rtpbin.send_rtcp_src ! udpsink (port + 1), udpsrc ! rtpbin.recv_rtcp_sink
//
// With a screen-cast stream (a PipeWire descriptor and node from the portal)
// pipewiresrc captures, our converter takes the crop the buffers carry
// (GstVideoCropMeta) and turns the picture as the compositor's transform says
// (the image-orientation tag), and a FrameRepeater between conversion and
// the encoder's queue keeps a still screen's picture coming. Buffers flagged
// corrupted or empty are dropped at the capture.
//
// Owned by the pump; built, changed and destroyed on the pump's calling thread
// under its lock. Streaming runs in GStreamer's threads (one per queue); their
// pad probes touch only the atomic counters of VideoStats.
#pragma once

#include "MediaPumpObject.h"
#include "CheckedMutex.h"
#include "EncoderChoice.h"
#include "FrameRepeater.h"
#include "KeyFrameGate.h"
#include "GstPtr.h"
#include "Pipeline.h"
#include "RateControl.h"
#include "RetransmitBudget.h"
#include "ScreenList.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mediapump {

// Counters since the pump's start, across branch restarts.
struct VideoStats {
    std::atomic<uint64_t> captured{0};
    std::atomic<uint64_t> encoded{0};
    std::atomic<uint64_t> sent{0};  // frames whose last packet left
    std::atomic<uint64_t> dropped{0};      // at the front of a full queue (a newer frame came)
    std::atomic<uint64_t> lateCapture{0};  // frame slots the capture missed
    // Screen-cast buffers flagged corrupted or without data (a cursor-only
    // update, say): dropped at the capture, never counted as pictures.
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> encodeNs{0};
    // From the box's RTCP (nothing while it sends none): written by the RTCP
    // receiving thread, read by the pump.
    std::atomic<uint64_t> reports{0};         // RTCP packets with a report about our stream
    std::atomic<int64_t> lastReportNs{0};     // CLOCK_MONOTONIC of the latest RTCP packet, 0: none yet
    std::atomic<int64_t> reportGapNs{0};      // mean time between them (1/8 moving average), 0: < 2 yet
    std::atomic<uint32_t> fractionLost{0};    // of 256, in the latest report
    std::atomic<uint32_t> jitter{0};          // RTP clock units (90 kHz), latest report
    std::atomic<uint32_t> roundTripUs{0};     // latest report
    std::atomic<uint64_t> keyFrameFeedback{0}; // PLI and FIR from the box
    std::atomic<uint64_t> keyFramesFolded{0};  // requests folded into a later key frame
    std::atomic<uint64_t> foreignReports{0};   // reports not from the box or not about our stream
    std::atomic<uint64_t> foreignRtcp{0};      // RTCP datagrams from other hosts, dropped unread
    std::atomic<int> rateKbps{0};             // set by the rate control; 0: never ran
    void reset();
    // The clock of lastReportNs.
    static int64_t nowNs();
};

struct VideoSettings {
    Monitor area;
    MirrorParams params{};
    bool damage = false;
    std::string host;
    uint16_t port = 0;
    GSocket* socket = nullptr;  // not owned; shared across restarts (same source port)
    // Not owned; null: no RTCP at all, the stream is plain RTP as it was before
    // feedback. Else sender reports go from it to port + 1 and the box's reports
    // and feedback come back to it.
    GSocket* rtcpSocket = nullptr;
    uint32_t ssrc = 0;
    uint16_t seqnum = 0;     // of the first packet
    uint32_t timestamp = 0;  // RTP time of running time 0
    // x264enc unless a hardware element was chosen; every other element of the
    // chain and the RTP side stay the same.
    EncoderChoice encoder = softwareEncoder("default");
    // x264 only: periodic intra refresh, one sweep a second, instead of key frames.
    bool intraRefresh = false;
    // Screen-cast capture when >= 0: the PipeWire remote's descriptor (the
    // branch that start() makes owns it and closes it) and the stream's node.
    int pipewireFd = -1;
    uint32_t pipewireNode = 0;
    // X11 capture of this window instead of `area` when not 0: at the window's
    // own size, which may change while it streams.
    unsigned long xid = 0;
    // How long the pipeline's start may take (it fails after that).
    int startLimitMs = static_cast<int>(gstkit::kPipelineStartLimit.count());
};

// x264's VBV buffer in milliseconds for a frame rate (see VideoBranch.cpp).
unsigned vbvBufferMs(int framerate);

class VideoBranch {
public:
    // Builds and starts the pipeline. Null on failure, with a PumpResult in `code`
    // and the reason (naming a missing element) in `error`.
    static std::unique_ptr<VideoBranch> start(const VideoSettings& settings, VideoStats& stats, int& code,
                                              std::string* error);
    ~VideoBranch();
    VideoBranch(const VideoBranch&) = delete;
    VideoBranch& operator=(const VideoBranch&) = delete;

    GstBus* bus() const { return m_bus.get(); }
    bool hardwareEncoder() const { return m_settings.encoder.hardware; }
    const VideoSettings& settings() const { return m_settings; }
    // The encoder's source pad (a new reference), where key frames are asked for.
    GstPad* keyFramePad() const;
    // Screen-cast capture only (else null): sends the last picture again.
    std::shared_ptr<FrameRepeater> repeater() const { return m_repeater; }
    // Changes the encoder's maximum rate while streaming (kbit/s): the profile's
    // rate, which the rate control then never exceeds.
    void setBitrate(int kbps);
    // Retransmission requests (NACKed packets; a packet asked for again while
    // it may not go again counts once), packets sent again, and requests
    // refused because retransmission had used its share of the media rate.
    void retransmissions(uint64_t& requests, uint64_t& packets, uint64_t& overBudget) const;
    // The sequence number and RTP time a continuing stream starts with.
    void nextRtpState(uint16_t& seqnum, uint32_t& timestamp) const;
    // The capture for the log: its element, the PipeWire node on screen-cast
    // capture, and the caps it negotiated ("none" before it did).
    std::string describeCapture() const;

private:
    VideoBranch(const VideoSettings& settings, VideoStats& stats);
    // The pipeline in its stages; each sets `code` and `error` on failure.
    bool build(int& code, std::string* error);
    bool buildCaptureHead(GstBin* bin, GstElement*& capture, GstElement*& end, int& code, std::string* error);
    bool buildEncodeChain(GstBin* bin, GstElement* headEnd, int& code, std::string* error);
    bool buildRtpOut(GstBin* bin, GstElement*& sender, int& code, std::string* error);
    void addCountingProbes(GstElement* capture, GstElement* sender);
    void setOneFrameQueue(GstElement* queue);
    void setEncoderProperties(GstElement* encoder);
    bool linkSession(GstElement* rtcpSender, GstElement* rtcpReceiver, GstElement* sender, std::string* error);
    static void onSourceActive(GObject* session, GObject* source, gpointer self);
    // The latest RTCP of the remote source `stats` describes came from the box's address.
    bool fromTheBox(const GstStructure* stats) const;
    void addKeyFrameGate(GstElement* encoder);
    void addRetransmitBudget();
    static GstPadProbeReturn onRtcp(GstPad* pad, GstPadProbeInfo* info, gpointer self);
    static GstPadProbeReturn onVideoPackets(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    VideoSettings m_settings;
    VideoStats& m_stats;
    gstkit::GstRef<GstElement> m_pipeline;
    gstkit::GstRef<GstBus> m_bus;
    GstElement* m_capture = nullptr;  // owned by the pipeline
    GstElement* m_encoder = nullptr;  // owned by the pipeline
    GstElement* m_payloader = nullptr;
    GstElement* m_rtpbin = nullptr;  // null without RTCP
    GstElement* m_rtxSender = nullptr;  // in m_rtpbin; null without RTCP
    // The rate control and the encoder's rate it sets: the RTCP thread (reports),
    // the sending thread (packets sent) and the pump's thread (setBitrate) take
    // m_rateLock.
    mutable threadcheck::CheckedMutex m_rateLock;
    RateControl m_rate TC_GUARDED_BY(m_rateLock);
    GstClockTime m_frameNs;
    GstClockTime m_lastPts = GST_CLOCK_TIME_NONE;  // capture thread only
    std::atomic<int64_t> m_encodeStart{0};        // encoder thread only
    std::shared_ptr<FrameRepeater> m_repeater;
    // What the box's feedback may make the branch send: the retransmission
    // budget and the key-frame gate, under their own lock (streaming threads,
    // the RTCP thread, the threads that ask for key frames). Shared: a key-frame
    // request may reach the encoder's pad after the branch is gone.
    struct Feedback {
        threadcheck::CheckedMutex lock;
        RetransmitBudget budget TC_GUARDED_BY(lock);
        KeyFrameGate keyGate TC_GUARDED_BY(lock);
        std::weak_ptr<FrameRepeater> repeater;
        VideoStats* stats = nullptr;
    };
    std::shared_ptr<Feedback> m_feedback = std::make_shared<Feedback>();
    bool m_stuck = false;  // the start has not returned: see PlayOutcome::Stuck
};

}  // namespace mediapump
