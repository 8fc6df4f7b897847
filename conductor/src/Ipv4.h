// Dotted-decimal IPv4 text and its 32-bit number (first group in the most
// significant byte). Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>

// True and `out` set when `text` is four groups of one to three decimal digits,
// each at most 255, separated by dots, and nothing else. Host names are not
// resolved. On false `out` is left alone.
bool ipv4ToNumber(const char* text, uint32_t& out);

// 0xC0A80114 -> "192.168.1.20".
std::string numberToIpv4(uint32_t ip);
