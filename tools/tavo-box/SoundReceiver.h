// One incoming call's sound: a GStreamer pipeline that receives the Opus RTP
// stream a sender points at the box, decodes it and plays it (or, headless,
// only counts it), restarted after an error on the same port.
//
//   udpsrc (port A) → rtpjitterbuffer → rtpopusdepay → opusdec → audioconvert → audioresample → sink
//
// Only the call's sender is heard: with no call nothing is decoded or played,
// and during a call only the first stream from the address of the call's
// signalling peer (PeerGate); the rest is dropped before the jitter buffer.
//
// Owned by the call's Receiver. start, stop, pollBus, startCall and endCall on
// the box's main thread; the probes run on the streaming threads and touch only
// the counters and the gate, which m_lock guards.
#pragma once

#include "CheckedMutex.h"
#include "GstPtr.h"
#include "PeerGate.h"
#include "Pipeline.h"
#include "ReceiverStats.h"

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace box {

struct SoundConfig {
    std::string bindAddress = "0.0.0.0";
    int port = 0;  // 0: any free port, known after start
    int latencyMs = 30;
    bool headless = false;
};

class SoundReceiver {
public:
    SoundReceiver() = default;
    ~SoundReceiver() { stop(); }
    SoundReceiver(const SoundReceiver&) = delete;
    SoundReceiver& operator=(const SoundReceiver&) = delete;

    bool start(const SoundConfig& config, std::string* error);
    void stop();
    void pollBus(gint64 nowUs);
    uint16_t port() const { return m_port; }
    // A call from `peerAddress`: its sound is played from now on.
    void startCall(const std::string& peerAddress) TC_EXCLUDES(m_lock);
    // No call: no sound is believed.
    void endCall() TC_EXCLUDES(m_lock);
    // Whether its sound reaches the speakers (else it is decoded, counted and
    // silenced); heard from the start.
    void setHeard(bool heard);

    uint64_t packets() const TC_EXCLUDES(m_lock);
    uint64_t foreignPackets() const TC_EXCLUDES(m_lock);
    // The sound's JSON members (SoundStats::json).
    std::string statsJson() const TC_EXCLUDES(m_lock);

private:
    gstkit::GstRef<GstElement> build(const SoundConfig& config, std::string* error);
    static GstPadProbeReturn onArrival(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onDecoded(GstPad*, GstPadProbeInfo*, gpointer self);

    gstkit::GstRef<GstElement> m_pipeline;
    gstkit::RestartPacer m_restarts;  // main thread only
    uint16_t m_port = 0;
    GstElement* m_volume = nullptr;  // owned by m_pipeline; null when headless; main thread only
    bool m_heard = true;             // main thread only

    mutable threadcheck::CheckedMutex m_lock;  // guards m_stats and m_gate
    SoundStats m_stats TC_GUARDED_BY(m_lock);
    PeerGate m_gate TC_GUARDED_BY(m_lock);
};

}  // namespace box
