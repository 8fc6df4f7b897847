#include "MediaPumpFactory.h"

#include "RecordingMediaPump.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {
std::atomic<TraceHook> g_hook{nullptr};
}

// The facade never deletes its pump (the media library keeps it); like the real
// library, this one keeps every pump it made until the process ends.
extern "C" MediaPumpIntf* createMediaPump() {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<RecordingMediaPump>> pumps;
    std::lock_guard<std::mutex> lock(mutex);
    pumps.push_back(std::make_unique<RecordingMediaPump>());
    return pumps.back().get();
}
extern "C" void set_media_pump_tracefun(TraceHook hook) { g_hook = hook; }

TraceHook mediaPumpTraceHook() { return g_hook.load(); }
