// The control library's whole public API: the facade the program calls, the
// callbacks it implements, the records that cross between them, the media pump
// object the settings window reaches through mediaPump(), and the factory.
// Plain C++ only: no ACE, Boost or GStreamer type appears here.
//
// Thread rules: every ConductorIntf operation is called from one thread of the
// program. connectServer and startMirror block that thread until the box answers
// (bounded; see the result codes). ConductorNotify callbacks come from library
// threads, never from the program's thread: serverFound from the discovery
// receive thread, callEnd and callUpdate from the signalling I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define CONDUCTOR_API __attribute__((visibility("default")))

// One box, filled by discovery. All text fields NUL-terminated.
struct ServerRecord {
    char serial[64];
    char ipv4[16];         // dotted decimal
    uint16_t port;         // signalling TCP port, host order
    char name[38];
    uint32_t version;      // major bits 24..31, minor 16..23, build 0..15
};
static_assert(sizeof(ServerRecord) == 124, "ServerRecord is 124 bytes");
static_assert(offsetof(ServerRecord, ipv4) == 64, "ServerRecord layout");
static_assert(offsetof(ServerRecord, port) == 80, "ServerRecord layout");
static_assert(offsetof(ServerRecord, name) == 82, "ServerRecord layout");
static_assert(offsetof(ServerRecord, version) == 120, "ServerRecord layout");

// Call-end or refusal code: the box's own codes, negative for local failures.
typedef int32_t Reason;

enum MirrorMode { General = 0, Screensharing = 1, RealtimeVideo = 2, Performance = 3 };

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

// Implemented by the program; the library never deletes it.
class ConductorNotify {
public:
    // The record is valid only during the call: copy what you keep.
    virtual void serverFound(const ServerRecord* record) = 0;
    virtual void callEnd(const Reason& reason) = 0;
    virtual void callUpdate(bool fullscreen) = 0;
};

// Slot order is binding.
class ConductorIntf {
public:
    virtual ~ConductorIntf() = default;
    virtual int startServerDetecting() = 0;
    virtual int stopServerDetecting() = 0;
    virtual int detectServer(const ServerRecord* record) = 0;
    virtual int connectServer(const char* ipv4, unsigned short port) = 0;
    virtual int setMirrorMode(int mode) = 0;
    virtual int onDisplayChange() = 0;
    virtual int screenCount() = 0;
    virtual int setScreen(int index) = 0;
    virtual int audioDeviceCount() = 0;
    virtual int audioDeviceName(int index, char* buffer) = 0;
    virtual int setAudioDevice(int selector) = 0;
    virtual int startMirror() = 0;
    virtual int stopMirror() = 0;
    virtual int requestFullscreen() = 0;
    virtual int exitFullscreen() = 0;
    // Not owned by the caller.
    virtual MediaPumpIntf* mediaPump() = 0;
};

extern "C" {
// The caller owns the result (delete it) and keeps the notify object alive
// longer than the facade. Null only when the facade cannot be allocated.
CONDUCTOR_API ConductorIntf* createConductor(ConductorNotify* notify);
}
