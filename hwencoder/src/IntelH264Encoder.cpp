/*
 * Turns I420 pictures into H.264 through one hardware media session, an NV12 input surface and an
 * output buffer that serve every picture. InitEncode derives frame info, surface and parameters
 * from the host's settings and keeps them, so that fullReset can rebuild a lost device without the
 * host. Encode converts the picture into the surface, submits it, waits for the result, cuts the
 * output into NAL units and calls the callback before it returns. m_encoderOpen gates Encode;
 * m_keyFrameRequested carries a request for an IDR picture to the next submission.
 */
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

// MFX_IMPL_BASETYPE masks off the flags for the acceleration interface, so a value that combines
// an adapter with such a flag still matches. The value 0, which openSession uses when the query
// fails, counts as not hardware.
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

// Rounds up to the next multiple of 32: 1080 + 31 = 1111, and clearing the low five bits gives
// 1088, while 1920 stays 1920.
mfxU16 alignTo32(mfxU16 side) { return static_cast<mfxU16>((side + 31) & ~31); }

}  // namespace

IntelH264Encoder::IntelH264Encoder() {
    m_encodedImage._frameType = webrtc::kDeltaFrame;
    // A throw here means no object exists; the factory catches it and returns null to the host.
    if (openSession() != 0) {
        HWENC_TRACE(kTraceFailure, "Failed to init mfxSession.");
        throw std::runtime_error("Failed to init mfxSession.");
    }
    m_outputBuffer = std::make_unique<uint8_t[]>(kEncodeBufferSize);
    // The output buffer lives as long as the encoder and is not replaced by Release or InitEncode,
    // so this pointer is set only once.
    m_encodedImage._buffer = m_outputBuffer.get();
    // Enough for parameter sets and many slices without growing while encoding.
    m_nalOffsets.reserve(64);
    m_nalLengths.reserve(64);
    m_nalTimeDiffs.reserve(64);
    m_nalPayloadTypes.reserve(64);
}

// Leaves either an open hardware session or a closed one. Closing first lets fullReset call it
// while the failed session is still open.
int IntelH264Encoder::openSession() {
    m_session.close();
    mfxVersion requested{};
    requested.Major = 1;
    requested.Minor = 0;
    mfxStatus sts = m_session.openHardware(requested);
    // SDK errors are negative and warnings positive, so a session opened with a warning is kept.
    if (sts < MFX_ERR_NONE) {
        HWENC_TRACE(kTraceFailure, "Failed to init mfxSession. ret:%d version %u.%u\r\n", sts,
                    requested.Major, requested.Minor);
        return -1;
    }
    const mfxSession handle = m_session.get();

    mfxVersion version{};
    sts = MFXQueryVersion(handle, &version);
    HWENC_TRACE(kTraceEvent, "MFXQueryVersion. ret:%d version %u.%u\r\n", sts, version.Major,
                version.Minor);
    mfxIMPL impl = 0;
    // A failed query becomes 0, which is reported as unknown and then rejected by isHardware.
    if (MFXQueryIMPL(handle, &impl) < MFX_ERR_NONE) impl = 0;
    HWENC_TRACE(kTraceEvent, "IntelH264Encoder desc:%s version %u.%u\r\n", implementationName(impl),
                version.Major, version.Minor);
    if (!isHardware(impl)) {
        // A software implementation cannot keep up with screen mirroring.
        m_session.close();
        return -1;
    }
    return 0;
}

int32_t IntelH264Encoder::InitEncode(const webrtc::VideoCodec* settings, int32_t, uint32_t) {
    // An existing surface marks an earlier configuration. It is released before the new settings
    // are checked, so a call with bad settings also leaves the encoder unconfigured.
    if (m_surfaceBuffer) Release();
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
    // The constructor opened the session; it is missing here only after a reset that could not
    // reopen it.
    if (!m_session && openSession() != 0) return kErrNoSession;

    configure(*settings);
    // Zeroed, so that the padding beyond the picture is the same on every run.
    m_surfaceBuffer.reset(new (std::nothrow) uint8_t[m_surfaceBufferSize]());
    if (!m_surfaceBuffer) {
        HWENC_TRACE(kTraceFailure, "InitEncode: no memory for a %zu-byte surface\n",
                    m_surfaceBufferSize);
        return kErrNoMemory;
    }
    mfxFrameData& data = m_surface.Data;
    data.Y = m_surfaceBuffer.get();
    // NV12 keeps the chroma directly after the luma rows, with U and V bytes alternating, hence V
    // one byte after UV. For 1920x1080 the surface is 1920x1088 and UV begins at byte 2088960.
    data.UV = data.Y + size_t{m_frameInfo.Width} * m_frameInfo.Height;
    data.V = data.UV + 1;

    mfxVideoParam params = m_videoParams;
    mfxStatus sts = MFXVideoENCODE_Init(m_session.get(), &params);
    // The warning means the SDK adjusted parameters that did not fit together, but the encoder is
    // usable.
    if (sts == MFX_ERR_NONE || sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        m_payloadType = settings->plType;
        m_encoderOpen = true;
        return kOk;
    }
    if (sts == MFX_ERR_INVALID_VIDEO_PARAM) {
        HWENC_TRACE(kTraceFailure, "MFX_ERR_INVALID_VIDEO_PARAM");
    } else {
        HWENC_TRACE(kTraceFailure, "MFXVideoENCODE_Init return %d", sts);
    }
    // Without a surface the next InitEncode skips Release, and surfaceBufferSize reports 0.
    dropSurface();
    return kErrEncoderInit;
}

