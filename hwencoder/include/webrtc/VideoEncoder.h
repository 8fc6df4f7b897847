// The host's video encoder interface. The host creates an encoder through the
// plug-in's factory, owns it and deletes it through the virtual destructor; one
// thread at a time calls it. Expected order: RegisterEncodeCompleteCallback and
// InitEncode before the first Encode; Release before a new InitEncode is allowed
// but not required; destruction last.
//
// Slot order is binding (numbers as in I420VideoFrame.h).
#pragma once

#include <cstdint>
#include <vector>

#include "webrtc/EncodedImage.h"
#include "webrtc/I420VideoFrame.h"
#include "webrtc/VideoCodec.h"

namespace webrtc {

// The host's per-codec side information; the plug-in hands it on unchanged.
struct CodecSpecificInfo;

// Receives each encoded picture, on the thread that called Encode.
class EncodedImageCallback {
public:
    virtual ~EncodedImageCallback() = default;  // slot 0
    // slot 1; the records are valid during the call only. The result is not used.
    virtual int32_t Encoded(const EncodedImage& image, const CodecSpecificInfo* info,
                            const RTPFragmentationHeader* fragmentation) = 0;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;  // slot 0
    // slot 1
    virtual int32_t InitEncode(const VideoCodec* settings, int32_t numberOfCores,
                               uint32_t maxPayloadSize) = 0;
    // slot 2
    virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
    // slot 3
    virtual int32_t Release() = 0;
    // slot 4
    virtual int32_t Encode(const I420VideoFrame& frame, const CodecSpecificInfo* info,
                           const std::vector<VideoFrameType>* frameTypes) = 0;
    // slot 5
    virtual int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) = 0;
    // slot 6
    virtual int32_t SetRates(uint32_t bitrateKbps, uint32_t frameRate) = 0;
    // slots 7 and 8: not supported unless an encoder says otherwise.
    virtual int32_t SetPeriodicKeyFrames(bool /*enable*/) { return -1; }
    virtual int32_t CodecConfigParameters(uint8_t* /*buffer*/, int32_t /*size*/) { return -1; }
};

class H264Encoder : public VideoEncoder {
public:
    virtual int32_t RequestKeyFrame() = 0;  // slot 9: the next Encode gives an IDR picture
    virtual int32_t RequestIdrFrame() = 0;  // slot 10
};

}  // namespace webrtc
