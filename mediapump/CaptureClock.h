// The sender's half of the capture time every video RTP packet carries (its
// format and reader: gstkit's CaptureTime.h): tagging captured frames and
// making the payloader write the tag. Free functions; any thread.
#pragma once

#include "CaptureTime.h"

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace mediapump {

// The wall-clock time (ns since 1970) of the moment that `element`'s running time
// was `pts`: now minus how long ago that running time was.
uint64_t wallClockAt(GstElement* element, GstClockTime pts);

// Tags the buffer (made writable by the caller) with its capture time; the tag
// travels through conversion and encoding to the payloader.
void tagCaptureTime(GstBuffer* buffer, uint64_t unixNs);
// Makes `payloader` write the tag of each frame into every packet of it.
bool addCaptureTimeExtension(GstElement* payloader, std::string* error);

}  // namespace mediapump