// Frame info, surface (without its planes) and encoder parameters for a
// low-latency VBR stream without B pictures; every field not set here is 0.
void IntelH264Encoder::configure(const webrtc::VideoCodec& settings) {
    m_frameInfo = mfxFrameInfo{};
    m_frameInfo.FourCC = MFX_FOURCC_NV12;
    m_frameInfo.BitDepthLuma = 8;
    m_frameInfo.BitDepthChroma = 8;
    // The aligned size describes the storage, the crop size the picture inside it: 1920x1080 is
    // stored as 1920x1088 with 8 rows of padding.
    m_frameInfo.Width = alignTo32(settings.width);
    m_frameInfo.Height = alignTo32(settings.height);
    m_frameInfo.CropW = settings.width;
    m_frameInfo.CropH = settings.height;
    m_frameInfo.FrameRateExtN = settings.maxFramerate;
    m_frameInfo.FrameRateExtD = 1;
    m_frameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    m_frameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;

    // Sides are multiples of 32 and at most 0xFFE0: the size needs more than 32 bits.
    static_assert(sizeof(size_t) >= 8, "surface sizes need a 64-bit size_t");
    const size_t width = m_frameInfo.Width, height = m_frameInfo.Height;
    // One luma byte per pixel plus two chroma bytes per 2x2 block: 1920x1088 gives 2088960 + 960 *
    // 544 * 2 = 3133440 bytes.
    m_surfaceBufferSize = width * height + (width / 2) * (height / 2) * 2;

    m_surface = mfxFrameSurface1{};
    m_surface.Info = m_frameInfo;
    m_surface.Data.Pitch = m_frameInfo.Width;
    // The SDK gets no timing; Encode copies the time stamp from the input picture to the result
    // itself.
    m_surface.Data.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
    m_surface.Data.FrameOrder = static_cast<mfxU32>(MFX_FRAMEORDER_UNKNOWN);

    m_videoParams = mfxVideoParam{};
    // One operation in flight is enough, because Encode waits for each picture before it takes the
    // next.
    m_videoParams.AsyncDepth = 1;
    m_videoParams.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    mfxInfoMFX& mfx = m_videoParams.mfx;
    mfx.LowPower = MFX_CODINGOPTION_OFF;
    mfx.FrameInfo = m_frameInfo;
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
    m_callback = callback;
    return kOk;
}

// Can be called repeatedly. The encoder is closed before its surface is freed; session, callback
// and a pending key frame request survive for the next InitEncode.
int32_t IntelH264Encoder::Release() {
    if (m_session) MFXVideoENCODE_Close(m_session.get());
    m_encoderOpen = false;
    dropSurface();
    return kOk;
}

void IntelH264Encoder::dropSurface() {
    m_surfaceBuffer.reset();
    m_surface.Data.Y = m_surface.Data.UV = m_surface.Data.V = nullptr;
}

