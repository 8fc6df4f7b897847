// The host's codec settings record, as the encoder plug-in reads it. The host
// owns it; the plug-in only reads it during InitEncode.
//
// Only the fields the plug-in reads are named; the bytes between and after them
// belong to the host's definition and are never touched here. None of the named
// fields follows a pointer, so the offsets are the same on 32- and 64-bit builds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

struct VideoCodec {
    uint8_t hostFields0[36];  // codec type and name
    uint8_t plType;           // RTP payload type given to every NAL unit
    uint8_t hostFields1[1];
    uint16_t width;  // picture size in pixels
    uint16_t height;
    uint8_t hostFields2[6];
    uint32_t maxBitrate;  // kbit/s
    uint8_t hostFields3[8];
    uint8_t maxFramerate;  // frames per second
    // The host's remaining fields follow; the plug-in never copies the record.
};

static_assert(offsetof(VideoCodec, plType) == 36);
static_assert(offsetof(VideoCodec, width) == 38);
static_assert(offsetof(VideoCodec, height) == 40);
static_assert(offsetof(VideoCodec, maxBitrate) == 48);
static_assert(offsetof(VideoCodec, maxFramerate) == 60);

}  // namespace webrtc
