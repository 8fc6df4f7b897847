// The trace library as the control library calls it. Implemented by libNimlog
// (nimlog/); any logger offering these three operations can stand in for it.
//
// Thread rules: all three operations may be called from any thread at any time,
// concurrently; logModuleInitByConfigFile may be called again while others trace.
#pragma once

#include <cstdarg>
#include <string>

#define NIMLOG_API __attribute__((visibility("default")))

// Levels, lower is more severe: 2 failure, 3 warning, 4 normal event, 5 detail,
// 6 per-read detail. A line is written when its level is at or below the
// configured one.
enum NimlogLevel { NIM_FAILURE = 2, NIM_WARNING = 3, NIM_EVENT = 4, NIM_DETAIL = 5, NIM_READ = 6 };

// Hook handed to the media library and the encoder plug-in. On Windows the
// argument list was a char*; here it is the platform's va_list.
typedef void (*TraceHook)(unsigned level, const char* format, va_list args);

extern "C" {
// Reads the configuration file (key=value lines, see README) and makes `module`
// the module that later lines go to. A missing file means defaults. Returns 0, or
// -1 when the log file could not be opened (lines then go to standard error).
NIMLOG_API int logModuleInitByConfigFile(const char* configFile, const char* module);
NIMLOG_API void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
NIMLOG_API void trace_fun(unsigned level, const char* format, va_list args);
}

namespace nimlog {

// "int cm::SessionBase::doSend(const char*, int)" -> "cm::SessionBase::doSend":
// namespace and class, no return type, no parameters.
inline std::string qualifiedName(const char* pretty) {
    std::string s(pretty);
    // The parameter list starts at the first '(' outside template brackets,
    // skipping the parentheses of "operator()".
    size_t open = std::string::npos;
    int depth = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<') ++depth;
        else if (c == '>') { if (depth > 0) --depth; }
        else if (c == '(' && depth == 0) {
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && s.compare(i, 2, "()") == 0) {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == std::string::npos) return s;
    // The name starts after the last blank outside template brackets before it.
    size_t begin = 0;
    depth = 0;
    for (size_t i = open; i-- > 0;) {
        char c = s[i];
        if (c == '>') ++depth;
        else if (c == '<') { if (depth > 0) --depth; }
        else if ((c == ' ' || c == '*' || c == '&') && depth == 0) { begin = i + 1; break; }
    }
    return s.substr(begin, open - begin);
}

}  // namespace nimlog

// The control library's line shape: "%s:%d (%s) " with the source file, the line
// and the qualified function name, then the message. NIM_TRACE_AS names the
// function explicitly where the compiler's name is not the one to print.
// The name is never destroyed: threads that outlive main (the signalling I/O
// thread) may still trace while static objects are torn down at exit.
#define NIM_TRACE_VIA(sink, level, fmt, ...)                                              \
    do {                                                                                  \
        static const std::string& nimFunction_ = *new std::string(::nimlog::qualifiedName(__PRETTY_FUNCTION__)); \
        sink((level), "%s:%d (%s) " fmt, __FILE__, __LINE__, nimFunction_.c_str(), ##__VA_ARGS__); \
    } while (0)
#define NIM_TRACE(level, fmt, ...) NIM_TRACE_VIA(::trace, level, fmt, ##__VA_ARGS__)
#define NIM_TRACE_AS(function, level, fmt, ...) \
    ::trace((level), "%s:%d (%s) " fmt, __FILE__, __LINE__, (function), ##__VA_ARGS__)
