// The capture time that every video RTP packet carries: an RFC 8285 one-byte
// header extension, ID 1, 8 bytes = the 64-bit NTP-format (32.32 fixed point,
// seconds since 1 Jan 1900) wall-clock time (CLOCK_REALTIME) at which its frame
// was captured. Receivers use it to measure latency; others ignore it.
// Free functions; any thread.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mediapump {

constexpr unsigned kCaptureTimeExtensionId = 1;

// Wall-clock time now, nanoseconds since 1970.
uint64_t wallClockNs();
// The wall-clock time (ns since 1970) of the moment that `element`'s running time
// was `pts`: now minus how long ago that running time was.
uint64_t wallClockAt(GstElement* element, GstClockTime pts);

uint64_t ntpFromUnixNs(uint64_t unixNs);
uint64_t unixNsFromNtp(uint64_t ntp);

// Tags the buffer (made writable by the caller) with its capture time; the tag
// travels through conversion and encoding to the payloader.
void tagCaptureTime(GstBuffer* buffer, uint64_t unixNs);
// Makes `payloader` write the tag of each frame into every packet of it.
bool addCaptureTimeExtension(GstElement* payloader, std::string& error);

// Reads the capture time from one RTP packet; false when it has none.
bool readCaptureTime(const uint8_t* packet, size_t size, uint64_t& ntp);

}  // namespace mediapump
