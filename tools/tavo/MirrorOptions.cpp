/*
 * Checks the text values of the mirror options and turns them into numbers. usageError() tries
 * them all before the run, the overrides on a throwaway MirrorParams; configure() later calls the
 * same applyOverrides() on the profile's values, so both keep the same limits. An override left
 * empty does not touch the profile's value. Bad text is reported through return values, not
 * exceptions.
 */
#include "MirrorOptions.h"

#include <stdexcept>

namespace {

// A whole decimal number within min..max.
bool wholeNumber(const std::string& text, long min, long max, long& out) {
    // Digits only, so signs and spaces are refused. At most nine of them fit even a 32-bit long,
    // so stol() cannot overflow.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stol(text);
    return out >= min && out <= max;
}

}  // namespace

// Splits at the last colon. Without one, substr() takes the whole text and the port stays -1.
// "box:" and ":7000" are both refused; `host` and `port` may have been written by then.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = -1;
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(p);
        if (port < 1 || port > 65535) return false;
    }
    return !host.empty();
}

int modeNumber(const std::string& name) {
    if (name == "office") return Screensharing;
    if (name == "video") return RealtimeVideo;
    if (name == "performance") return Performance;
    return -1;
}

// stoi() stops at the first character it cannot use: "2x" uses 1 of 2 characters and is refused.
// Text without a number, or one too large, throws and gives false. "-4" is refused as well, so
// that selector comes only from "none".
bool audioSelector(const std::string& text, int& selector) {
    if (text == "none") {
        selector = -4;
        return true;
    }
    try {
        size_t used = 0;
        selector = std::stoi(text, &used);
        return used == text.size() && selector >= -3;
    } catch (const std::exception&) {
        return false;
    }
}

// Values are written as they pass, so after a false return `p` may be partly changed and must not
// be used.
bool MirrorOptions::applyOverrides(MirrorParams& p, std::string* error) const {
    long n = 0;
    if (!fps.empty()) {
        if (!wholeNumber(fps, 1, 240, n)) {
            *error = "--fps takes a whole number of frames per second, 1 to 240, not '" + fps + "'";
            return false;
        }
        p.framerate = static_cast<int32_t>(n);
    }
    if (!bitrate.empty()) {
        std::string digits = bitrate;
        long unit = 1;
        const char last = digits.back();
        if (last == 'k' || last == 'K') {
            digits.pop_back();
        } else if (last == 'm' || last == 'M') {
            digits.pop_back();
            unit = 1000;
        }
        // The limit is divided by the unit to keep the product within 2048000. "8M" leaves "8"
        // with unit 1000, is checked against 2048 and gives 8000, the same as "8000k". A lone "k"
        // leaves no digits and is refused.
        if (!wholeNumber(digits, 1, 2048000 / unit, n)) {
            *error = "--bitrate takes kbit/s from 1 to 2048000 (or 8000k, 8M), not '" + bitrate + "'";
            return false;
        }
        p.maxbitrate = static_cast<int32_t>(n * unit);
    }
    if (!size.empty()) {
        const size_t x = size.find_first_of("xX");
        long w = 0, h = 0;
        if (x == std::string::npos || !wholeNumber(size.substr(0, x), 16, 7680, w) ||
            !wholeNumber(size.substr(x + 1), 16, 4320, h)) {
            *error = "--size takes WIDTHxHEIGHT from 16x16 to 7680x4320, not '" + size + "'";
            return false;
        }
        p.width = static_cast<int32_t>(w);
        p.height = static_cast<int32_t>(h);
    }
    if (!preset.empty()) {
        static const char* const names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                            "medium",    "slow",      "slower",   "veryslow", "placebo"};
        int found = -1;
        for (int i = 0; i < 10; ++i) {
            // The position in the table is the value stored, "veryfast" being 2, so the order of
            // the names must stay.
            if (preset == names[i]) found = i;
        }
        if (found < 0) {
            *error = "--preset takes ultrafast, superfast, veryfast, faster, fast, medium, slow, "
                     "slower, veryslow or placebo, not '" + preset + "'";
            return false;
        }
        p.preset = found;
    }
    return true;
}

bool MirrorOptions::hasOverrides() const {
    return !fps.empty() || !bitrate.empty() || !size.empty() || !preset.empty();
}

std::string MirrorOptions::usageError() const {
    std::string host;
    int port = -1, selector = -3;
    if (!splitHostPort(target, host, port)) return "'" + target + "' is not HOST[:PORT]";
    if (modeNumber(mode) < 0) return "unknown mode '" + mode + "' (office, video or performance)";
    // `window` is empty both without the option and for "--window="; windowGiven tells them apart.
    if (window.empty() && windowGiven)
        return "--window= takes a window's id or title (or nothing at all: pick it)";
    if (window.size() > 255) return "--window takes an id or a title of at most 255 bytes";
    if (!audioSelector(audio, selector))
        return "--audio takes none, -3, -2, -1 or a device number, not '" + audio + "'";
    MirrorParams check{};
    std::string error;
    // The result can be ignored: each false return sets `error`, and success leaves it empty.
    applyOverrides(check, &error);
    return error;
}
