// The sound pipeline: one source, Opus (48 kHz stereo, 10 ms frames, low delay),
// RTP payload type 111, UDP to the box's audio port.
//
//   source ! audioconvert ! audioresample ! capsfilter ! opusenc ! rtpopuspay ! udpsink
//
// A pipeline of its own, so that a source failing mid-stream ends only the sound.
// Owned by the pump; built and destroyed on the pump's calling thread under its lock.
#pragma once

#include "GstPtr.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace mediapump {

class AudioBranch {
public:
    // Takes the floating or owned reference of `source`. Null on failure, with a
    // PumpResult in `code` and the reason in `error`.
    static std::unique_ptr<AudioBranch> start(GstElement* source, const std::string& host, uint16_t port,
                                              GSocket* socket, int& code, std::string* error);
    ~AudioBranch();
    AudioBranch(const AudioBranch&) = delete;
    AudioBranch& operator=(const AudioBranch&) = delete;

    GstBus* bus() const { return m_bus.get(); }

private:
    AudioBranch() = default;

    gstkit::GstRef<GstElement> m_pipeline;
    gstkit::GstRef<GstBus> m_bus;
};

}  // namespace mediapump
