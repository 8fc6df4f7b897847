/*
 * Converts IPv4 addresses between dotted text and a number; parsing goes left to right once and
 * builds the value locally, so failed input never touches the caller's result.
 */
#include "Ipv4.h"

#include <cstdio>

bool ipv4ToNumber(const char* text, uint32_t& out) {
    if (!text) return false;
    uint32_t value = 0;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != '.') return false;
            ++p;
        }
        int digits = 0;
        unsigned part = 0;
        while (*p >= '0' && *p <= '9' && digits < 3) {
            part = part * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || part > 255) return false;
        // Earlier groups move up a byte as each new one enters at the bottom: 192.168 gives 0xC0,
        // then 0xC0A8.
        value = (value << 8) | part;
    }
    if (*p != '\0') return false;
    out = value;
    return true;
}

std::string numberToIpv4(uint32_t ip) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}
