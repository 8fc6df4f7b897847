/*
 * Picks the H.264 encoder element for a setting: a hardware one needs both an installed element
 * and a render node that opens, otherwise x264enc is chosen. The outcome carries a sentence saying
 * what decided it. Nothing is encoded or instantiated here; the checks are a registry lookup and a
 * trial open of device files.
 */
#include "EncoderChoice.h"

#include <fcntl.h>
#include <glib.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mediapump {

// The order is the preference: chooseEncoder takes the first one installed.
const std::vector<std::string>& hardwareEncoderElements() {
    static const std::vector<std::string> names{"vah264enc", "vah264lpenc", "vaapih264enc"};
    return names;
}

std::string renderNodeDir() {
    const char* dir = std::getenv("TAVO_MEDIAPUMP_DRI_DIR");
    // A variable that is set but empty counts as unset.
    return dir && *dir ? dir : "/dev/dri";
}

bool encoderElementInstalled(const std::string& name) {
    GstElementFactory* f = gst_element_factory_find(name.c_str());
    if (!f) return false;
    gst_object_unref(f);
    return true;
}

// Lists nodes that exist, including those that fail to open, with the system's reason in `error`;
// an empty `error` marks a usable one. Absent numbers are skipped, since numbering may have gaps.
std::vector<RenderNode> renderNodes(const std::string& driDir) {
    std::vector<RenderNode> nodes;
    // Render nodes are numbered from 128; a machine has a few at most.
    for (int minor = 128; minor < 136; ++minor) {
        std::string node = driDir + "/renderD" + std::to_string(minor);
        // Opening for read and write tests the actual permissions; the descriptor is closed at
        // once.
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            nodes.push_back({node, ""});
        } else if (errno != ENOENT) {
            nodes.push_back({node, g_strerror(errno)});
        }
    }
    return nodes;
}

std::string openableRenderNode(const std::string& driDir) {
    for (const RenderNode& n : renderNodes(driDir))
        if (n.error.empty()) return n.path;
    return {};
}

EncoderChoice softwareEncoder(const std::string& reason) { return EncoderChoice{"x264enc", false, reason}; }

// Vaapi and Auto follow the same path and differ only in the reason, so a forced vaapi also falls
// back to x264. If renderD128 is denied but renderD129 opens, the reason names renderD129.
EncoderChoice chooseEncoder(EncoderSetting setting, const std::string& driDir) {
    if (setting == EncoderSetting::X264) return softwareEncoder("[Capture] encoder=x264");
    const char* asked = setting == EncoderSetting::Vaapi ? "[Capture] encoder=vaapi" : "encoder=auto";
    std::string element;
    for (const std::string& name : hardwareEncoderElements())
        if (encoderElementInstalled(name)) {
            element = name;
            break;
        }
    if (element.empty()) return softwareEncoder(std::string(asked) + ", no VA-API H.264 element: x264");
    std::string node = openableRenderNode(driDir);
    if (node.empty())
        return softwareEncoder(std::string(asked) + ", " + element + " but no render node opens in " + driDir +
                               ": x264");
    return EncoderChoice{element, true, std::string(asked) + ", " + element + " on " + node};
}

}  // namespace mediapump
