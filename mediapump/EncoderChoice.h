// Which H.264 encoder the video branch uses: a VA-API encoder through GStreamer
// where the element exists and a render node opens, else x264. The setting is
// `encoder` in the section [Capture] of "TavoClient.ini" in the working
// directory, beside the capture source:
//
//   [Capture]
//   # auto (hardware where it works), x264 or vaapi
//   encoder=auto
//
// Plain values and free functions; any thread (each read opens the file anew).
#pragma once

#include <string>
#include <vector>

namespace mediapump {

enum class EncoderSetting { Auto, X264, Vaapi };

// Reads `encoder` of [Capture] in the INI file at `path`. A missing file, section
// or key means Auto; a value that is not one of the words keeps Auto too, with a
// line in `warnings`.
EncoderSetting readEncoderSetting(const std::string& path, std::vector<std::string>& warnings);

struct EncoderChoice {
    std::string element;  // GStreamer factory name
    bool hardware = false;
    std::string reason;  // for the log line and `tavo encoders`
};

// The VA-API elements tried, in order.
const std::vector<std::string>& hardwareEncoderElements();

// The first render node in `driDir` (normally /dev/dri; TAVO_MEDIAPUMP_DRI_DIR
// overrides it) that opens for reading and writing; empty: none.
std::string openableRenderNode(const std::string& driDir);
std::string renderNodeDir();

// x264 for X264; for Auto and Vaapi the first hardware element of the registry
// when a render node opens, else x264 with the reason (a warning for Vaapi).
EncoderChoice chooseEncoder(EncoderSetting setting, const std::string& driDir);

// x264, the software encoder every fallback goes to.
EncoderChoice softwareEncoder(const std::string& reason);

}  // namespace mediapump
