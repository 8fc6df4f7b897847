/*
 * Forwards trace lines, still unformatted, to the one hook held in an atomic.
 */
#include "PumpTrace.h"

#include <atomic>

namespace mediapump {

namespace {
std::atomic<TraceHook> g_hook{nullptr};
}

void setTraceHook(TraceHook hook) { g_hook.store(hook); }

void pumpTrace(unsigned level, const char* format, ...) {
    // Read once, so a concurrent setTraceHook cannot slip in a null after the test.
    TraceHook hook = g_hook.load();
    if (!hook) return;
    va_list args;
    va_start(args, format);
    hook(level, format, args);
    va_end(args);
}

}  // namespace mediapump
