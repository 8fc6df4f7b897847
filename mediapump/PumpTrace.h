// The media library's trace output: every line goes to the hook that the control
// library set with set_media_pump_tracefun, in its line shape ("%s:%d (%s) " with
// file, line and function, then the message). Any thread; no hook means no output.
#pragma once

#include "Nimlog.h"

namespace mediapump {

void setTraceHook(TraceHook hook);
void pumpTrace(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace mediapump

#define PUMP_TRACE(level, fmt, ...) NIM_TRACE_VIA(::mediapump::pumpTrace, level, fmt, ##__VA_ARGS__)
