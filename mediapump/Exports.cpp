// The two exports of libMediaPump.
#include "MediaPump.h"
#include "MediaPumpIntf.h"
#include "PumpTrace.h"

extern "C" {

MEDIAPUMP_API MediaPumpIntf* createMediaPump() { return new (std::nothrow) mediapump::MediaPump(); }

MEDIAPUMP_API void set_media_pump_tracefun(TraceHook hook) { mediapump::setTraceHook(hook); }
}
