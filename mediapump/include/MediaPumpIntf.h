// The media library's link-level contract as the control library calls it:
// the factory, the trace hook setter, the query of the box's feedback and the
// intra-refresh switch, and the profile's limits. The object's interface
// (MediaPumpIntf) and its profile record are in MediaPumpObject.h, which the
// public API (ConductorIntf.h) includes, because the settings window calls the
// pump directly. Implemented by libMediaPump (mediapump/).
#pragma once

#include "MediaPumpObject.h"
#include "Nimlog.h"

#define MEDIAPUMP_API __attribute__((visibility("default")))

// The profile values the media library accepts. The control library checks a
// profile against them before it tells the pump or the box anything, so that a
// value the pump would refuse never goes out as if it were in force.
struct MirrorParamLimit {
    const char* key;  // the profile key, as in "TavoClient.ini"
    int32_t MirrorParams::*field;
    int32_t min;
    int32_t max;
};
inline constexpr MirrorParamLimit kMirrorParamLimits[] = {
    {"framerate", &MirrorParams::framerate, 1, 240}, {"width", &MirrorParams::width, 16, 7680},
    {"height", &MirrorParams::height, 16, 4320},     {"preset", &MirrorParams::preset, 0, 9},
    {"rf", &MirrorParams::rf, 0, 51},                {"maxbitrate", &MirrorParams::maxbitrate, 1, 2048000},
};
// Profile keys beside MirrorParams (a fixed public record), read by the control
// library from the same section and handed on by their own call below.
struct ProfileKeyLimit {
    const char* key;
    int32_t min;
    int32_t max;
};
// Periodic intra refresh instead of key frames: 0 (the default when the key is
// missing) or 1. See mediaPumpSetIntraRefresh.
inline constexpr ProfileKeyLimit kIntraRefreshLimit{"intrarefresh", 0, 1};

// The first value outside its limits, or null when every value is within them.
inline const MirrorParamLimit* firstBadParam(const MirrorParams& p) {
    for (const MirrorParamLimit& l : kMirrorParamLimits) {
        if (p.*l.field < l.min || p.*l.field > l.max) return &l;
    }
    return nullptr;
}

