// The exports of libMediaPump.
#include "MediaPump.h"
#include "MediaPumpIntf.h"
#include "PumpResult.h"
#include "PumpTrace.h"

extern "C" {

// Null when the object's memory cannot be allocated.
MEDIAPUMP_API MediaPumpIntf* createMediaPump() { return new (std::nothrow) mediapump::MediaPump(); }

MEDIAPUMP_API void set_media_pump_tracefun(TraceHook hook) { mediapump::setTraceHook(hook); }

MEDIAPUMP_API int mediaPumpSetIntraRefresh(MediaPumpIntf* pump, int on) {
    // The cast is unchecked, so a non-null pump must come from createMediaPump.
    return pump ? static_cast<mediapump::MediaPump*>(pump)->setIntraRefresh(on) : mediapump::MP_BAD_ARGUMENT;
}

MEDIAPUMP_API int64_t mediaPumpFeedbackSilenceMs(MediaPumpIntf* pump, int64_t* usualGapMs) {
    // Zeroed first because feedbackSilenceMs leaves it untouched when it returns -1: no live
    // feedback, or no report yet.
    if (usualGapMs) *usualGapMs = 0;
    return pump ? static_cast<mediapump::MediaPump*>(pump)->feedbackSilenceMs(usualGapMs) : -1;
}
}
