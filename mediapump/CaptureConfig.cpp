#include "CaptureConfig.h"

#include "GstPtr.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mediapump {

using namespace gstkit;

namespace {

constexpr const char* kSection = "Capture";

struct KeyFileFree {
    void operator()(GKeyFile* f) const { g_key_file_free(f); }
};

// A value from the file as a warning quotes it: the warning is logged on every
// start, and the value may be as long as the file.
constexpr size_t kQuotedMax = 64;
std::string shortened(const char* value) {
    const size_t size = std::strlen(value);
    if (size <= kQuotedMax) return value;
    return std::string(value, kQuotedMax) + "... (" + std::to_string(size) + " bytes)";
}

struct MappedFileFree {
    void operator()(GMappedFile* f) const { g_mapped_file_unref(f); }
};

// Loads `path` into `file`. Opened without blocking and read only when it is a
// regular file: a FIFO in its place would stop the pump's start in open() for
// good. False with `error` set when the file is there but cannot be used;
// false with `error` empty when there is no file.
bool loadRegularFile(GKeyFile* file, const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "not a regular file";
        return false;
    }
    GError* err = nullptr;
    std::unique_ptr<GMappedFile, MappedFileFree> mapped(g_mapped_file_new_from_fd(fd, FALSE, &err));
    ::close(fd);
    if (mapped) {
        g_key_file_load_from_data(file, g_mapped_file_get_contents(mapped.get()),
                                  g_mapped_file_get_length(mapped.get()), G_KEY_FILE_NONE, &err);
    }
    GErrorPtr owner(err);
    if (err) error = err->message;
    return !err;
}

// One table per key of the section: a new setting is one more table.
template <typename T>
struct Word {
    // Must be lower case: readWord lowers the file's value before comparing.
    const char* text;
    T value;
};
const Word<CaptureSource> kSourceWords[] = {
    {"auto", CaptureSource::Auto}, {"x11", CaptureSource::X11}, {"portal", CaptureSource::Portal}};
const Word<EncoderSetting> kEncoderWords[] = {
    {"auto", EncoderSetting::Auto}, {"x264", EncoderSetting::X264}, {"vaapi", EncoderSetting::Vaapi}};

template <typename T, size_t N>
void readWord(GKeyFile* file, const char* key, const Word<T> (&words)[N], T& target,
              std::vector<std::string>& warnings) {
    GError* err = nullptr;
    GCharPtr raw(g_key_file_get_value(file, kSection, key, &err));
    GErrorPtr owner(err);
    if (!raw) return;
    GCharPtr value(g_strstrip(g_ascii_strdown(raw.get(), -1)));
    for (const Word<T>& w : words) {
        if (std::strcmp(value.get(), w.text) == 0) {
            target = w.value;
            return;
        }
    }
    std::string known;
    for (const Word<T>& w : words) known += std::string(known.empty() ? "" : "|") + w.text;
    warnings.push_back(std::string("[") + kSection + "] " + key + "=" + shortened(raw.get()) + " is not " +
                       known + ": using the default");
}

// Unset and empty variables both come back as "", so callers need a single test.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

CaptureConfig readCaptureConfig(const std::string& path, std::vector<std::string>& warnings) {
    CaptureConfig config;
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    std::string error;
    if (!loadRegularFile(file.get(), path, error)) {
        // No file is the usual case for the tools; a broken one is worth a line.
        if (!error.empty()) warnings.push_back(path + ": " + error + ": capture settings default");
        return config;
    }
    readWord(file.get(), "source", kSourceWords, config.source, warnings);
    readWord(file.get(), "encoder", kEncoderWords, config.encoder, warnings);
    return config;
}

SessionEnv SessionEnv::fromProcess() {
    return {env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE"), env("DISPLAY")};
}

CaptureSource chooseCaptureSource(const CaptureConfig& config, const SessionEnv& e,
                                  std::string* reason) {
    if (config.source == CaptureSource::X11) {
        *reason = "[Capture] source=x11";
        return CaptureSource::X11;
    }
    if (config.source == CaptureSource::Portal) {
        *reason = "[Capture] source=portal";
        return CaptureSource::Portal;
    }
    // XWayland sets DISPLAY beside a Wayland compositor, and its root window
    // shows only the X11 programs: a Wayland session goes through the portal.
    if (!e.waylandDisplay.empty()) {
        *reason = "Wayland session (WAYLAND_DISPLAY=" + e.waylandDisplay + ")";
        return CaptureSource::Portal;
    }
    if (g_ascii_strcasecmp(e.sessionType.c_str(), "wayland") == 0) {
        *reason = "Wayland session (XDG_SESSION_TYPE=wayland)";
        return CaptureSource::Portal;
    }
    *reason = e.display.empty() ? "no Wayland session" : "X11 session (DISPLAY=" + e.display + ")";
    return CaptureSource::X11;
}

const char* captureSourceName(CaptureSource source) {
    switch (source) {
        case CaptureSource::X11:
            return "X11 capture";
        case CaptureSource::Portal:
            return "screen-cast portal";
        case CaptureSource::Auto:
            break;
    }
    return "auto";
}

// Searches the table that parsing uses, so the printed word is one the file accepts.
const char* encoderSettingName(EncoderSetting setting) {
    for (const Word<EncoderSetting>& w : kEncoderWords)
        if (w.value == setting) return w.text;
    return "auto";
}

}  // namespace mediapump
