// The media library's object interface, as the control library and the settings
// window call it, and the profile record it takes. Plain C++ only: no GStreamer
// or GLib type appears here. The public API (ConductorIntf.h) includes this file,
// so a program built on the control library sees these declarations there; the
// factory and the library's other C exports are in MediaPumpIntf.h.
#pragma once

#include <cstdint>

// A mirroring profile: six 32-bit integers in this order; preset is 0..9.
struct MirrorParams {
    int32_t framerate;
    int32_t width;
    int32_t height;
    int32_t preset;
    int32_t rf;
    int32_t maxbitrate;
};
static_assert(sizeof(MirrorParams) == 24, "MirrorParams is six 32-bit integers");

// The media library's object (capture, encode, stream). Slot order is binding:
// slot 0 the destructor, then slots 1 to 14. All operations are called from the
// program's thread, except requestKeyFrame, which also comes from the signalling
// I/O thread at any moment.
class MediaPumpIntf {
public:
    virtual ~MediaPumpIntf() = default;
    virtual int init() = 0;
    virtual int screenCount() = 0;
    virtual int setScreen(int index) = 0;
    virtual int audioDeviceCount() = 0;
    // Writes a NUL-terminated UTF-8 name, cut to fit 128 bytes.
    virtual int audioDeviceName(int index, char* buffer) = 0;
    // -4 none, -3 default playback (what the user hears), -2 default recording,
    // -1 default communication, 0.. the device of that index.
    virtual int setAudioDevice(int selector) = 0;
    virtual int setParams(const MirrorParams* params) = 0;
    virtual int setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int requestKeyFrame() = 0;
    // Non-zero from start to stop.
    virtual int isRunning() = 0;
    // false: whole-frame capture ("模式1"); true: damage-based capture ("模式2").
    virtual int setCaptureMode(bool damage) = 0;
    virtual int displayChanged(const MirrorParams* params) = 0;
};
