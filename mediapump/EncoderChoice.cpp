#include "EncoderChoice.h"

#include "GstPtr.h"

#include <fcntl.h>
#include <glib.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace mediapump {

using namespace gstkit;

namespace {

struct KeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

struct Word {
    const char* text;
    EncoderSetting value;
};
const Word kWords[] = {{"auto", EncoderSetting::Auto}, {"x264", EncoderSetting::X264}, {"vaapi", EncoderSetting::Vaapi}};

bool elementExists(const std::string& name) {
    GstElementFactory* f = gst_element_factory_find(name.c_str());
    if (!f) return false;
    gst_object_unref(f);
    return true;
}

}  // namespace

EncoderSetting readEncoderSetting(const std::string& path, std::vector<std::string>& warnings) {
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GError* err = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &err)) {
        GErrorPtr owner(err);
        if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT))
            warnings.push_back(path + ": " + (err ? err->message : "cannot be read") + ": encoder=auto");
        return EncoderSetting::Auto;
    }
    GCharPtr raw(g_key_file_get_value(file.get(), "Capture", "encoder", &err));
    GErrorPtr owner(err);
    if (!raw) return EncoderSetting::Auto;
    GCharPtr value(g_strstrip(g_ascii_strdown(raw.get(), -1)));
    for (const Word& w : kWords)
        if (std::strcmp(value.get(), w.text) == 0) return w.value;
    warnings.push_back(std::string("[Capture] encoder=") + raw.get() + " is not auto|x264|vaapi: using auto");
    return EncoderSetting::Auto;
}

const std::vector<std::string>& hardwareEncoderElements() {
    static const std::vector<std::string> names{"vah264enc", "vah264lpenc", "vaapih264enc"};
    return names;
}

std::string renderNodeDir() {
    const char* dir = std::getenv("TAVO_MEDIAPUMP_DRI_DIR");
    return dir && *dir ? dir : "/dev/dri";
}

std::string openableRenderNode(const std::string& driDir) {
    // Render nodes are numbered from 128; a machine has a few at most.
    for (int minor = 128; minor < 136; ++minor) {
        std::string node = driDir + "/renderD" + std::to_string(minor);
        int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return node;
        }
    }
    return {};
}

EncoderChoice softwareEncoder(const std::string& reason) { return EncoderChoice{"x264enc", false, reason}; }

EncoderChoice chooseEncoder(EncoderSetting setting, const std::string& driDir) {
    if (setting == EncoderSetting::X264) return softwareEncoder("[Capture] encoder=x264");
    const char* asked = setting == EncoderSetting::Vaapi ? "[Capture] encoder=vaapi" : "encoder=auto";
    std::string element;
    for (const std::string& name : hardwareEncoderElements())
        if (elementExists(name)) {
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
