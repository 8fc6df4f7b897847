#include "IntelH264Encoder.h"

#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

#include "Logger.h"

namespace {

constexpr mfxU16 kIdrFrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
constexpr uint8_t kNalTypeAccessUnitDelimiter = 9;

const char* implementationName(mfxIMPL impl) {
    switch (MFX_IMPL_BASETYPE(impl)) {
        case MFX_IMPL_SOFTWARE:
            return "software";
        case MFX_IMPL_HARDWARE:
            return "MFX_IMPL_HARDWARE";
        case MFX_IMPL_HARDWARE2:
            return "MFX_IMPL_HARDWARE2";
        case MFX_IMPL_HARDWARE3:
            return "MFX_IMPL_HARDWARE3";
        case MFX_IMPL_HARDWARE4:
            return "MFX_IMPL_HARDWARE4";
        default:
            return "unknown";
    }
}

bool isHardware(mfxIMPL impl) {
    switch (MFX_IMPL_BASETYPE(impl)) {
        case MFX_IMPL_HARDWARE:
        case MFX_IMPL_HARDWARE2:
        case MFX_IMPL_HARDWARE3:
        case MFX_IMPL_HARDWARE4:
            return true;
        default:
            return false;
    }
}

mfxU16 alignTo32(mfxU16 side) { return static_cast<mfxU16>((side + 31) & ~31); }

}  // namespace

IntelH264Encoder::IntelH264Encoder() {
    encodedImage_._frameType = webrtc::kDeltaFrame;
    if (openSession() != 0) {
        HWENC_TRACE(kTraceFailure, "Failed to init mfxSession.");
        throw std::runtime_error("Failed to init mfxSession.");
    }
    outputBuffer_ = std::make_unique<uint8_t[]>(kEncodeBufferSize);
    encodedImage_._buffer = outputBuffer_.get();
    // Enough for parameter sets and many slices without growing while encoding.
    nalOffsets_.reserve(64);
    nalLengths_.reserve(64);
    nalTimeDiffs_.reserve(64);
    nalPayloadTypes_.reserve(64);
}

int IntelH264Encoder::openSession() {
    session_.close();
    mfxVersion requested{};
    requested.Major = 1;
    requested.Minor = 0;
    mfxSession handle = nullptr;
    mfxStatus sts = MFXInit(MFX_IMPL_HARDWARE_ANY, &requested, &handle);
    if (sts < MFX_ERR_NONE) {
        HWENC_TRACE(kTraceFailure, "Failed to init mfxSession. ret:%d version %u.%u\r\n", sts,
                    requested.Major, requested.Minor);
        return -1;
    }
    session_.reset(handle);

    mfxVersion version{};
    sts = MFXQueryVersion(handle, &version);
    HWENC_TRACE(kTraceEvent, "MFXQueryVersion. ret:%d version %u.%u\r\n", sts, version.Major,
                version.Minor);
    mfxIMPL impl = 0;
    if (MFXQueryIMPL(handle, &impl) < MFX_ERR_NONE) impl = 0;
    HWENC_TRACE(kTraceEvent, "IntelH264Encoder desc:%s version %u.%u\r\n", implementationName(impl),
                version.Major, version.Minor);
    if (!isHardware(impl)) {
        // A software implementation cannot keep up with screen mirroring.
        session_.close();
        return -1;
    }
    return 0;
}

int32_t IntelH264Encoder::InitEncode(const webrtc::VideoCodec* settings, int32_t, uint32_t) {
    if (surfaceBuffer_) Release();
    if (!settings) {
        HWENC_TRACE(kTraceFailure, "InitEncode without codec settings\n");
        return kErrSettings;
    }
    if (settings->width == 0 || settings->height == 0 || settings->width > kMaxPictureSide ||
        settings->height > kMaxPictureSide) {
        HWENC_TRACE(kTraceFailure, "InitEncode: unsupported picture size %ux%u\n", settings->width,
                    settings->height);
        return kErrSettings;
    }
    if (!session_ && openSession() != 0) return kErrNoSession;

    configure(*settings);
    // Zeroed, so that the padding beyond the picture is the same on every run.
    surfaceBuffer_.reset(new (std::nothrow) uint8_t[surfaceBufferSize_]());
    if (!surfaceBuffer_) {
        HWENC_TRACE(kTraceFailure, "InitEncode: no memory for a %zu-byte surface\n",
                    surfaceBufferSize_);
        return kErrNoMemory;
    }
    mfxFrameData& data = surface_.Data;
    data.Y = surfaceBuffer_.get();
    data.UV = data.Y + size_t{frameInfo_.Width} * frameInfo_.Height;
    data.V = data.UV + 1;

    mfxVideoParam params = videoParams_;
    mfxStatus sts = MFXVideoENCODE_Init(session_.get(), &params);
    if (sts == MFX_ERR_NONE || sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        payloadType_ = settings->plType;
        encoderOpen_ = true;
        return kOk;
    }
    if (sts == MFX_ERR_INVALID_VIDEO_PARAM) {
        HWENC_TRACE(kTraceFailure, "MFX_ERR_INVALID_VIDEO_PARAM");
    } else {
        HWENC_TRACE(kTraceFailure, "MFXVideoENCODE_Init return %d", sts);
    }
    dropSurface();
    return kErrEncoderInit;
}

