// Which H.264 encoder the video branch uses: a VA-API encoder through GStreamer
// where the element exists and a render node opens, else x264. The setting is
// `encoder` in the section [Capture] of "TavoClient.ini" (CaptureConfig.h reads it).
//
// Plain values and free functions; any thread. The media library calls them at
// each start, and `tavo encoders` the same ones to show what a start would choose.
#pragma once

#include "CaptureConfig.h"

#include <string>
#include <vector>

namespace mediapump {

struct EncoderChoice {
    std::string element;  // GStreamer factory name
    bool hardware = false;
    std::string reason;  // for the log line and `tavo encoders`
};

// The VA-API elements tried, in order.
const std::vector<std::string>& hardwareEncoderElements();
// Whether GStreamer's registry has the element (gst_init first).
bool encoderElementInstalled(const std::string& name);

struct RenderNode {
    std::string path;
    std::string error;  // why it does not open for reading and writing; empty: it opens
};
// The render nodes present in `driDir`, in the order they are tried.
std::vector<RenderNode> renderNodes(const std::string& driDir);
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
