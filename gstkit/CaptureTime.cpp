/*
 * Converts between Unix nanoseconds and 64-bit NTP time, and digs the capture time out of an RTP
 * packet's header extension. captureTimeNs maps a buffer, lets readCaptureTime walk the raw bytes,
 * and turns the result into Unix time. Nothing is kept between calls.
 */
#include "CaptureTime.h"

#include <ctime>

namespace gstkit {

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ULL;
}  // namespace

uint64_t wallClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ntpFromUnixNs(uint64_t unixNs) {
    uint64_t seconds = unixNs / kNsPerSecond + kNtpUnixOffsetSeconds;
    // The remainder is below 10^9, under 2^30, so the shift by 32 cannot overflow; half a second,
    // 500000000, becomes 0x80000000.
    uint64_t fraction = ((unixNs % kNsPerSecond) << 32) / kNsPerSecond;
    return (seconds << 32) | fraction;
}

uint64_t unixNsFromNtp(uint64_t ntp) {
    uint64_t seconds = (ntp >> 32) - kNtpUnixOffsetSeconds;
    uint64_t fraction = ((ntp & 0xFFFFFFFFULL) * kNsPerSecond) >> 32;
    return seconds * kNsPerSecond + fraction;
}

bool readCaptureTime(const uint8_t* p, size_t size, uint64_t& ntp) {
    if (size < 12 || (p[0] >> 6) != 2 || !(p[0] & 0x10)) return false;
    // Each contributing source adds 4 bytes to the fixed 12: with two of them the extension starts
    // at byte 20.
    size_t off = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
    if (size < off + 4) return false;
    unsigned profile = (static_cast<unsigned>(p[off]) << 8) | p[off + 1];
    size_t words = (static_cast<size_t>(p[off + 2]) << 8) | p[off + 3];
    off += 4;
    size_t end = off + 4 * words;
    if (profile != 0xBEDE || end > size) return false;
    while (off < end) {
        unsigned id = p[off] >> 4;
        // The length field holds one less than the byte count, so 7 means 8 bytes.
        size_t len = (p[off] & 0x0F) + 1u;
        if (id == 0) {  // padding byte
            ++off;
            continue;
        }
        // RFC 8285 reserves ID 15 as a stop mark.
        if (id == 15) return false;
        if (off + 1 + len > end) return false;
        if (id == kCaptureTimeExtensionId && len == 8) {
            ntp = 0;
            for (size_t i = 0; i < 8; ++i) ntp = (ntp << 8) | p[off + 1 + i];
            return true;
        }
        off += 1 + len;
    }
    return false;
}

int64_t captureTimeNs(GstBuffer* packet) {
    GstMapInfo map;
    if (!gst_buffer_map(packet, &map, GST_MAP_READ)) return -1;
    uint64_t ntp = 0;
    const bool found = readCaptureTime(map.data, map.size, ntp);
    gst_buffer_unmap(packet, &map);
    const int64_t ns = found ? int64_t(unixNsFromNtp(ntp)) : -1;
    return ns < 0 ? -1 : ns;
}

}  // namespace gstkit
