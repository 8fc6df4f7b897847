/*
 * Works out when a frame was captured, stores that time on its buffer, and adds the RTP extension
 * that reads it in the payloader. Times pass between the functions as nanoseconds since 1970 and
 * are shifted to the NTP epoch only when the tag is written. Tagged buffers alone put nothing into
 * the packets: the payloader must have been given the extension too.
 */
#include "CaptureClock.h"

#include "GstPtr.h"

#include <gst/rtp/gstrtphdrext.h>

namespace mediapump {

using namespace gstkit;

namespace {
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr const char* kNtp64Uri = "urn:ietf:params:rtp-hdrext:ntp-64";
}  // namespace

// With a clock at 15 s, a base time of 10 s and a pts of 4.98 s, the running time is 5 s and the
// result is 20 ms before now. Without a valid pts or a clock, or with a pts not yet reached, it is
// simply now, so the result is never in the future.
uint64_t wallClockAt(GstElement* element, GstClockTime pts) {
    uint64_t now = wallClockNs();
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return now;
    GstRef<GstClock> clock(gst_element_get_clock(element));
    if (!clock) return now;
    GstClockTime clockNow = gst_clock_get_time(clock.get());
    GstClockTime base = gst_element_get_base_time(element);
    if (clockNow < base) return now;
    GstClockTime running = clockNow - base;
    if (pts >= running) return now;
    return now - (running - pts);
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
            // Reference timestamps with other caps stay on the buffer.
            if ((*meta)->info->api == GST_REFERENCE_TIMESTAMP_META_API_TYPE &&
                gst_caps_is_equal(reinterpret_cast<GstReferenceTimestampMeta*>(*meta)->reference,
                                  static_cast<GstCaps*>(ntp)))
                *meta = nullptr;  // removes it
            // TRUE keeps the iteration going, so several old tags are all removed.
            return TRUE;
        },
        ntpCaps.get());
    gst_buffer_add_reference_timestamp_meta(buffer, ntpCaps.get(), unixNs + kNtpUnixOffsetSeconds * kNsPerSecond,
                                            GST_CLOCK_TIME_NONE);
}

bool addCaptureTimeExtension(GstElement* payloader, std::string* error) {
    GstRef<GstRTPHeaderExtension> ext(gst_rtp_header_extension_create_from_uri(kNtp64Uri));
    if (!ext) {
        *error = std::string("no RTP header extension for ") + kNtp64Uri + " (element rtphdrextntp64)";
        return false;
    }
    gst_rtp_header_extension_set_id(ext.get(), kCaptureTimeExtensionId);
    g_object_set(ext.get(), "every-packet", TRUE, nullptr);
    g_signal_emit_by_name(payloader, "add-extension", ext.get());
    return true;
}

}  // namespace mediapump
