// H.264 encoder on Intel graphics hardware through the media SDK dispatcher.
// Created by the plug-in's factory and owned by the host; one thread at a time.
//
// Life cycle: created (hardware session open) -> InitEncode (encoder configured,
// surface allocated) -> Encode any number of times -> Release -> InitEncode again
// or destruction. A device lost while encoding rebuilds the session and encoder
// with the same configuration; the picture after that is an IDR picture.
//
// Results: 0 success; Encode returns 1 when the picture was dropped (device busy,
// SDK error, unusable output) and 0 also when a device failure dropped it. Errors
// the host must act on are negative (see Result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <mfxvideo.h>

#include "MfxSession.h"
#include "webrtc/VideoEncoder.h"

class IntelH264Encoder final : public webrtc::H264Encoder {
public:
    enum Result : int32_t {
        kOk = 0,
        kNoOutput = 1,
        kErrSettings = -1,       // InitEncode: no settings, a side of 0 or above kMaxPictureSide
        kErrEncoderInit = -2,    // InitEncode: the SDK refused the configuration (traced)
        kErrNoSession = -3,      // InitEncode: no hardware session could be reopened
        kErrUninitialized = -4,  // Encode: no configured encoder or no callback
        kErrPicture = -5,        // Encode: a missing plane, or larger than the surface
        kErrNoMemory = -6,       // InitEncode: the surface could not be allocated
    };

    static constexpr size_t kEncodeBufferSize = 5253120;
    // Larger sides would overflow the 16-bit arithmetic that aligns them to 32.
    static constexpr uint16_t kMaxPictureSide = 0xFFE0;
    // The fragmentation header counts NAL units in 16 bits.
    static constexpr size_t kMaxNalUnits = UINT16_MAX;

    // Opens a hardware session; throws std::runtime_error("Failed to init
    // mfxSession.") when there is none, std::bad_alloc when memory runs out.
    IntelH264Encoder();
    ~IntelH264Encoder() override = default;

    int32_t InitEncode(const webrtc::VideoCodec* settings, int32_t numberOfCores,
                       uint32_t maxPayloadSize) override;
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
    int32_t Release() override;
    // Only RequestKeyFrame and RequestIdrFrame force an IDR picture; the frame
    // type list is not used.
    int32_t Encode(const webrtc::I420VideoFrame& frame, const webrtc::CodecSpecificInfo* info,
                   const std::vector<webrtc::VideoFrameType>* frameTypes) override;
    int32_t SetChannelParameters(uint32_t packetLoss, int64_t rttMs) override;
    // The rate is fixed by InitEncode; a new one needs Release and InitEncode.
    int32_t SetRates(uint32_t bitrateKbps, uint32_t frameRate) override;
    int32_t RequestKeyFrame() override;
    int32_t RequestIdrFrame() override;

    // Bytes of NV12 storage behind the input surface; 0 when not configured.
    size_t surfaceBufferSize() const { return m_surfaceBuffer ? m_surfaceBufferSize : 0; }

private:
    int openSession();
    int fullReset();
    void configure(const webrtc::VideoCodec& settings);
    void dropSurface();
    bool splitNalUnits(uint32_t length);

    webrtc::EncodedImageCallback* m_callback = nullptr;  // not owned
    uint8_t m_payloadType = 0;
    webrtc::EncodedImage m_encodedImage;
    std::unique_ptr<uint8_t[]> m_outputBuffer;
    bool m_keyFrameRequested = false;
    MfxSession m_session;
    mfxFrameInfo m_frameInfo{};
    mfxFrameSurface1 m_surface{};
    std::unique_ptr<uint8_t[]> m_surfaceBuffer;
    size_t m_surfaceBufferSize = 0;
    mfxVideoParam m_videoParams{};
    // True between a successful MFXVideoENCODE_Init and Release or a failed reset;
    // implies an open session and a surface.
    bool m_encoderOpen = false;

    // The NAL table of the last picture; capacity is kept from picture to picture.
    std::vector<uint32_t> m_nalOffsets;
    std::vector<uint32_t> m_nalLengths;
    std::vector<uint16_t> m_nalTimeDiffs;
    std::vector<uint8_t> m_nalPayloadTypes;
    webrtc::RTPFragmentationHeader m_fragmentation;
};
