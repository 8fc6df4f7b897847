// Where the screen picture comes from, and the setting that may force it: the
// section [Capture] of "TavoClient.ini" in the working directory, beside the
// mirroring profiles (which it leaves alone). Plain values and free functions;
// any thread (each read opens the file anew).
//
//   [Capture]
//   # auto (the session decides), x11 or portal
//   source=auto
//   # auto (hardware where it works, see EncoderChoice.h), x264 or vaapi
//   encoder=auto
//
// A missing file, section or key means the default; a value that is not one of
// the words keeps the default too, with a warning.
#pragma once

#include <string>
#include <vector>

namespace mediapump {

constexpr const char* kConfigFileName = "TavoClient.ini";

enum class CaptureSource { Auto, X11, Portal };
enum class EncoderSetting { Auto, X264, Vaapi };

struct CaptureConfig {
    CaptureSource source = CaptureSource::Auto;
    EncoderSetting encoder = EncoderSetting::Auto;
};

// Reads [Capture] of the INI file at `path`. Each line of `warnings` names a
// value that was not understood (the default then holds for that key).
CaptureConfig readCaptureConfig(const std::string& path, std::vector<std::string>& warnings);

// The desktop session as the environment describes it.
struct SessionEnv {
    std::string waylandDisplay;  // $WAYLAND_DISPLAY
    std::string sessionType;     // $XDG_SESSION_TYPE
    std::string display;         // $DISPLAY
    static SessionEnv fromProcess();
};

// X11 or Portal (never Auto), with the reason in words for the log line.
CaptureSource chooseCaptureSource(const CaptureConfig& config, const SessionEnv& env,
                                  std::string* reason);

const char* captureSourceName(CaptureSource source);
// The setting's word as the file has it: auto, x264 or vaapi.
const char* encoderSettingName(EncoderSetting setting);

}  // namespace mediapump