// Frame info, surface (without its planes) and encoder parameters for a
// low-latency VBR stream without B pictures; every field not set here is 0.
void IntelH264Encoder::configure(const webrtc::VideoCodec& settings) {
    frameInfo_ = mfxFrameInfo{};
    frameInfo_.FourCC = MFX_FOURCC_NV12;
    frameInfo_.BitDepthLuma = 8;
    frameInfo_.BitDepthChroma = 8;
    frameInfo_.Width = alignTo32(settings.width);
    frameInfo_.Height = alignTo32(settings.height);
    frameInfo_.CropW = settings.width;
    frameInfo_.CropH = settings.height;
    frameInfo_.FrameRateExtN = settings.maxFramerate;
    frameInfo_.FrameRateExtD = 1;
    frameInfo_.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    frameInfo_.ChromaFormat = MFX_CHROMAFORMAT_YUV420;

    // Sides are multiples of 32 and at most 0xFFE0: the size needs more than 32 bits.
    static_assert(sizeof(size_t) >= 8, "surface sizes need a 64-bit size_t");
    const size_t width = frameInfo_.Width, height = frameInfo_.Height;
    surfaceBufferSize_ = width * height + (width / 2) * (height / 2) * 2;

    surface_ = mfxFrameSurface1{};
    surface_.Info = frameInfo_;
    surface_.Data.Pitch = frameInfo_.Width;
    surface_.Data.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
    surface_.Data.FrameOrder = static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN);

    videoParams_ = mfxVideoParam{};
    videoParams_.AsyncDepth = 1;
    videoParams_.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    mfxInfoMFX& mfx = videoParams_.mfx;
    mfx.LowPower = MFX_CODINGOPTION_OFF;
    mfx.FrameInfo = frameInfo_;
    mfx.CodecId = MFX_CODEC_AVC;
    mfx.TargetUsage = MFX_TARGETUSAGE_BEST_SPEED;
    mfx.GopPicSize = 0xFFFF;
    mfx.GopRefDist = 1;
    mfx.RateControlMethod = MFX_RATECONTROL_VBR;
    // The SDK field has 16 bits; a higher rate becomes the highest it can hold
    // rather than its low bits.
    mfx.TargetKbps = static_cast<mfxU16>(std::min<uint32_t>(settings.maxBitrate, 0xFFFF));
    mfx.NumRefFrame = 1;
}

int32_t IntelH264Encoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) {
    callback_ = callback;
    return kOk;
}

int32_t IntelH264Encoder::Release() {
    if (session_) MFXVideoENCODE_Close(session_.get());
    encoderOpen_ = false;
    dropSurface();
    return kOk;
}

void IntelH264Encoder::dropSurface() {
    surfaceBuffer_.reset();
    surface_.Data.Y = surface_.Data.UV = surface_.Data.V = nullptr;
}

int32_t IntelH264Encoder::Encode(const webrtc::I420VideoFrame& frame,
                                 const webrtc::CodecSpecificInfo* info,
                                 const std::vector<webrtc::VideoFrameType>*) {
    if (!encoderOpen_ || !callback_) {
        HWENC_TRACE(kTraceFailure, "Encode without a configured encoder and callback\n");
        return kErrUninitialized;
    }
    const int width = frame.width(), height = frame.height();
    if (width <= 0 || height <= 0 || width > frameInfo_.Width || height > frameInfo_.Height) {
        HWENC_TRACE(kTraceFailure, "Encode: a %dx%d picture does not fit the %ux%u surface\n",
                    width, height, frameInfo_.Width, frameInfo_.Height);
        return kErrPicture;
    }
    using Plane = webrtc::I420VideoFrame::Plane;
    const int converted = libyuv::I420ToNV12(
        frame.buffer(Plane::kYPlane), frame.stride(Plane::kYPlane), frame.buffer(Plane::kUPlane),
        frame.stride(Plane::kUPlane), frame.buffer(Plane::kVPlane), frame.stride(Plane::kVPlane),
        surface_.Data.Y, frameInfo_.Width, surface_.Data.UV, frameInfo_.Width, width, height);
    if (converted != 0) {
        HWENC_TRACE(kTraceFailure, "Encode: the picture has a missing plane\n");
        return kErrPicture;
    }

    mfxBitstream bitstream{};
    bitstream.Data = outputBuffer_.get();
    bitstream.MaxLength = kEncodeBufferSize;
    mfxSyncPoint sync = nullptr;
    mfxStatus sts;
    if (keyFrameRequested_) {
        mfxEncodeCtrl control{};
        control.FrameType = kIdrFrameType;
        sts =
            MFXVideoENCODE_EncodeFrameAsync(session_.get(), &control, &surface_, &bitstream, &sync);
        keyFrameRequested_ = false;
    } else {
        sts =
            MFXVideoENCODE_EncodeFrameAsync(session_.get(), nullptr, &surface_, &bitstream, &sync);
    }
    if (sts == MFX_WRN_DEVICE_BUSY) {
        HWENC_TRACE(kTraceWarning, "MFXVideoENCODE_EncodeFrameAsync return MFX_WRN_DEVICE_BUSY\n");
        // Give the device a moment; this picture is dropped, not retried.
        for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kNoOutput;
    }
    if (sts != MFX_ERR_NONE) {
        HWENC_TRACE(kTraceWarning, "MFXVideoENCODE_EncodeFrameAsync return %d\n", sts);
        return kNoOutput;
    }

    sts = MFXVideoCORE_SyncOperation(session_.get(), sync, MFX_INFINITE);
    if (sts != MFX_ERR_NONE) {
        HWENC_TRACE(kTraceFailure, "MFXVideoCORE_SyncOperation return %d\n", sts);
        if (sts == MFX_ERR_DEVICE_FAILED || sts == MFX_ERR_DEVICE_LOST) {
            const int reset = fullReset();
            HWENC_TRACE(kTraceEvent, "Reset when sts:%d res_fullrst %d\n", sts, reset);
        }
        return kOk;
    }

    const uint32_t length = bitstream.DataLength;
    if (!splitNalUnits(length)) {
        HWENC_TRACE(kTraceFailure, "Encode: more than %zu NAL units in a %u-byte picture\n",
                    kMaxNalUnits, length);
        // The encoder has moved on past this picture; the receiver needs a fresh start.
        keyFrameRequested_ = true;
        return kNoOutput;
    }
    encodedImage_._length = length;
    encodedImage_._timeStamp = frame.timestamp();
    callback_->Encoded(encodedImage_, info, &fragmentation_);
    return kOk;
}

