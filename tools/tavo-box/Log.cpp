#include "Log.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

namespace box {

namespace {
std::mutex g_out;

// journald stamps each line of a stream it reads with the time and the
// program's name itself: when standard error is that stream (JOURNAL_STREAM
// names its device and inode, as systemd sets it for a service), a line goes
// without ours. Checked at each line, since standard error may be replaced.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}
}  // namespace

void logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);

    if (stderrIsJournal()) {
        std::lock_guard<std::mutex> guard(g_out);
        std::fprintf(stderr, "%s\n", text.data());
        std::fflush(stderr);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    localtime_r(&now.tv_sec, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &parts);
    std::lock_guard<std::mutex> guard(g_out);
    std::fprintf(stderr, "%s.%03ld tavo-box: %s\n", stamp, now.tv_nsec / 1000000, text.data());
    std::fflush(stderr);
}

void emitJson(const std::string& object) {
    std::lock_guard<std::mutex> guard(g_out);
    std::fwrite(object.data(), 1, object.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

namespace {
// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as a
// JSON reader demands. GLib's check refuses NUL bytes, which are escaped
// anyway, so the text is checked piece by piece between them.
bool validUtf8(const std::string& s) {
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('\0', start);
        if (end == std::string::npos) end = s.size();
        if (end > start && !g_utf8_validate_len(s.data() + start, end - start, nullptr)) return false;
        start = end + 1;
    }
    return true;
}
}  // namespace

std::string jsonString(const std::string& text) {
    // Text from peers may be any bytes; those that are not UTF-8 are escaped one
    // by one so that the line stays valid JSON.
    const bool utf8 = validUtf8(text);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace box
