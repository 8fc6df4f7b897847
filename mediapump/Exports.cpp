// The exports of libMediaPump.
#include "MediaPump.h"
#include "MediaPumpIntf.h"
#include "PumpResult.h"
#include "PumpTrace.h"

namespace {

// The C functions below reach the library's own class from the interface
// pointer the facade holds. dynamic_cast rather than static_cast: a pump of
// another implementation (a test's recording pump, say) is then a null result
// and an error value, not undefined behaviour. It reads the object's type
// information only: no lock, no wait.
mediapump::MediaPump* ours(MediaPumpIntf* pump) { return dynamic_cast<mediapump::MediaPump*>(pump); }

}  // namespace

extern "C" {

// Null when the object's memory cannot be allocated.
MEDIAPUMP_API MediaPumpIntf* createMediaPump() { return new (std::nothrow) mediapump::MediaPump(); }

MEDIAPUMP_API void set_media_pump_tracefun(TraceHook hook) { mediapump::setTraceHook(hook); }

MEDIAPUMP_API int mediaPumpSetIntraRefresh(MediaPumpIntf* pump, int on) {
    mediapump::MediaPump* self = ours(pump);
    return self ? self->setIntraRefresh(on) : mediapump::MP_BAD_ARGUMENT;
}

MEDIAPUMP_API int mediaPumpCancelStart(MediaPumpIntf* pump) {
    mediapump::MediaPump* self = ours(pump);
    if (!self) return mediapump::MP_BAD_ARGUMENT;
    self->cancelStart();
    return mediapump::MP_OK;
}

MEDIAPUMP_API int mediaPumpEndReason(MediaPumpIntf* pump) {
    const mediapump::MediaPump* self = ours(pump);
    return self ? self->endReason() : 0;
}

MEDIAPUMP_API int mediaPumpSetParentWindow(MediaPumpIntf* pump, const char* handle) {
    mediapump::MediaPump* self = ours(pump);
    return self ? self->setParentWindow(handle) : mediapump::MP_BAD_ARGUMENT;
}

MEDIAPUMP_API int mediaPumpSetShareWindow(MediaPumpIntf* pump, const char* window) {
    mediapump::MediaPump* self = ours(pump);
    return self ? self->setShareWindow(window) : mediapump::MP_BAD_ARGUMENT;
}

MEDIAPUMP_API int64_t mediaPumpFeedbackSilenceMs(MediaPumpIntf* pump, int64_t* usualGapMs) {
    if (usualGapMs) *usualGapMs = 0;
    const mediapump::MediaPump* self = ours(pump);
    return self ? self->feedbackSilenceMs(usualGapMs) : -1;
}
}
