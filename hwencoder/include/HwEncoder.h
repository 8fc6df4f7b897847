// The two exports of the hardware H.264 encoder plug-in (libHwEncoder.so), for
// the host that loads it.
#pragma once

#include <cstdarg>

#include "webrtc/VideoEncoder.h"

#define HWENCODER_API __attribute__((visibility("default")))

// Receives every message of the plug-in: a printf format that begins with
// "%s(%d): " and its arguments, the first two being the source file and line.
// Levels: 2 failure, 3 warning, 4 normal event.
typedef void (*TraceHook)(unsigned level, const char* format, va_list args);

extern "C" {
// A new encoder on the machine's Intel graphics hardware, owned by the caller and
// deleted through its virtual destructor; null when no hardware media session can
// be opened or memory runs out (the reason goes to the trace hook).
HWENCODER_API webrtc::H264Encoder* createIntelH264Encoder();

// Sends the plug-in's messages to `hook` from now on; null keeps the current hook.
// Until the first call they are printed to standard output. Call it before
// encoders are used: the hook is one process-wide slot.
HWENCODER_API void SetTraceFun(TraceHook hook);
}
