/*
 * Carries a frame's capture time from sender to receiver. On the way out wallClockAt turns a
 * timestamp into wall-clock time, tagCaptureTime attaches it to the buffer, and the extension
 * installed by addCaptureTimeExtension writes it into the RTP header. On the way in
 * readCaptureTime finds it in the raw packet bytes and unixNsFromNtp converts it back. Writer and
 * reader must agree on the extension ID, so both take it from one constant.
 */
#include "CaptureClock.h"

#include "GstPtr.h"

#include <gst/rtp/gstrtphdrext.h>

#include <ctime>

namespace mediapump {

using namespace gstkit;

namespace {
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;  // 1900 to 1970
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr const char* kNtp64Uri = "urn:ietf:params:rtp-hdrext:ntp-64";
}  // namespace

uint64_t wallClockNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

// With the clock at 10 s and a base time of 4 s the running time is 6 s, so a pts of 5.98 s gives
// now minus 20 ms. Without a valid pts or a clock the answer is simply now.
uint64_t wallClockAt(GstElement* element, GstClockTime pts) {
    uint64_t now = wallClockNs();
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return now;
    GstRef<GstClock> clock(gst_element_get_clock(element));
    if (!clock) return now;
    GstClockTime clockNow = gst_clock_get_time(clock.get());
    GstClockTime base = gst_element_get_base_time(element);
    if (clockNow < base) return now;
    GstClockTime running = clockNow - base;
    // A pts ahead of the running time counts as now; the unsigned subtraction below would wrap.
    if (pts >= running) return now;
    return now - (running - pts);
}

uint64_t ntpFromUnixNs(uint64_t unixNs) {
    uint64_t seconds = unixNs / kNsPerSecond + kNtpUnixOffsetSeconds;
    // The remainder is below 2^30, so the shift stays within 64 bits. Half a second, 500000000 ns,
    // becomes 0x80000000.
    uint64_t fraction = ((unixNs % kNsPerSecond) << 32) / kNsPerSecond;
    return (seconds << 32) | fraction;
}

// Both directions round down, so a round trip can lose a nanosecond: 1 ns becomes the fraction 4,
// which reads back as 0.
uint64_t unixNsFromNtp(uint64_t ntp) {
    uint64_t seconds = (ntp >> 32) - kNtpUnixOffsetSeconds;
    uint64_t fraction = ((ntp & 0xFFFFFFFFULL) * kNsPerSecond) >> 32;
    return seconds * kNsPerSecond + fraction;
}

void tagCaptureTime(GstBuffer* buffer, uint64_t unixNs) {
    // The payloader's 64-bit NTP extension reads this tag (nanoseconds since 1900).
    static GstStaticCaps caps = GST_STATIC_CAPS("timestamp/x-ntp");
    CapsRef ntpCaps(gst_static_caps_get(&caps));
    // Capture buffers come back from their pool with the tag of their last use
    // still on; the extension would read that older (first) tag.
    gst_buffer_foreach_meta(
        buffer,
        [](GstBuffer*, GstMeta** meta, gpointer ntp) -> gboolean {
            if ((*meta)->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE &&
                gst_caps_is_equal(reinterpret_cast<GstReferenceTimestampMeta*>(*meta)->reference,
                                  static_cast<GstCaps*>(ntp)))
                *meta = nullptr;  // removes it
            return TRUE;
        },
        ntpCaps.get());
    gst_buffer_add_reference_timestamp_meta(buffer, ntpCaps.get(), unixNs + kNtpUnixOffsetSeconds * kNsPerSecond,
                                            GST_CLOCK_TIME_NONE);
}

bool addCaptureTimeExtension(GstElement* payloader, std::string& error) {
    GstRef<GstRTPHeaderExtension> ext(gst_rtp_header_extension_create_from_uri(kNtp64Uri));
    if (!ext) {
        error = std::string("no RTP header extension for ") + kNtp64Uri + " (element rtphdrextntp64)";
        return false;
    }
    gst_rtp_header_extension_set_id(ext.get(), kCaptureTimeExtensionId);
    // A frame's time can then be read from whichever of its packets arrives.
    g_object_set(ext.get(), "every-packet", TRUE, nullptr);
    g_signal_emit_by_name(payloader, "add-extension", ext.get());
    return true;
}

// Example: first byte 0x90 means version 2, extension present, no CSRCs, so the extension header
// starts at byte 12. With 3 words its data spans bytes 16 to 27: 0x17 (ID 1, length 7 + 1), the 8
// time bytes, 3 of padding. `ntp` is written only on success.
bool readCaptureTime(const uint8_t* p, size_t size, uint64_t& ntp) {
    if (size < 12 || (p[0] >> 6) != 2 || !(p[0] & 0x10)) return false;
    size_t off = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
    if (size < off + 4) return false;
    unsigned profile = (static_cast<unsigned>(p[off]) << 8) | p[off + 1];
    size_t words = (static_cast<size_t>(p[off + 2]) << 8) | p[off + 3];
    off += 4;
    size_t end = off + 4 * words;
    if (profile != 0xBEDE || end > size) return false;
    while (off < end) {
        unsigned id = p[off] >> 4;
        size_t len = (p[off] & 0x0F) + 1u;
        if (id == 0) {  // padding byte
            ++off;
            continue;
        }
        // ID 15 is reserved in the one-byte format and ends the parsing.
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

}  // namespace mediapump
