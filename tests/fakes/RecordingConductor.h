// A test double of the control library's public API for the desktop program's
// tests: RecordingConductor (a ConductorIntf), with a RecordingMediaPump as the
// pump its mediaPump() returns. Qt-free; owned by the test.
//
// What it does:
// - Every operation is recorded, in call order, in one log with its arguments:
//   `op` is the operation's name ("setMirrorMode"), `ints` its integer arguments,
//   `texts` its text arguments. detectServer records the record's fields as ints
//   {port, version} and texts {serial, ipv4, name} (a null record: no arguments);
//   audioDeviceName records only the index; setMirrorParams the six values in
//   the record's order (a null pointer: no arguments). The pump's calls go into the same log
//   as "pump.<op>" with their integer arguments and setDestination's address;
//   they answer as RecordingMediaPump does (results set here do not apply).
// - screenCount, audioDeviceCount and audioDeviceName answer from `screens` and
//   `audioDevices`; audioDeviceName writes at most 128 bytes, NUL included, like
//   the real library.
// - Each operation returns 0 unless a test sets another result (setResult), makes
//   it throw a std::runtime_error (setThrow), or installs a handler that computes
//   the result and may do anything else, e.g. raise a callback (setHandler).
// - raiseServerFound, raiseCallEnd and raiseCallUpdate call the ConductorNotify
//   given at construction, from whichever thread the test calls them on.
//
// Each entry also notes the thread that called (RecordedCall::thread).
//
// Thread rules: the log and the results are guarded by one mutex, so operations
// and raise* may come from several threads. A handler runs without the lock held,
// so it may call back into the fake. The answer tables (screens, audioDevices,
// hasPump) are plain members: set them before the code under test runs.
#pragma once

#include "ConductorIntf.h"
#include "RecordingMediaPump.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedCall {
    std::string op;
    std::vector<long long> ints;
    std::vector<std::string> texts;
    // The thread that made the call (not compared).
    std::thread::id thread = std::this_thread::get_id();

    bool operator==(const RecordedCall& other) const {
        return op == other.op && ints == other.ints && texts == other.texts;
    }
};

// The shared, ordered call log.
class CallLog {
public:
    void add(RecordedCall call);
    std::vector<RecordedCall> calls() const;
    // Only the calls of one operation, in order.
    std::vector<RecordedCall> calls(const std::string& op) const;
    void clear();

    using Handler = std::function<int(const RecordedCall&)>;
    // Result of `op` from now on (replaces any handler or throw set before).
    void setResult(const std::string& op, int result);
    // `op` throws std::runtime_error(what) from now on.
    void setThrow(const std::string& op, const std::string& what);
    void setHandler(const std::string& op, Handler handler);
    // Forget results, throws and handlers: every operation returns 0 again.
    void resetBehaviour();

    // Records `call`, then answers it: the handler's result, a throw, or the set
    // result (0 by default).
    int answer(RecordedCall call);

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedCall> m_calls;          // guarded by m_mutex
    std::map<std::string, Handler> m_handlers;  // guarded by m_mutex
};

class RecordingConductor : public ConductorIntf {
public:
    // `notify` may be null when a test raises no callbacks.
    explicit RecordingConductor(ConductorNotify* notify = nullptr);

    // The answer tables. Set them before the code under test asks.
    int screens = 1;
    std::vector<std::string> audioDevices;
    // mediaPump() answers null when false.
    bool hasPump = true;

    CallLog& log() { return m_log; }
    RecordingMediaPump& pump() { return m_pump; }

    void raiseServerFound(const ServerRecord& record);
    void raiseCallEnd(Reason reason);
    void raiseCallUpdate(bool fullscreen);

    int startServerDetecting() override;
    int stopServerDetecting() override;
    int detectServer(const ServerRecord* record) override;
    int connectServer(const char* ipv4, unsigned short port) override;
    int setMirrorMode(int mode) override;
    int onDisplayChange() override;
    int screenCount() override;
    int setScreen(int index) override;
    int audioDeviceCount() override;
    int audioDeviceName(int index, char* buffer) override;
    int setAudioDevice(int selector) override;
    int startMirror() override;
    int stopMirror() override;
    int requestFullscreen() override;
    int exitFullscreen() override;
    MediaPumpIntf* mediaPump() override;
    int setMirrorParams(const MirrorParams* params) override;
    // Records the call; writes `params` (set by the test) when the result is 0.
    int mirrorParams(MirrorParams* out) override;
    MirrorParams params{};
    // Any thread, like the library's: recorded and answered as any operation.
    int cancelWaits() override;
    // Records the call and keeps `notify` for raiseMirrorState.
    int setResumeNotify(ConductorResumeNotify* notify) override;
    // What the facade's stream watch reports; needs a resume notify object.
    void raiseMirrorState(int32_t state, int32_t reason);
    int mirrorSound() override;
    // Recorded with the handle as its text (null: no text).
    int setParentWindow(const char* handle) override;
    // Answers `sharePackage` (null when empty); recorded, not answered from the log.
    const char* screenSharePackage() override;
    std::string sharePackage;
    // Recorded with the window as its text (null: no text).
    int setShareWindow(const char* window) override;

private:
    ConductorNotify* m_notify;
    std::atomic<ConductorResumeNotify*> m_resumeNotify{nullptr};
    CallLog m_log;
    RecordingMediaPump m_pump;
};

// Copies `text` into a fixed char field, cut to width - 1 bytes, NUL-terminated.
void copyField(char* field, std::size_t width, const std::string& text);

// A ServerRecord with the given fields (texts cut to fit).
ServerRecord makeServerRecord(const std::string& ipv4, unsigned short port, const std::string& name,
                              const std::string& serial = "", uint32_t version = 0x02000003);
