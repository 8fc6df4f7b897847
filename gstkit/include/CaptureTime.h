// The capture time that every video RTP packet carries: an RFC 8285 one-byte
// header extension, ID 1, 8 bytes = the 64-bit NTP-format (32.32 fixed point,
// seconds since 1 Jan 1900) wall-clock time (CLOCK_REALTIME) at which its frame
// was captured. The media library writes it, the box and the tests read it to
// measure latency; others ignore it. Free functions; any thread.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

namespace gstkit {

constexpr unsigned kCaptureTimeExtensionId = 1;
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;  // 1 Jan 1900 to 1 Jan 1970

// Wall-clock time now, nanoseconds since 1970.
uint64_t wallClockNs();

uint64_t ntpFromUnixNs(uint64_t unixNs);
// Modulo 2^64: an NTP time before 1970 reads as a negative int64_t.
uint64_t unixNsFromNtp(uint64_t ntp);

// Reads the capture time from one RTP packet; false when it has none.
bool readCaptureTime(const uint8_t* packet, size_t size, uint64_t& ntp);
// The same from an RTP packet in a buffer, as wall-clock nanoseconds since
// 1970; -1 when it has none (or names a time before 1970).
int64_t captureTimeNs(GstBuffer* packet);

}  // namespace gstkit
