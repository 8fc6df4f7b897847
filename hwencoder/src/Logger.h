// The plug-in's trace output: one process-wide hook, Logger::print until the host
// installs its own with SetTraceFun. Any thread may trace; the hook is read and
// replaced atomically, but the host is expected to set it before encoders run.
#pragma once

#include <cstdarg>

#include "HwEncoder.h"

class Logger {
public:
    // The default hook: the formatted message (cut to 1023 characters) and a
    // newline on standard output. The level is ignored.
    static void print(unsigned level, const char* format, va_list args);

    // Null keeps the current hook.
    static void setHook(TraceHook hook);

    static void trace(unsigned level, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
};

// Every message has the shape "<file>(<line>): <text>".
#define HWENC_TRACE(level, fmt, ...) \
    ::Logger::trace((level), "%s(%d): " fmt, __FILE__, __LINE__, ##__VA_ARGS__)

enum : unsigned { kTraceFailure = 2, kTraceWarning = 3, kTraceEvent = 4 };
