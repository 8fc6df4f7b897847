// Output of the software box. Human-readable log lines go to standard error
// with the time and the program's name, or plain when standard error is the
// journal (JOURNAL_STREAM), which adds both itself;
// machine-readable lines (one JSON object each: the ready line, events, stats)
// go to standard output, flushed at once, so that scripts can follow them.
// Both may be called from any thread; each line is written whole.
#pragma once

#include <string>

namespace box {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emitJson(const std::string& object);
// A JSON string literal, quotes included.
std::string jsonString(const std::string& text);

}  // namespace box
