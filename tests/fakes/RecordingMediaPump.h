// A media pump for the control library's tests, linked in place of the media
// library: createMediaPump makes one of these, and every operation is recorded
// with its arguments. isRunning follows start/stop like the real pump.
//
// Threads: any; requestKeyFrame comes from the signalling I/O thread. All state
// is under one mutex.
#pragma once

#include "MediaPumpIntf.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class RecordingMediaPump final : public MediaPumpIntf {
public:
    struct Call {
        std::string op;
        std::vector<long> ints;  // integer arguments in order
        std::string text;        // setDestination's address
        MirrorParams params{};   // setParams, displayChanged
    };

    std::vector<Call> calls() const;
    std::vector<std::string> ops() const;  // names only, in order
    size_t count(const std::string& op) const;
    // The last recorded call of `op`; a Call with an empty op when there is none.
    Call last(const std::string& op) const;
    // Waits until `op` was recorded at least `n` times; false after `timeout`.
    bool waitForCount(const std::string& op, size_t n, std::chrono::milliseconds timeout) const;
    void clear();
    // Result of screenCount and audioDeviceCount.
    void setCounts(int screens, int audioDevices);

    // The hook that set_media_pump_tracefun received last.
    static TraceHook traceHook();

    int init() override;
    int screenCount() override;
    int setScreen(int index) override;
    int audioDeviceCount() override;
    int audioDeviceName(int index, char* buffer) override;
    int setAudioDevice(int selector) override;
    int setParams(const MirrorParams* params) override;
    int setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) override;
    int start() override;
    int stop() override;
    int requestKeyFrame() override;
    int isRunning() override;
    int setCaptureMode(bool damage) override;
    int displayChanged(const MirrorParams* params) override;

private:
    void record(Call call);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    bool running_ = false;
    int screens_ = 2;
    int audioDevices_ = 3;
};
