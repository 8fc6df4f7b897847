#include "Logger.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<TraceHook> g_hook{&Logger::Print};
}

void Logger::Print(unsigned /*level*/, const char* format, va_list args) {
    char line[1024] = {};
    std::vsnprintf(line, sizeof line, format, args);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Logger::SetHook(TraceHook hook) {
    if (hook) g_hook.store(hook);
}

void Logger::Trace(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_hook.load()(level, format, args);
    va_end(args);
}
