// The records an encoder hands to the host for every picture: the encoded bytes
// and the list of NAL units in them. Both are owned by the encoder and valid only
// during the EncodedImageCallback::Encoded call that receives them.
//
// Their layout is part of the host's interface: the offsets asserted below are
// those of the 32-bit build the interface was made for; on 64-bit builds the
// pointers grow and the field order holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

enum VideoFrameType : int32_t { kKeyFrame = 0, kDeltaFrame = 1 };

struct EncodedImage {
    uint32_t _encodedWidth = 0;
    uint32_t _encodedHeight = 0;
    uint32_t _timeStamp = 0;  // the input picture's RTP time stamp
    // 8-byte aligned as in the host's build, also where the ABI aligns int64 to 4.
    alignas(8) int64_t _ntpTimeMs = 0;
    int64_t _captureTimeMs = 0;
    VideoFrameType _frameType = kKeyFrame;
    uint8_t* _buffer = nullptr;  // the encoded picture
    uint32_t _length = 0;        // bytes of the picture in _buffer
    uint32_t _size = 0;          // capacity of _buffer, when known
    bool _completeFrame = false;
};

// NAL unit i of a picture is at _buffer + offsets[i], lengths[i] bytes, without
// its start code.
struct RTPFragmentationHeader {
    uint16_t count = 0;
    uint32_t* offsets = nullptr;
    uint32_t* lengths = nullptr;
    uint16_t* timeDiffs = nullptr;
    uint8_t* payloadTypes = nullptr;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(EncodedImage, _encodedWidth) == 0);
static_assert(offsetof(EncodedImage, _encodedHeight) == 4);
static_assert(offsetof(EncodedImage, _timeStamp) == 8);
static_assert(offsetof(EncodedImage, _ntpTimeMs) == 16);
static_assert(offsetof(EncodedImage, _captureTimeMs) == 24);
static_assert(offsetof(EncodedImage, _frameType) == 32);
static_assert(offsetof(EncodedImage, _buffer) == 36);
static_assert(offsetof(EncodedImage, _length) == 40);
static_assert(offsetof(EncodedImage, _size) == 44);
static_assert(offsetof(EncodedImage, _completeFrame) == 48);
static_assert(offsetof(RTPFragmentationHeader, count) == 0);
static_assert(offsetof(RTPFragmentationHeader, offsets) == 4);
static_assert(offsetof(RTPFragmentationHeader, lengths) == 8);
static_assert(offsetof(RTPFragmentationHeader, timeDiffs) == 12);
static_assert(offsetof(RTPFragmentationHeader, payloadTypes) == 16);
#else
static_assert(offsetof(EncodedImage, _timeStamp) < offsetof(EncodedImage, _ntpTimeMs));
static_assert(offsetof(EncodedImage, _captureTimeMs) < offsetof(EncodedImage, _frameType));
static_assert(offsetof(EncodedImage, _frameType) < offsetof(EncodedImage, _buffer));
static_assert(offsetof(EncodedImage, _buffer) < offsetof(EncodedImage, _length));
static_assert(offsetof(EncodedImage, _size) < offsetof(EncodedImage, _completeFrame));
static_assert(offsetof(RTPFragmentationHeader, offsets) <
              offsetof(RTPFragmentationHeader, lengths));
static_assert(offsetof(RTPFragmentationHeader, timeDiffs) <
              offsetof(RTPFragmentationHeader, payloadTypes));
#endif

}  // namespace webrtc