int32_t IntelH264Encoder::Encode(const webrtc::I420VideoFrame& frame,
                                 const webrtc::CodecSpecificInfo* info,
                                 const std::vector<webrtc::VideoFrameType>*) {
    if (!m_encoderOpen || !m_callback) {
        HWENC_TRACE(kTraceFailure, "Encode without a configured encoder and callback\n");
        return kErrUninitialized;
    }
    const int width = frame.width(), height = frame.height();
    // The limit is the aligned surface, which keeps the conversion within its storage: configured
    // for 1920x1080, a picture of 1920x1088 still passes.
    if (width <= 0 || height <= 0 || width > m_frameInfo.Width || height > m_frameInfo.Height) {
        HWENC_TRACE(kTraceFailure, "Encode: a %dx%d picture does not fit the %ux%u surface\n",
                    width, height, m_frameInfo.Width, m_frameInfo.Height);
        return kErrPicture;
    }
    using Plane = webrtc::I420VideoFrame::Plane;
    // Both destination planes use the aligned width as their stride, matching the Pitch set in
    // configure; an NV12 chroma row is as many bytes long as a luma row.
    const int converted = libyuv::I420ToNV12(
        frame.buffer(Plane::kYPlane), frame.stride(Plane::kYPlane), frame.buffer(Plane::kUPlane),
        frame.stride(Plane::kUPlane), frame.buffer(Plane::kVPlane), frame.stride(Plane::kVPlane),
        m_surface.Data.Y, m_frameInfo.Width, m_surface.Data.UV, m_frameInfo.Width, width, height);
    if (converted != 0) {
        HWENC_TRACE(kTraceFailure, "Encode: the picture has a missing plane\n");
        return kErrPicture;
    }

    // A new record for each picture starts with offset and length 0, so the output begins at the
    // start of m_outputBuffer, where splitNalUnits and the callback expect it.
    mfxBitstream bitstream{};
    bitstream.Data = m_outputBuffer.get();
    bitstream.MaxLength = kEncodeBufferSize;
    mfxSyncPoint sync = nullptr;
    mfxStatus sts;
    if (m_keyFrameRequested) {
        mfxEncodeCtrl control{};
        control.FrameType = kIdrFrameType;
        sts =
            MFXVideoENCODE_EncodeFrameAsync(m_session.get(), &control, &m_surface, &bitstream, &sync);
        m_keyFrameRequested = false;
    } else {
        sts =
            MFXVideoENCODE_EncodeFrameAsync(m_session.get(), nullptr, &m_surface, &bitstream, &sync);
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

    // Blocks until the hardware is done. Surface and output buffer are reused by the next picture,
    // so neither may be touched earlier.
    sts = MFXVideoCORE_SyncOperation(m_session.get(), sync, MFX_INFINITE);
    if (sts != MFX_ERR_NONE) {
        HWENC_TRACE(kTraceFailure, "MFXVideoCORE_SyncOperation return %d\n", sts);
        // Other errors leave the session as it is. When the rebuild fails, m_encoderOpen stays
        // false and the next Encode returns kErrUninitialized.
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
        m_keyFrameRequested = true;
        return kNoOutput;
    }
    m_encodedImage._length = length;
    m_encodedImage._timeStamp = frame.timestamp();
    m_callback->Encoded(m_encodedImage, info, &m_fragmentation);
    return kOk;
}

// Cuts the picture at its 3- and 4-byte start codes; each unit starts at its NAL
// header. Access unit delimiters and bytes before the first start code are in no
// unit. False when the picture has more units than the table can count.
bool IntelH264Encoder::splitNalUnits(uint32_t length) {
    const uint8_t* b = m_outputBuffer.get();
    m_nalOffsets.clear();
    m_nalLengths.clear();
    bool open = false;
    uint32_t start = 0;
    auto closeUnit = [&](uint32_t end) {
        // Checked before adding, so 65535 units still fit and the count never exceeds its 16 bits.
        if (m_nalOffsets.size() == kMaxNalUnits) return false;
        m_nalOffsets.push_back(start);
        m_nalLengths.push_back(end - start);
        return true;
    };
    // The furthest read is b[i + 4], which this bound keeps inside the picture; subtracting from
    // length instead would wrap for very short pictures.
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
        // The low five bits of the header are the unit type. In 00 00 00 01 09 F0 00 00 00 01 65
        // 88 84 21, the 09 at offset 4 opens nothing and the 65 at offset 10 (type 5) opens a
        // unit, closed at 14 with length 4.
        open = (b[i] & 0x1F) != kNalTypeAccessUnitDelimiter;
        start = i;
    }
    if (open && !closeUnit(length)) return false;

    const size_t count = m_nalOffsets.size();
    m_nalTimeDiffs.assign(count, 0);
    m_nalPayloadTypes.assign(count, m_payloadType);
    m_fragmentation.count = static_cast<uint16_t>(count);
    // Taken only after the tables are filled, since growing a vector moves its storage. Without
    // any start code the count is 0 and the result still true.
    m_fragmentation.offsets = m_nalOffsets.data();
    m_fragmentation.lengths = m_nalLengths.data();
    m_fragmentation.timeDiffs = m_nalTimeDiffs.data();
    m_fragmentation.payloadTypes = m_nalPayloadTypes.data();
    return true;
}

// Rebuilds session and encoder with the stored configuration. -1 when no session
// could be opened, kErrEncoderInit when the SDK refused the configuration; either
// way the encoder stays unconfigured until the next successful InitEncode.
int IntelH264Encoder::fullReset() {
    HWENC_TRACE(kTraceEvent, "IntelH264Encoder::FullReset");
    // Cleared first, so that every failing return below leaves Encode refusing pictures. The
    // surface is kept and used again by the new encoder.
    m_encoderOpen = false;
    MFXVideoENCODE_Close(m_session.get());
    if (openSession() != 0) return -1;
    mfxVideoParam params = m_videoParams;
    mfxStatus sts = MFXVideoENCODE_Init(m_session.get(), &params);
    if (sts == MFX_ERR_NONE || sts == MFX_WRN_INCOMPATIBLE_VIDEO_PARAM) {
        // The new encoder has none of the old reference pictures, so the stream must restart with
        // an IDR picture.
        m_keyFrameRequested = true;
        m_encoderOpen = true;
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
    // Several requests before the next submission merge into one IDR picture.
    m_keyFrameRequested = true;
    return kOk;
}

int32_t IntelH264Encoder::RequestIdrFrame() { return RequestKeyFrame(); }