// Cuts the picture at its 3- and 4-byte start codes; each unit starts at its NAL
// header. Access unit delimiters and bytes before the first start code are in no
// unit. False when the picture has more units than the table can count.
bool IntelH264Encoder::splitNalUnits(uint32_t length) {
    const uint8_t* b = outputBuffer_.get();
    nalOffsets_.clear();
    nalLengths_.clear();
    bool open = false;
    uint32_t start = 0;
    auto closeUnit = [&](uint32_t end) {
        if (nalOffsets_.size() == kMaxNalUnits) return false;
        nalOffsets_.push_back(start);
        nalLengths_.push_back(end - start);
        return true;
    };
    for (uint32_t i = 0; i + 5 < length; ++i) {
        if (b[i] != 0 || b[i + 1] != 0) continue;
        uint32_t codeLength;
        if (b[i + 2] == 0 && b[i + 3] == 1) {
            codeLength = 4;
        } else if (b[i + 2] == 1) {
            codeLength = 3;
        } else {
            continue;
        }
        if (open && !closeUnit(i)) return false;
        i += codeLength;
        open = (b[i] & 0x1F) != kNalTypeAccessUnitDelimiter;
        start = i;
    }
    if (open && !closeUnit(length)) return false;

    const size_t count = nalOffsets_.size();
    nalTimeDiffs_.assign(count, 0);
    nalPayloadTypes_.assign(count, payloadType_);
    fragmentation_.count = static_cast<uint16_t>(count);
    fragmentation_.offsets = nalOffsets_.data();
    fragmentation_.lengths = nalLengths_.data();
    fragmentation_.timeDiffs = nalTimeDiffs_.data();
    fragmentation_.payloadTypes = nalPayloadTypes_.data();
    return true;
}

// Rebuilds session and encoder with the stored configuration. -1 when no session
// could be opened, kErrEncoderInit when the SDK refused the configuration; either
// way the encoder stays unconfigured until the next successful InitEncode.
int IntelH264Encoder::fullReset() {
    HWENC_TRACE(kTraceEvent, "IntelH264Encoder::FullReset");
    encoderOpen_ = false;
    MFXVideoENCODE_Close(session_.get());
    if (openSession() != 0) return -1;
    mfxVideoParam params = videoParams_;
    mfxStatus sts = MFXVideoENCODE_Init(session_.get(), &params);
    if (sts == MFX_ERR_NONE || sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        keyFrameRequested_ = true;
        encoderOpen_ = true;
        HWENC_TRACE(kTraceEvent, "IntelH264Encoder::FullReset ok");
        return 0;
    }
    if (sts == MFX_ERR_INVALID_VIDEO_PARAM) {
        HWENC_TRACE(kTraceFailure, "MFX_ERR_INVALID_VIDEO_PARAM\n");
    } else {
        HWENC_TRACE(kTraceFailure, "MFXVideoENCODE_Init return %d\n", sts);
    }
    return kErrEncoderInit;
}

int32_t IntelH264Encoder::SetChannelParameters(uint32_t, int64_t) { return kOk; }

int32_t IntelH264Encoder::SetRates(uint32_t, uint32_t) { return kOk; }

int32_t IntelH264Encoder::RequestKeyFrame() {
    keyFrameRequested_ = true;
    return kOk;
}

int32_t IntelH264Encoder::RequestIdrFrame() { return RequestKeyFrame(); }
