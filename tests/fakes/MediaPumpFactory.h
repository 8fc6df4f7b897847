// The media library's link-level contract for the control library's tests,
// linked in place of libMediaPump: createMediaPump makes RecordingMediaPumps.
#pragma once

#include "MediaPumpIntf.h"

// The hook that set_media_pump_tracefun received last.
TraceHook mediaPumpTraceHook();
