// A recording media pump: every operation but isRunning is recorded with its
// arguments, and answers with a value derived from them (setScreen index * 10,
// audioDeviceName index + 100 and names it "device <index>", setAudioDevice
// selector - 1000; screenCount and audioDeviceCount answer setCounts; the rest
// 0), so that a test can tell a passed-through result from one made up on the way.
// isRunning follows start/stop like the real pump (and endStream). The control library's tests
// get these from createMediaPump (MediaPumpFactory.h); RecordingConductor owns one.
//
// Threads: any; requestKeyFrame comes from the signalling I/O thread. All state
// is under one mutex; the observer runs after it is released.
#pragma once

#include "ConductorIntf.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class RecordingMediaPump : public MediaPumpIntf {
public:
    struct Call {
        std::string op;
        std::vector<long> ints;  // integer arguments in order
        std::string text;        // setDestination's address, setParentWindow's and setShareWindow's text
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
    // What start answers (0 by default); negative leaves the pump stopped.
    void setStartResult(int result) { setStartResult(result, result >= 0); }
    // What start answers and whether it then streams (isRunning), as a pump
    // without a display or a sound server might.
    void setStartResult(int result, bool streams);
    void setParamsResult(int result);
    // The stream ends by itself, as when the desktop ends a screen share (-11)
    // or the capture sends no picture (-12): isRunning answers 0 from now on,
    // mediaPumpEndReason `reason` (until the next start); nothing is recorded.
    void endStream(int reason = -11);
    int endReason() const;
    // What mediaPumpFeedbackSilenceMs answers while streaming (-1 by default: no
    // RTCP from the box), and the usual gap between reports; -1 whenever the pump
    // does not stream. Not recorded.
    void setFeedbackSilence(int64_t ms, int64_t usualGapMs = 0);
    int64_t feedbackSilence(int64_t* usualGapMs) const;
    // mediaPumpSetIntraRefresh: recorded as "setIntraRefresh" {on}; answers 0.
    int setIntraRefresh(int on);
    // mediaPumpCancelStart: recorded as "cancelStart"; answers 0.
    int cancelStart();
    // mediaPumpSetParentWindow: recorded as "setParentWindow" with the handle as
    // its text; answers as the library does (0, or -2 for a form it refuses).
    int setParentWindow(const char* handle);
    // mediaPumpSetShareWindow: recorded as "setShareWindow" with the window as
    // its text; answers as the library does (0, or -2 past kShareWindowMax bytes).
    int setShareWindow(const char* window);

    // Called with each call once it is recorded, on the calling thread. Set it
    // before the code under test runs.
    void setObserver(std::function<void(const Call&)> observer);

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

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::function<void(const Call&)> m_observer;
    bool m_running = false;
    int m_endReason = 0;
    int m_screens = 2;
    int m_audioDevices = 3;
    int m_startResult = 0;
    bool m_startStreams = true;
    int m_paramsResult = 0;
    int64_t m_feedbackSilence = -1;
    int64_t m_usualGap = 0;
};
