// The media library's link-level contract as the control library calls it:
// the factory and the trace hook setter. The object's interface (MediaPumpIntf)
// is part of the public API in ConductorIntf.h, because the settings window
// calls it directly. Implemented by libMediaPump (mediapump/).
#pragma once

#include "ConductorIntf.h"
#include "Nimlog.h"

#define MEDIAPUMP_API __attribute__((visibility("default")))

extern "C" {
// One pump per facade; never deleted.
MEDIAPUMP_API MediaPumpIntf* createMediaPump();
// Lines of the media library go to `hook` from then on.
MEDIAPUMP_API void set_media_pump_tracefun(TraceHook hook);
}
