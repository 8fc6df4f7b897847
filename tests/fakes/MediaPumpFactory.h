// The media library's link-level contract for the control library's tests,
// linked in place of libMediaPump: createMediaPump makes RecordingMediaPumps,
// which the facade that asked for one owns; mediaPumpFeedbackSilenceMs answers
// what the test set with RecordingMediaPump::setFeedbackSilence, and
// mediaPumpSetIntraRefresh is recorded by the pump.
#pragma once

#include "MediaPumpIntf.h"

// The hook that set_media_pump_tracefun received last.
TraceHook mediaPumpTraceHook();

// The next `n` createMediaPump calls answer null, as when allocation fails.
void failNextMediaPumps(int n);
// RecordingMediaPumps alive now (made and not yet deleted).
int liveMediaPumps();