extern "C" {
// One pump per facade; the facade deletes it (null only when it cannot be allocated).
MEDIAPUMP_API MediaPumpIntf* createMediaPump();
// Lines of the media library go to `hook` from then on.
MEDIAPUMP_API void set_media_pump_tracefun(TraceHook hook);
// How long the box has been silent on the stream's feedback channel (RTCP): the
// milliseconds since its latest RTCP packet, or -1 while there is nothing to go
// by: not streaming, no video branch, feedback switched off, or no RTCP from the
// box since start (a box that speaks no RTCP is never taken for silent).
// `usualGapMs`, when not null, gets the mean time between the box's RTCP packets
// so far (0 before the second), for a box that reports less often than most.
// `pump` is one that createMediaPump made (any other gives -1). Any thread, at any moment while the
// pump lives, also while another thread is inside one of its operations: it
// reads atomics only, takes no lock and never blocks.
MEDIAPUMP_API int64_t mediaPumpFeedbackSilenceMs(MediaPumpIntf* pump, int64_t* usualGapMs);
// With `on` 1 x264 renews the picture a column at a time, one sweep a second
// (periodic intra refresh), instead of sending whole key frames: a box that
// cannot ask for a key frame gets a whole picture again within about a second
// of a loss, and no frame is much larger than the rest. Key frames still come at
// the start and on requestKeyFrame. 0 (the default) sends key frames only then.
// Hardware encoders keep key frames (logged). Kept for the next start; while
// streaming a change restarts the video as a profile change does. 0 (MP_OK), or
// -2 (a bad argument) for a value outside kIntraRefreshLimit or a pump that
// createMediaPump did not make. Called like the
// pump's operations (the program's thread).
MEDIAPUMP_API int mediaPumpSetIntraRefresh(MediaPumpIntf* pump, int on);
// A start waiting for the desktop's screen-share dialog (up to 2 minutes) gives
// up within a tenth of a second, as does every later start's wait: for a
// program that is ending. The start then fails as a cancelled share (-13, MP_SHARE_CANCELLED).
// Any thread, also while another is inside start; takes no lock. 0 (MP_OK), or
// -2 (a bad argument) for a pump that createMediaPump did not make.
MEDIAPUMP_API int mediaPumpCancelStart(MediaPumpIntf* pump);
// Why the latest stream ended by itself (isRunning turned 0 without a stop):
// -11 (the desktop ended the screen share), -12 (the capture sent no picture
// within 3 s of the video's start, or, on X11, none for 10 s since its last),
// or 0 (no such end since the latest start, or a pump that createMediaPump did
// not make). Any thread; reads an atomic only.
MEDIAPUMP_API int mediaPumpEndReason(MediaPumpIntf* pump);
// The program's window that the desktop's screen-share dialog belongs to (it is
// then shown over that window, as its dialog): "x11:" and the window's X id in
// hex (X11, XWayland), "wayland:" and the handle the compositor gave for the
// window (xdg-foreign), or empty or null for none (the dialog stands alone; the
// default, and right for a program without a window). Kept for the next starts.
// 0 (MP_OK), or -2 (a bad argument, nothing changes) for another form (see
// isParentWindowHandle) or a pump that createMediaPump did not make. Called like
// the pump's operations (the program's thread).
MEDIAPUMP_API int mediaPumpSetParentWindow(MediaPumpIntf* pump, const char* handle);
// What the next starts share: the whole screen (null or empty, the default) or
// one window, captured at its own size as it changes and scaled into the
// profile's size with its aspect kept (black bars):
//   "pick"        the user picks it: on Wayland in the desktop's screen-share
//                 dialog (the portal is asked for a window, never with the
//                 screen's remembered grant), on X11 with a click on it (the
//                 pointer is a cross until then; Escape or another button
//                 cancels: the start fails as a cancelled share,
//                 MP_SHARE_CANCELLED; no click in 2 minutes, MP_SHARE_REFUSED)
//   an id, a name an X11 window's id ("0x3a00007" or decimal) or its title (the
//                 whole title, or a part that only one window's title holds);
//                 X11 only (a Wayland session's start fails, MP_BAD_ARGUMENT)
// The stream ends by itself when the window closes (mediaPumpEndReason -11).
// Kept for the next starts; a stream already running goes on as it is. 0
// (MP_OK), or -2 (a bad argument, nothing changes) for more than
// kShareWindowMax bytes or a pump that createMediaPump did not make. Called
// like the pump's operations (the program's thread).
MEDIAPUMP_API int mediaPumpSetShareWindow(MediaPumpIntf* pump, const char* window);
}
inline constexpr unsigned kShareWindowMax = 255;
inline constexpr const char* kShareWindowPick = "pick";

// The forms mediaPumpSetParentWindow takes: empty; "x11:" and 1 to 8 hex
// digits; "wayland:" and 1 to 255 printable ASCII characters (mutter's handles
// hold spaces and punctuation too).
inline bool isParentWindowHandle(const char* handle) {
    if (!handle || !*handle) return true;
    auto startsWith = [handle](const char* prefix, const char*& rest) {
        size_t i = 0;
        for (; prefix[i]; ++i)
            if (handle[i] != prefix[i]) return false;
        rest = handle + i;
        return true;
    };
    const char* rest = nullptr;
    size_t n = 0;
    if (startsWith("x11:", rest)) {
        for (; rest[n]; ++n) {
            const char c = rest[n];
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
        }
        return n >= 1 && n <= 8;
    }
    if (startsWith("wayland:", rest)) {
        for (; rest[n]; ++n)
            if (rest[n] < ' ' || rest[n] > '~') return false;
        return n >= 1 && n <= 255;
    }
    return false;
}
