/*
 * Serves the media library's C functions from recording pumps, with process-wide atomics for the
 * trace hook, the failures still to come and the pumps alive. The functions that take a pump
 * forward to the RecordingMediaPump behind the pointer, or answer a fixed value when there is
 * none.
 */
#include "MediaPumpFactory.h"

#include "RecordingMediaPump.h"

#include <atomic>
#include <new>

namespace {
std::atomic<TraceHook> g_hook{nullptr};
std::atomic<int> g_failures{0};
std::atomic<int> g_live{0};

// Counts the pumps alive, so that a test sees whether the facade deletes its own.
class CountedPump final : public RecordingMediaPump {
public:
    CountedPump() { ++g_live; }
    ~CountedPump() override { --g_live; }
};
}  // namespace

extern "C" MediaPumpIntf* createMediaPump() {
    // Takes one failure atomically, so that two threads cannot use up the same one or push the
    // count below zero. After failNextMediaPumps(2) two calls return null and the third finds 0
    // and makes a pump.
    int left = g_failures.load();
    while (left > 0 && !g_failures.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return nullptr;
    return new (std::nothrow) CountedPump();
}
extern "C" void set_media_pump_tracefun(TraceHook hook) { g_hook = hook; }
extern "C" int mediaPumpSetIntraRefresh(MediaPumpIntf* pump, int on) {
    // The cast gives null for a null pump as well as for another kind of pump, and both answer -2.
    auto* recording = dynamic_cast<RecordingMediaPump*>(pump);
    return recording ? recording->setIntraRefresh(on) : -2;
}
extern "C" int mediaPumpSetParentWindow(MediaPumpIntf* pump, const char* handle) {
    auto* recording = dynamic_cast<RecordingMediaPump*>(pump);
    return recording ? recording->setParentWindow(handle) : -2;
}
extern "C" int mediaPumpSetShareWindow(MediaPumpIntf* pump, const char* window) {
    auto* recording = dynamic_cast<RecordingMediaPump*>(pump);
    return recording ? recording->setShareWindow(window) : -2;
}
extern "C" int mediaPumpCancelStart(MediaPumpIntf* pump) {
    auto* recording = dynamic_cast<RecordingMediaPump*>(pump);
    return recording ? recording->cancelStart() : -2;
}
extern "C" int mediaPumpEndReason(MediaPumpIntf* pump) {
    auto* recording = dynamic_cast<RecordingMediaPump*>(pump);
    return recording ? recording->endReason() : 0;
}
extern "C" int64_t mediaPumpFeedbackSilenceMs(MediaPumpIntf* pump, int64_t* usualGapMs) {
    // Cleared first, so the caller reads a defined gap even when the answer is -1.
    if (usualGapMs) *usualGapMs = 0;
    auto* recording = dynamic_cast<RecordingMediaPump*>(pump);
    return recording ? recording->feedbackSilence(usualGapMs) : -1;
}

TraceHook mediaPumpTraceHook() { return g_hook.load(); }
void failNextMediaPumps(int n) { g_failures = n; }
int liveMediaPumps() { return g_live.load(); }
