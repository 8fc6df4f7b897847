/*
 * Fills a LogConfig from key=value text, starting from the struct's defaults and changing a
 * setting only after its value has been checked. parseLogConfig cuts a line at '=' and passes
 * numbers and switches to parseLong and parseBool, which leave their output alone on failure. A
 * line it cannot use becomes a message and reading goes on, so one typo does not cost the other
 * settings.
 */
#include "LogConfig.h"

#include <cerrno>
#include <cstdlib>

namespace nimlog {
namespace {

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool parseLong(const std::string& text, long min, long max, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an older error would
    // otherwise refuse a good number.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // The end check refuses trailing text: "12k" stops at 'k'. Both bounds are allowed values.
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

bool parseBool(const std::string& text, bool& out) {
    if (text == "1" || text == "true" || text == "yes" || text == "on") { out = true; return true; }
    if (text == "0" || text == "false" || text == "no" || text == "off") { out = false; return true; }
    return false;
}

}  // namespace

LogConfig parseLogConfig(std::istream& in, const std::string& where, std::vector<std::string>& problems) {
    LogConfig cfg;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        // The first '=' splits the line, so "file=a=b.log" gives the value "a=b.log".
        size_t eq = t.find('=');
        const std::string at = where + ":" + std::to_string(number) + ": ";
        if (eq == std::string::npos) {
            problems.push_back(at + "not a key=value line, ignored");
            continue;
        }
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        long n = 0;
        bool b = false;
        bool ok = true;
        // A repeated key overwrites the earlier one, so the last valid value wins.
        if (key == "level") {
            ok = parseLong(value, 0, 9, n);
            if (ok) cfg.level = static_cast<int>(n);
        } else if (key == "file") {
            ok = !value.empty();
            if (ok) cfg.file = value;
        } else if (key == "console") {
            ok = parseBool(value, b);
            if (ok) cfg.console = b;
        } else if (key == "max_size_kb") {
            ok = parseLong(value, 1, 4L * 1024 * 1024, n);
            if (ok) cfg.maxSizeKb = n;
        } else if (key == "max_files") {
            ok = parseLong(value, 0, 1000, n);
            if (ok) cfg.maxFiles = n;
        } else {
            problems.push_back(at + "unknown key '" + key + "', ignored");
            continue;
        }
        if (!ok) problems.push_back(at + "bad value '" + value + "' for '" + key + "', ignored");
    }
    return cfg;
}

}  // namespace nimlog
