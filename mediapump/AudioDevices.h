// The sound sources ("Audio/Source") of the PulseAudio-protocol server, as
// GStreamer's pulse device provider lists them, with their display names, and the
// source element for each audio selector.
// Owned by the pump; called from the program's thread only.
#pragma once

#include "GstPtr.h"

#include <cstddef>
#include <string>
#include <vector>

namespace mediapump {

// Audio selectors: -4 no sound, -3 what the user hears (the default sink's
// monitor), -2 and -1 the default source, 0.. a listed device.
enum AudioSelector { AUDIO_NONE = -4, AUDIO_PLAYBACK = -3, AUDIO_RECORDING = -2, AUDIO_COMMUNICATION = -1 };

class AudioDevices {
public:
    // Lists the sources again; returns how many there are (0 without a sound server).
    int refresh();
    int count() const { return static_cast<int>(m_devices.size()); }
    // The display name, or null for an index out of range.
    const std::string* name(int index) const;
    // A source element named `elementName` for a selector other than AUDIO_NONE;
    // null (with the reason in `error`) for a device index out of range or when
    // the element cannot be made.
    GstElement* createSource(int selector, const char* elementName, std::string* error) const;

    // Writes `name` into `buffer` of `size` bytes as NUL-terminated UTF-8, cut at a
    // character boundary when it does not fit.
    static void copyName(const std::string& name, char* buffer, size_t size);

private:
    struct Entry {
        std::string name;
        gstkit::GstRef<GstDevice> device;
    };
    std::vector<Entry> m_devices;
};

}  // namespace mediapump
