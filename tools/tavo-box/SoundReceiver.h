// One incoming call's sound: a GStreamer pipeline that receives the Opus RTP
// stream a sender points at the box, decodes it and plays it (or, headless,
// only counts it), restarted after an error on the same port.
//
//   udpsrc (port A) → rtpjitterbuffer → rtpopusdepay → opusdec → audioconvert → audioresample → sink
//
// Owned by the call's Receiver. start, stop and pollBus on the box's main
// thread; the probes run on the streaming threads and touch only the counters,
// which m_lock guards.
#pragma once

#include "GstPtr.h"
#include "Pipeline.h"
#include "ReceiverStats.h"

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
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

    uint64_t packets() const;
    // The sound's JSON members (SoundStats::json).
    std::string statsJson() const;

private:
    gstkit::GstRef<GstElement> build(const SoundConfig& config, std::string* error);
    static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo*, gpointer self);
    static GstPadProbeReturn onDecoded(GstPad*, GstPadProbeInfo*, gpointer self);

    gstkit::GstRef<GstElement> m_pipeline;
    gstkit::RestartPacer m_restarts;  // main thread only
    uint16_t m_port = 0;

    mutable std::mutex m_lock;  // guards m_stats
    SoundStats m_stats;
};

}  // namespace box
