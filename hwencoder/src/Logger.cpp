/*
 * Passes each trace message, still as a format and argument list, to the one installed hook, which
 * does the formatting.
 */
#include "Logger.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<TraceHook> g_hook{&Logger::print};
}

void Logger::print(unsigned /*level*/, const char* format, va_list args) {
    char line[1024] = {};
    std::vsnprintf(line, sizeof line, format, args);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    // Flushed per message, so a crash does not lose lines still in the buffer.
    std::fflush(stdout);
}

void Logger::setHook(TraceHook hook) {
    if (hook) g_hook.store(hook);
}

void Logger::trace(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_hook.load()(level, format, args);
    va_end(args);
}
