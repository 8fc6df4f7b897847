// The encoder against a scripted media SDK (tests/fakes/FakeMfx): what it asks
// the SDK for, how it reacts to each answer, and what it hands to the host.
#include "IntelH264Encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libyuv.h>

#include <chrono>
#include <memory>

#include "EncoderTestSupport.h"
#include "FakeMfx.h"
#include "HwEncoder.h"

using enctest::codec;
using enctest::findTrace;
using enctest::TestFrame;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::string>;
using Units = std::vector<std::pair<uint32_t, uint32_t>>;

namespace {

// Stands for the host's side information, which the encoder must pass on as is.
const auto* const kInfo = reinterpret_cast<const webrtc::CodecSpecificInfo*>(&enctest::traces);

// Takes the left list by value and appends to that copy, so neither operand changes and expected
// call sequences can be chained, as in closeCalls() + kSessionOpen + Calls{...}. It has to stand
// above kSessionOpen, which already uses it.
Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A session opened (as this SDK generation opens one) and asked what it is.
const Calls kSessionOpen = fakemfx::openCalls() + Calls{"MFXQueryVersion", "MFXQueryIMPL"};

// Drives one encoder against the fake SDK. A test scripts the SDK's answers, runs the encoder,
// then reads the recorded calls, the trace lines and the pictures collected in m_callback. The
// script, the record and the traces live outside the fixture, so SetUp clears them for each test,
// and TearDown checks that the encoder gave everything back.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakemfx::reset();
        enctest::traces().clear();
        // Must come before the factory runs, because opening the session already writes trace
        // lines that tests look for.
        SetTraceFun(&enctest::recordTrace);
    }
    void TearDown() override {
        // The encoder goes first: its destructor closes the session, and the counts below mean
        // something only after that. It also ends the encoder while m_callback, which it points
        // to, is still alive.
        m_encoder.reset();
        EXPECT_EQ(fakemfx::record().openSessions, 0) << "a session was left open";
        EXPECT_EQ(fakemfx::record().loadedLoaders, 0) << "a loader was left loaded";
        EXPECT_THAT(fakemfx::record().misuse, IsEmpty());
    }

    // The factory returns the host's interface; the cast gives tests access to members such as
    // surfaceBufferSize(). A failed ASSERT leaves just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void create() {
        m_encoder.reset(static_cast<IntelH264Encoder*>(createIntelH264Encoder()));
        ASSERT_NE(m_encoder, nullptr);
        m_encoder->RegisterEncodeCompleteCallback(&m_callback);
    }
    // Same wrapping rule as create(). Anything scripted for the opening of the session or the
    // encoder's initialization must be set before this call; answers scripted after it apply to
    // later SDK calls.
    void createAndInit(const webrtc::VideoCodec& settings = codec(640, 480)) {
        ASSERT_NO_FATAL_FAILURE(create());
        ASSERT_EQ(m_encoder->InitEncode(&settings, 1, 1200), 0);
    }
    // The tests below tell three kinds of result apart: a kErr value when the picture is refused
    // before any SDK call, 1 when it reached the SDK but was dropped, and 0 otherwise. A 0 does
    // not prove delivery, since a failed sync also gives 0, so check m_callback.outputs too.
    int32_t encode(const TestFrame& frame,
                   const std::vector<webrtc::VideoFrameType>* types = nullptr) {
        return m_encoder->Encode(frame, kInfo, types);
    }
    // SDK calls from here on: since(mark()).
    size_t mark() const { return fakemfx::record().calls.size(); }
    // Returns a copy, so calls made later do not alter a result already taken. The mark must come
    // from the same record: after a fakemfx::reset() it could lie beyond the end of the list.
    Calls since(size_t mark) const {
        const Calls& calls = fakemfx::record().calls;
        return Calls(calls.begin() + mark, calls.end());
    }

    // Declared before m_callback, so plain member destruction would end the callback first; the
    // reset in TearDown is what keeps the order right.
    std::unique_ptr<IntelH264Encoder> m_encoder;
    enctest::RecordingCallback m_callback;
    TestFrame m_frame{640, 480, 9000};
};

// --- Session -------------------------------------------------------------------

TEST_F(EncoderTest, OpensAHardwareSessionForApiOneZero) {
    ASSERT_NO_FATAL_FAILURE(create());
    const auto& rec = fakemfx::record();
    // Creating the encoder opens and queries the session but does not initialize the SDK encoder;
    // that waits for InitEncode.
    EXPECT_EQ(rec.calls, kSessionOpen);
#if MFX_VERSION_MAJOR >= 2
    // Any hardware implementation: each offers the 1.0 API.
    using Filters = std::vector<std::pair<std::string, mfxU32>>;
    // The whole list is compared, so an added filter, for example on the API version, would fail
    // here.
    EXPECT_EQ(rec.filters, (Filters{{"mfxImplDescription.Impl", MFX_IMPL_TYPE_HARDWARE}}));
#else
    // One attempt, with no second try on another implementation.
    ASSERT_EQ(rec.initImpls.size(), 1u);
    EXPECT_EQ(rec.initImpls[0], MFX_IMPL_HARDWARE_ANY);
    EXPECT_EQ(rec.initVersions[0].Major, 1);
    EXPECT_EQ(rec.initVersions[0].Minor, 0);
#endif
    // Traces are looked up by level and format string; the finished text is checked separately.
    const auto* version = findTrace(4, "%s(%d): MFXQueryVersion. ret:%d version %u.%u\r\n");
    ASSERT_NE(version, nullptr);
    // 1.35 is what the fake session reports about itself, not the 1.0 that was asked for.
    EXPECT_THAT(version->text, ::testing::HasSubstr("ret:0 version 1.35"));
    EXPECT_THAT(version->text, ::testing::StartsWith("hwencoder/src/IntelH264Encoder.cpp("));
}

// One implementation value reported by the session, whether the factory must accept it, and the
// name expected in the trace line.
struct ImplCase {
    mfxIMPL impl;
    bool accepted;
    const char* desc;
};

class SessionImplTest : public EncoderTest, public ::testing::WithParamInterface<ImplCase> {};

TEST_P(SessionImplTest, AcceptsOnlyHardwareImplementations) {
    fakemfx::script().impl = GetParam().impl;
    // Does not use create(), which asserts a non-null encoder: here null is the expected answer
    // for the refused cases.
    m_encoder.reset(static_cast<IntelH264Encoder*>(createIntelH264Encoder()));
    EXPECT_EQ(m_encoder != nullptr, GetParam().accepted);
    // The description is written before the decision, so it must be there for refused sessions
    // too.
    const auto* desc = findTrace(4, "%s(%d): IntelH264Encoder desc:%s version %u.%u\r\n");
    ASSERT_NE(desc, nullptr);
    EXPECT_THAT(desc->text,
                ::testing::EndsWith(std::string("desc:") + GetParam().desc + " version 1.35\r\n"));
    // Both sides are booleans: the error line must appear for a refused session and must be absent
    // for an accepted one.
    EXPECT_EQ(findTrace(2, "%s(%d): Failed to init mfxSession.") != nullptr, !GetParam().accepted);
    // A refused session is closed again (TearDown checks none is left open).
}

// The session has to name a concrete hardware implementation. Request values such as AUTO_ANY or
// HARDWARE_ANY do not say what was opened and count as unknown. The VIA_VAAPI flag is ignored in
// the comparison, so HARDWARE with it is described just like HARDWARE alone.
INSTANTIATE_TEST_SUITE_P(Implementations, SessionImplTest,
                         ::testing::Values(ImplCase{MFX_IMPL_SOFTWARE, false, "software"},
                                           ImplCase{MFX_IMPL_HARDWARE, true, "MFX_IMPL_HARDWARE"},
                                           ImplCase{MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI, true,
                                                    "MFX_IMPL_HARDWARE"},
                                           ImplCase{MFX_IMPL_HARDWARE2, true, "MFX_IMPL_HARDWARE2"},
                                           ImplCase{MFX_IMPL_HARDWARE3, true, "MFX_IMPL_HARDWARE3"},
                                           ImplCase{MFX_IMPL_HARDWARE4, true, "MFX_IMPL_HARDWARE4"},
                                           ImplCase{MFX_IMPL_AUTO_ANY, false, "unknown"},
                                           ImplCase{MFX_IMPL_HARDWARE_ANY, false, "unknown"},
                                           ImplCase{MFX_IMPL_RUNTIME, false, "unknown"}));

TEST_F(EncoderTest, FactoryReturnsNullWhenTheSessionCannotOpen) {
    // A scripted list is used up one answer per call, after which the fake goes back to success;
    // one entry therefore fails one opening.
    fakemfx::script().init = {MFX_ERR_UNSUPPORTED};
    EXPECT_EQ(createIntelH264Encoder(), nullptr);
    EXPECT_EQ(fakemfx::record().calls, fakemfx::failedOpenCalls());
    const auto* init = findTrace(2, "%s(%d): Failed to init mfxSession. ret:%d version %u.%u\r\n");
    ASSERT_NE(init, nullptr);
    // -3 is MFX_ERR_UNSUPPORTED. The version in this line is the requested 1.0, as no session
    // exists that could report its own.
    EXPECT_THAT(init->text, ::testing::EndsWith("ret:-3 version 1.0\r\n"));
    EXPECT_NE(findTrace(2, "%s(%d): Failed to init mfxSession."), nullptr);
}

// --- InitEncode ----------------------------------------------------------------

TEST_F(EncoderTest, ConfiguresALowLatencyVbrEncoderOnAnAlignedSurface) {
    // The arguments are width, height, kbps, frame rate and payload type. Both sides of the
    // surface are rounded up to a multiple of 32: 1366 becomes 43 * 32 = 1376, while 768 = 24 * 32
    // stays.
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(1366, 768, 2500, 25, 107)));
    ASSERT_EQ(fakemfx::record().encodeInits.size(), 1u);
    const mfxVideoParam& par = fakemfx::record().encodeInits[0];
    const mfxFrameInfo& fi = par.mfx.FrameInfo;
    EXPECT_EQ(fi.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(fi.Width, 1376);
    EXPECT_EQ(fi.Height, 768);
    EXPECT_EQ(fi.CropX, 0);
    EXPECT_EQ(fi.CropY, 0);
    // The crop rectangle keeps the true picture size, so the 10 padding columns (1376 - 1366) are
    // not part of the visible picture.
    EXPECT_EQ(fi.CropW, 1366);
    EXPECT_EQ(fi.CropH, 768);
    EXPECT_EQ(fi.BitDepthLuma, 8);
    EXPECT_EQ(fi.BitDepthChroma, 8);
    EXPECT_EQ(fi.Shift, 0);
    EXPECT_EQ(fi.FrameRateExtN, 25u);
    EXPECT_EQ(fi.FrameRateExtD, 1u);
    EXPECT_EQ(fi.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
    EXPECT_EQ(fi.ChromaFormat, MFX_CHROMAFORMAT_YUV420);
    // One picture in flight at a time, which fits an Encode that submits a picture and waits for
    // it in the same call.
    EXPECT_EQ(par.AsyncDepth, 1);
    EXPECT_EQ(par.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
    EXPECT_EQ(par.NumExtParam, 0);
    EXPECT_EQ(par.mfx.LowPower, MFX_CODINGOPTION_OFF);
    EXPECT_EQ(par.mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
    EXPECT_EQ(par.mfx.TargetUsage, 7);
    // The largest value of this 16-bit field. At 25 pictures a second it spans about 43 minutes,
    // so in practice key frames come from requests and resets rather than from the interval.
    EXPECT_EQ(par.mfx.GopPicSize, 65535);
    // A distance of 1 means no B pictures, so pictures come out in the order they went in and none
    // is held back for reordering.
    EXPECT_EQ(par.mfx.GopRefDist, 1);
    EXPECT_EQ(par.mfx.IdrInterval, 0);
    EXPECT_EQ(par.mfx.RateControlMethod, MFX_RATECONTROL_VBR);
    EXPECT_EQ(par.mfx.TargetKbps, 2500);
    EXPECT_EQ(par.mfx.MaxKbps, 0);
    EXPECT_EQ(par.mfx.NumRefFrame, 1);
    // NV12 needs a full luma plane plus half as much again for chroma: 1376 * 768 * 3 / 2 =
    // 1585152 bytes.
    EXPECT_EQ(m_encoder->surfaceBufferSize(), 1376u * 768 * 3 / 2);

    // The surface the encoder hands over with each picture.
    TestFrame frame(1366, 768);
    ASSERT_EQ(encode(frame), 0);
    const fakemfx::EncodeCall& call = fakemfx::record().encodes.at(0);
    EXPECT_EQ(call.info.Width, 1376);
    EXPECT_EQ(call.info.CropW, 1366);
    // The pitch equals the aligned width, so rows follow one another with no further gap.
    EXPECT_EQ(call.pitch, 1376);
    // Chroma starts after all aligned luma rows, here at byte 1056768. V lies one byte after U
    // because NV12 interleaves them.
    EXPECT_EQ(call.uvOffset, 1376 * 768);
    EXPECT_EQ(call.vOffset, 1);
    // All bits set is the SDK's "unknown" value, both here and for the frame order below. The
    // host's time stamp does not travel through the SDK; the encoder puts it on the output itself.
    EXPECT_EQ(call.timeStamp, ~mfxU64{0});
    EXPECT_EQ(call.frameOrder, 0xFFFFFFFFu);
    // The whole output buffer is offered, with offset and length at zero, so nothing from an
    // earlier picture is left in front of the new one.
    EXPECT_EQ(call.maxLength, IntelH264Encoder::kEncodeBufferSize);
    EXPECT_EQ(call.dataOffset, 0u);
    EXPECT_EQ(call.dataLength, 0u);
}

TEST_F(EncoderTest, RateBeyondSixteenBitsIsClampedNotTruncated) {
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(640, 480, 70000)));
    // The SDK field has 16 bits. Plain truncation of 70000 would give 70000 - 65536 = 4464 kbps, a
    // far lower rate than asked for.
    EXPECT_EQ(fakemfx::record().encodeInits.at(0).mfx.TargetKbps, 65535);
}

// A configured size and the value InitEncode must return for it; 0 marks the accepted case.
struct SettingsCase {
    const char* name;
    uint16_t width, height;
    int32_t result;
};
// googletest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct. It must stay in the same namespace as the type.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsTest : public EncoderTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsTest, RefusesSizesTheSurfaceCannotHold) {
    ASSERT_NO_FATAL_FAILURE(create());
    const webrtc::VideoCodec settings = codec(GetParam().width, GetParam().height);
    EXPECT_EQ(m_encoder->InitEncode(&settings, 1, 1200), GetParam().result);
    const bool accepted = GetParam().result == 0;
    // The size check comes before the SDK is involved, so a refused size leaves no initialization
    // in the record.
    EXPECT_EQ(fakemfx::record().encodeInits.size(), accepted ? 1u : 0u);
    if (accepted) {
        // Fits the single accepted case in the list; another accepted width would need its own
        // expected value.
        EXPECT_EQ(fakemfx::record().encodeInits[0].mfx.FrameInfo.Width, 65504);
    } else {
        EXPECT_EQ(m_encoder->surfaceBufferSize(), 0u);
        const size_t before = mark();
        // A small, valid picture, so the refusal can come just from the missing configuration.
        EXPECT_EQ(encode(TestFrame(16, 16)), IntelH264Encoder::kErrUninitialized);
        EXPECT_THAT(since(before), IsEmpty());
    }
}

// The limit follows from rounding to 32 within 16-bit SDK fields. 65504 = 2047 * 32 is the largest
// size that fits; 65505 and 65535 would both round up to 65536, one more than the field can hold.
// Zero sizes are refused as well.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SettingsTest,
    ::testing::Values(SettingsCase{"ZeroWidth", 0, 720, IntelH264Encoder::kErrSettings},
                      SettingsCase{"ZeroHeight", 1280, 0, IntelH264Encoder::kErrSettings},
                      SettingsCase{"WidthOverflows", 65505, 64, IntelH264Encoder::kErrSettings},
                      SettingsCase{"HeightOverflows", 64, 65535, IntelH264Encoder::kErrSettings},
                      SettingsCase{"LargestWidth", 65504, 32, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderTest, NullSettingsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(create());
    EXPECT_EQ(m_encoder->InitEncode(nullptr, 1, 1200), IntelH264Encoder::kErrSettings);
    // since(0) is the entire record: apart from opening the session, the SDK was not called.
    EXPECT_EQ(since(0), kSessionOpen);
}

// An answer of the SDK to the encoder's initialization and what InitEncode must make of it.
struct InitStatusCase {
    const char* name;
    mfxStatus status;
    int32_t result;
    const char* trace;  // the level-2 line, or null
};
void PrintTo(const InitStatusCase& c, std::ostream* os) { *os << c.name; }

class InitStatusTest : public EncoderTest, public ::testing::WithParamInterface<InitStatusCase> {};

TEST_P(InitStatusTest, ReportsARefusedConfigurationToTheHost) {
    ASSERT_NO_FATAL_FAILURE(create());
    // Affects the next MFXVideoENCODE_Init, which is the one made by InitEncode below.
    fakemfx::script().encodeInit = {GetParam().status};
    const webrtc::VideoCodec settings = codec(640, 480);
    EXPECT_EQ(m_encoder->InitEncode(&settings, 1, 1200), GetParam().result);
    // A null trace means that the case makes no check; it does not claim that nothing was logged.
    if (GetParam().trace) {
        EXPECT_NE(findTrace(2, GetParam().trace), nullptr);
    }

    // A refused configuration leaves nothing for Encode to use.
    const size_t before = mark();
    // The follow-up Encode shows what state InitEncode left behind: a working encoder after
    // success, or an unconfigured one that refuses before calling the SDK.
    const int32_t encoded = encode(m_frame);
    if (GetParam().result == 0) {
        EXPECT_EQ(encoded, 0);
        EXPECT_EQ(m_callback.outputs.size(), 1u);
    } else {
        EXPECT_EQ(encoded, IntelH264Encoder::kErrUninitialized);
        EXPECT_THAT(since(before), IsEmpty());
        // The surface allocated for the attempt must be gone again, not just marked unusable.
        EXPECT_EQ(m_encoder->surfaceBufferSize(), 0u);
    }
}

// SDK errors are negative and warnings positive. The warning here means the SDK adjusted the
// parameters, and the encoder goes on with them. The same status from EncodeFrameAsync drops the
// picture instead (see EncodeErrorTest).
INSTANTIATE_TEST_SUITE_P(
    Statuses, InitStatusTest,
    ::testing::Values(InitStatusCase{"Ok", MFX_ERR_NONE, 0, nullptr},
                      InitStatusCase{"AdjustedBySdk", MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 0, nullptr},
                      InitStatusCase{"InvalidParam", MFX_ERR_INVALID_VIDEO_PARAM,
                                     IntelH264Encoder::kErrEncoderInit,
                                     "%s(%d): MFX_ERR_INVALID_VIDEO_PARAM"},
                      InitStatusCase{"Unsupported", MFX_ERR_UNSUPPORTED,
                                     IntelH264Encoder::kErrEncoderInit,
                                     "%s(%d): MFXVideoENCODE_Init return %d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EncoderTest, InitEncodeAgainReleasesTheFirstConfiguration) {
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(640, 480)));
    const size_t before = mark();
    const webrtc::VideoCodec bigger = codec(1280, 720);
    ASSERT_EQ(m_encoder->InitEncode(&bigger, 1, 1200), 0);
    // The old SDK encoder is closed before the new one is initialized, and the session is kept: no
    // opening calls appear in between.
    EXPECT_EQ(since(before), (Calls{"MFXVideoENCODE_Close", "MFXVideoENCODE_Init"}));
    // The height 720 is not a multiple of 32 and becomes 23 * 32 = 736, while 1280 stays, giving
    // 1413120 bytes.
    EXPECT_EQ(m_encoder->surfaceBufferSize(), 1280u * 736 * 3 / 2);
    // This picture would not fit the first 640 x 480 surface, so success also shows that the new
    // one is in use.
    ASSERT_EQ(encode(TestFrame(1280, 720)), 0);
}

TEST_F(EncoderTest, ReleaseClosesTheEncoderUntilTheNextInitEncode) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    size_t before = mark();
    EXPECT_EQ(m_encoder->Release(), 0);
    // Just the SDK encoder is closed. The session stays open, ready for the next InitEncode, and
    // is closed with the encoder object.
    EXPECT_EQ(since(before), Calls{"MFXVideoENCODE_Close"});
    EXPECT_EQ(m_encoder->surfaceBufferSize(), 0u);

    before = mark();
    // Release is not final: Encode is refused without touching the SDK until InitEncode has run
    // again.
    EXPECT_EQ(encode(m_frame), IntelH264Encoder::kErrUninitialized);
    EXPECT_THAT(since(before), IsEmpty());

    const webrtc::VideoCodec settings = codec(640, 480);
    ASSERT_EQ(m_encoder->InitEncode(&settings, 1, 1200), 0);
    EXPECT_EQ(encode(m_frame), 0);
}

// --- Encode --------------------------------------------------------------------

TEST_F(EncoderTest, EncodeNeedsAConfiguredEncoderAndACallback) {
    ASSERT_NO_FATAL_FAILURE(create());
    size_t before = mark();
    // create() has registered a callback, so the missing configuration alone causes this refusal.
    EXPECT_EQ(encode(m_frame), IntelH264Encoder::kErrUninitialized);
    EXPECT_THAT(since(before), IsEmpty());

    const webrtc::VideoCodec settings = codec(640, 480);
    ASSERT_EQ(m_encoder->InitEncode(&settings, 1, 1200), 0);
    // Null takes the callback away. The configuration is still valid, so this checks the other
    // half of the condition: without a receiver the picture is not even submitted.
    m_encoder->RegisterEncodeCompleteCallback(nullptr);
    before = mark();
    EXPECT_EQ(encode(m_frame), IntelH264Encoder::kErrUninitialized);
    EXPECT_THAT(since(before), IsEmpty());
}

TEST_F(EncoderTest, DeliversThePictureWithItsTimeStampAndTheHostsInfo) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    // A four-byte start code followed by a 5-byte unit, 9 bytes in all.
    fakemfx::script().bitstream = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x10};
    const size_t before = mark();
    ASSERT_EQ(encode(TestFrame(640, 480, 123456789)), 0);
    // Submitting and waiting both happen inside Encode, so the callback has already run when
    // Encode returns.
    EXPECT_EQ(since(before),
              (Calls{"MFXVideoENCODE_EncodeFrameAsync", "MFXVideoCORE_SyncOperation"}));
    ASSERT_EQ(m_callback.outputs.size(), 1u);
    const enctest::Output& out = m_callback.outputs[0];
    EXPECT_EQ(out.bytes, fakemfx::script().bitstream);
    EXPECT_EQ(out.image._timeStamp, 123456789u);
    // The type is not derived from the bitstream: it stays kDeltaFrame although the scripted unit
    // is an IDR slice (0x65 & 0x1F = 5). The size and capture time fields below likewise keep
    // their plain values.
    EXPECT_EQ(out.image._frameType, webrtc::kDeltaFrame);
    EXPECT_EQ(out.image._encodedWidth, 0u);
    EXPECT_EQ(out.image._encodedHeight, 0u);
    EXPECT_EQ(out.image._captureTimeMs, 0);
    EXPECT_EQ(out.image._size, 0u);
    EXPECT_FALSE(out.image._completeFrame);
    EXPECT_EQ(out.info, kInfo);
    // Offset and length of the unit without its start code: it begins at byte 4 and runs for 5
    // bytes to the end at 9.
    EXPECT_EQ(out.units, (Units{{4, 5}}));

    // The same output buffer serves every picture.
    const uint8_t* buffer = out.image._buffer;
    // This call may grow the outputs vector and leave the reference `out` dangling, which is why
    // the buffer pointer was copied before it. Since the buffer is reused, a host must finish with
    // the bytes or copy them before the next Encode.
    ASSERT_EQ(encode(TestFrame(640, 480, 123459789)), 0);
    ASSERT_EQ(m_callback.outputs.size(), 2u);
    EXPECT_EQ(m_callback.outputs[1].image._buffer, buffer);
    EXPECT_EQ(m_callback.outputs[1].image._timeStamp, 123459789u);
}

TEST_F(EncoderTest, SurfaceHoldsThePictureAsNv12) {
    // Odd sizes on purpose. The surface becomes 128 x 64, and chroma is rounded up to 50 x 25
    // samples, so the last column and row show whether the rounding is right.
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(99, 49)));
    const TestFrame frame(99, 49);
    ASSERT_EQ(encode(frame), 0);
    const std::vector<uint8_t>& planes = fakemfx::record().encodes.at(0).planes;
    const int pitch = 128, lumaRows = 64;
    ASSERT_EQ(planes.size(), size_t{pitch} * lumaRows * 3 / 2);
    const uint8_t* y = planes.data();
    // Chroma starts after 64 aligned rows, at byte 128 * 64 = 8192, not directly after the 49 rows
    // of the picture.
    const uint8_t* uv = y + pitch * lumaRows;

    using Plane = webrtc::I420VideoFrame::Plane;
    for (int row = 0; row < 49; ++row)
        for (int col = 0; col < 99; ++col)
            ASSERT_EQ(y[row * pitch + col], frame.at(Plane::kYPlane, row, col))
                << row << "," << col;
    // (49 + 1) / 2 = 25 rows and (99 + 1) / 2 = 50 columns, with U in the even bytes and V in the
    // odd ones.
    for (int row = 0; row < 25; ++row) {
        for (int col = 0; col < 50; ++col) {
            ASSERT_EQ(uv[row * pitch + 2 * col], frame.at(Plane::kUPlane, row, col));
            ASSERT_EQ(uv[row * pitch + 2 * col + 1], frame.at(Plane::kVPlane, row, col));
        }
    }

    // And exactly what the library's own conversion makes of the picture.
    std::vector<uint8_t> expectY(size_t{pitch} * 49), expectUv(size_t{pitch} * 25);
    // Converts into separate buffers with the same pitch, so both results can be compared row by
    // row at equal offsets.
    ASSERT_EQ(libyuv::I420ToNV12(frame.buffer(Plane::kYPlane), frame.stride(Plane::kYPlane),
                                 frame.buffer(Plane::kUPlane), frame.stride(Plane::kUPlane),
                                 frame.buffer(Plane::kVPlane), frame.stride(Plane::kVPlane),
                                 expectY.data(), pitch, expectUv.data(), pitch, 99, 49),
              0);
    // Compares the 99 visible bytes of each row; the padding up to 128 is left unchecked. The
    // chroma rows below have 2 * 50 = 100 bytes.
    for (int row = 0; row < 49; ++row)
        EXPECT_TRUE(std::equal(y + row * pitch, y + row * pitch + 99, &expectY[row * pitch]));
    for (int row = 0; row < 25; ++row)
        EXPECT_TRUE(std::equal(uv + row * pitch, uv + row * pitch + 100, &expectUv[row * pitch]));
}

// The size of a picture handed to Encode, which may differ from the configured size, and the
// expected result.
struct PictureCase {
    int width, height;
    int32_t result;
};

class PictureSizeTest : public EncoderTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureSizeTest, RefusesPicturesLargerThanTheSurface) {
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(99, 49)));  // surface 128 x 64
    const size_t before = mark();
    EXPECT_EQ(encode(TestFrame(GetParam().width, GetParam().height)), GetParam().result);
    // A refused picture must cause no SDK call, and an accepted one must cause at least one.
    EXPECT_EQ(since(before).empty(), GetParam().result != 0);
}

// The limit is the aligned surface, not the configured 99 x 49: 128 x 64 is still taken, while one
// more column or row is refused. Smaller pictures pass, but an empty one does not.
INSTANTIATE_TEST_SUITE_P(Pictures, PictureSizeTest,
                         ::testing::Values(PictureCase{64, 32, 0}, PictureCase{128, 64, 0},
                                           PictureCase{129, 64, IntelH264Encoder::kErrPicture},
                                           PictureCase{128, 65, IntelH264Encoder::kErrPicture},
                                           PictureCase{0, 49, IntelH264Encoder::kErrPicture}));

// A host picture whose chroma plane is missing.
class FrameWithoutU : public TestFrame {
public:
    using TestFrame::TestFrame;
    // Drops just the U plane; the sizes, strides and other planes stay those of a normal picture,
    // so nothing else can cause the refusal.
    const uint8_t* buffer(Plane plane) const override {
        return plane == Plane::kUPlane ? nullptr : TestFrame::buffer(plane);
    }
};

TEST_F(EncoderTest, RefusesAPictureWithoutAllItsPlanes) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    const size_t before = mark();
    // The planes must be checked before the conversion reads them, and before the SDK gets a
    // surface that was not filled.
    EXPECT_EQ(encode(FrameWithoutU(640, 480)), IntelH264Encoder::kErrPicture);
    EXPECT_THAT(since(before), IsEmpty());
}

// --- Key frames ----------------------------------------------------------------

TEST_F(EncoderTest, KeyFrameRequestForcesExactlyTheNextPicture) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    ASSERT_EQ(encode(m_frame), 0);
    EXPECT_EQ(m_encoder->RequestKeyFrame(), 0);
    ASSERT_EQ(encode(m_frame), 0);
    ASSERT_EQ(encode(m_frame), 0);
    // The second kind of request must have the same effect as RequestKeyFrame.
    EXPECT_EQ(m_encoder->RequestIdrFrame(), 0);
    ASSERT_EQ(encode(m_frame), 0);
    ASSERT_EQ(encode(m_frame), 0);

    const auto& encodes = fakemfx::record().encodes;
    ASSERT_EQ(encodes.size(), 5u);
    std::vector<int> forced;
    // -1 stands for a picture sent without a control structure, where the SDK picks the type
    // itself.
    for (const auto& call : encodes) forced.push_back(call.withControl ? call.frameType : -1);
    // 0x00C1 combines the SDK's flags for I (0x01), reference (0x40) and IDR (0x80). The leading
    // -1 shows that the first picture after InitEncode is not forced, and each request covers a
    // single picture.
    EXPECT_THAT(forced, ElementsAre(-1, 0x00C1, -1, 0x00C1, -1));
}

// The list given to Encode is ignored. A host that wants a key frame has to call RequestKeyFrame
// or RequestIdrFrame first.
TEST_F(EncoderTest, FrameTypeListDoesNotForceAKeyFrame) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    const std::vector<webrtc::VideoFrameType> key = {webrtc::kKeyFrame};
    ASSERT_EQ(encode(m_frame, &key), 0);
    EXPECT_FALSE(fakemfx::record().encodes.at(0).withControl);
}

TEST_F(EncoderTest, KeyFrameRequestIsSpentEvenWhenThatPictureFails) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    m_encoder->RequestKeyFrame();
    // The SDK takes the picture but gives no output, so Encode reports it as dropped.
    fakemfx::script().encodeFrame = {MFX_ERR_MORE_DATA};
    EXPECT_EQ(encode(m_frame), 1);
    EXPECT_EQ(encode(m_frame), 0);
    const auto& encodes = fakemfx::record().encodes;
    ASSERT_EQ(encodes.size(), 2u);
    EXPECT_TRUE(encodes[0].withControl);
    // The request was used up by the failed picture and is not carried over. A host that still
    // needs a key frame must ask again.
    EXPECT_FALSE(encodes[1].withControl);
}

// --- SDK trouble ---------------------------------------------------------------

TEST_F(EncoderTest, DeviceBusyDropsThePictureAfterAPause) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    // One busy answer; the fake accepts the picture after it.
    fakemfx::script().encodeFrame = {MFX_WRN_DEVICE_BUSY};
    const size_t before = mark();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encode(m_frame), 1);
    // A lower bound only: ten 1-ms sleeps take at least 10 ms on any machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
    // One submission and no sync: the encoder does not offer the same picture again after its
    // pause.
    EXPECT_EQ(since(before), Calls{"MFXVideoENCODE_EncodeFrameAsync"});
    EXPECT_THAT(m_callback.outputs, IsEmpty());
    EXPECT_NE(findTrace(3, "%s(%d): MFXVideoENCODE_EncodeFrameAsync return MFX_WRN_DEVICE_BUSY\n"),
              nullptr);

    // Not retried: the next picture is a new one.
    EXPECT_EQ(encode(m_frame), 0);
    EXPECT_EQ(m_callback.outputs.size(), 1u);
}

class EncodeErrorTest : public EncoderTest, public ::testing::WithParamInterface<mfxStatus> {};

// Any status here other than success ends this picture: no sync, no output, and a level-3 line
// that carries the number.
TEST_P(EncodeErrorTest, OtherEncodeStatusesDropThePicture) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    fakemfx::script().encodeFrame = {GetParam()};
    const size_t before = mark();
    EXPECT_EQ(encode(m_frame), 1);
    EXPECT_EQ(since(before), Calls{"MFXVideoENCODE_EncodeFrameAsync"});
    EXPECT_THAT(m_callback.outputs, IsEmpty());
    const auto* line = findTrace(3, "%s(%d): MFXVideoENCODE_EncodeFrameAsync return %d\n");
    ASSERT_NE(line, nullptr);
    EXPECT_THAT(line->text, ::testing::EndsWith("return " + std::to_string(GetParam()) + "\n"));
}

// Includes a positive warning next to the negative errors, so a check for negative values alone
// would not pass.
INSTANTIATE_TEST_SUITE_P(Statuses, EncodeErrorTest,
                         ::testing::Values(MFX_ERR_MORE_DATA, MFX_ERR_NOT_ENOUGH_BUFFER,
                                           MFX_ERR_UNKNOWN, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM));

class DeviceLossTest : public EncoderTest, public ::testing::WithParamInterface<mfxStatus> {};

TEST_P(DeviceLossTest, RebuildsSessionAndEncoderAndStartsWithAnIdrPicture) {
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(1366, 768, 3000)));
    // Sets a rate different from the configured 3000, so the rebuilt encoder shows which of the
    // two it uses.
    ASSERT_EQ(m_encoder->SetRates(8000, 60), 0);
    // The loss is reported while waiting for the output, after the picture was accepted.
    fakemfx::script().sync = {GetParam()};
    const size_t before = mark();
    const TestFrame frame(1366, 768);
    // The picture is lost, yet the result is 0: the reset happens inside this same Encode call.
    EXPECT_EQ(encode(frame), 0);
    EXPECT_THAT(m_callback.outputs, IsEmpty());
    // The order matters: the SDK encoder is closed before the session it belongs to, and the new
    // encoder needs the new session. The whole teardown and rebuild follows the failed sync.
    EXPECT_EQ(since(before), (Calls{"MFXVideoENCODE_EncodeFrameAsync", "MFXVideoCORE_SyncOperation",
                                    "MFXVideoENCODE_Close"} +
                              fakemfx::closeCalls() + kSessionOpen + Calls{"MFXVideoENCODE_Init"}));
    // The same configuration: SetRates did not change the rate either.
    const auto& inits = fakemfx::record().encodeInits;
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[1].mfx.TargetKbps, 3000);
    EXPECT_EQ(inits[1].mfx.FrameInfo.Width, inits[0].mfx.FrameInfo.Width);
    EXPECT_EQ(inits[1].mfx.FrameInfo.CropW, 1366);
    EXPECT_EQ(inits[1].mfx.RateControlMethod, MFX_RATECONTROL_VBR);
    // Counts sessions open now: the old one must have been closed, not just replaced.
    EXPECT_EQ(fakemfx::record().openSessions, 1);
    const auto* reset = findTrace(4, "%s(%d): Reset when sts:%d res_fullrst %d\n");
    ASSERT_NE(reset, nullptr);
    EXPECT_THAT(reset->text,
                ::testing::EndsWith("sts:" + std::to_string(GetParam()) + " res_fullrst 0\n"));
    EXPECT_NE(findTrace(4, "%s(%d): IntelH264Encoder::FullReset ok"), nullptr);

    ASSERT_EQ(encode(frame), 0);
    ASSERT_EQ(encode(frame), 0);
    const auto& encodes = fakemfx::record().encodes;
    ASSERT_EQ(encodes.size(), 3u);
    // Entry 0 is the lost picture, entry 1 the first one on the new encoder. It is forced to IDR
    // because the new encoder shares no reference pictures with the old stream; entry 2 is a
    // normal picture again.
    EXPECT_TRUE(encodes[1].withControl);
    EXPECT_EQ(encodes[1].frameType, 0x00C1);
    EXPECT_FALSE(encodes[2].withControl);
    EXPECT_EQ(m_callback.outputs.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, DeviceLossTest,
                         ::testing::Values(MFX_ERR_DEVICE_LOST, MFX_ERR_DEVICE_FAILED));

// Device loss and device failure lead to a rebuild; this case shows that another sync error costs
// one picture and leaves session and encoder as they are.
TEST_F(EncoderTest, OtherSyncFailuresDropThePictureWithoutAReset) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    fakemfx::script().sync = {MFX_ERR_ABORTED};
    const size_t before = mark();
    // Unlike a failed submission, which gives 1, a failed sync gives 0, so the host learns of the
    // missing picture just by the absent callback.
    EXPECT_EQ(encode(m_frame), 0);
    EXPECT_EQ(since(before),
              (Calls{"MFXVideoENCODE_EncodeFrameAsync", "MFXVideoCORE_SyncOperation"}));
    EXPECT_THAT(m_callback.outputs, IsEmpty());
    EXPECT_NE(findTrace(2, "%s(%d): MFXVideoCORE_SyncOperation return %d\n"), nullptr);
    EXPECT_EQ(encode(m_frame), 0);
    EXPECT_EQ(m_callback.outputs.size(), 1u);
}

TEST_F(EncoderTest, FailedResetLeavesTheEncoderUnconfiguredUntilInitEncode) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    // The two answers work in sequence: the failed sync starts the reset, and the reset's attempt
    // to open a session is then refused.
    fakemfx::script().sync = {MFX_ERR_DEVICE_LOST};
    fakemfx::script().init = {MFX_ERR_UNSUPPORTED};  // the device has not come back
    EXPECT_EQ(encode(m_frame), 0);
    const auto* reset = findTrace(4, "%s(%d): Reset when sts:%d res_fullrst %d\n");
    ASSERT_NE(reset, nullptr);
    EXPECT_THAT(reset->text, ::testing::EndsWith("res_fullrst -1\n"));
    // The old session was closed before the new one was tried, so after the failure there is none
    // at all.
    EXPECT_EQ(fakemfx::record().openSessions, 0);

    size_t before = mark();
    EXPECT_EQ(encode(m_frame), IntelH264Encoder::kErrUninitialized);
    EXPECT_THAT(since(before), IsEmpty());

    // InitEncode tries for a new session: refused while the device is away ...
    const webrtc::VideoCodec settings = codec(640, 480);
    fakemfx::script().init = {MFX_ERR_DEVICE_FAILED};
    // A different code from kErrUninitialized: InitEncode itself found no session and could not
    // open one. Later Encode calls stay refused before the SDK.
    EXPECT_EQ(m_encoder->InitEncode(&settings, 1, 1200), IntelH264Encoder::kErrNoSession);
    EXPECT_EQ(encode(m_frame), IntelH264Encoder::kErrUninitialized);

    // ... and configured again once it is back.
    before = mark();
    ASSERT_EQ(m_encoder->InitEncode(&settings, 1, 1200), 0);
    // InitEncode opens the session itself when none is left. No close call appears first, because
    // the failed reset had already taken everything down.
    EXPECT_EQ(since(before), kSessionOpen + Calls{"MFXVideoENCODE_Init"});
    EXPECT_EQ(encode(m_frame), 0);
    EXPECT_EQ(m_callback.outputs.size(), 1u);
}

// Here the new session opens, but the SDK refuses the old configuration on it, so the reset fails
// one step later than in the test above.
TEST_F(EncoderTest, ResetRefusedBySdkIsReportedAndLeavesTheEncoderUnconfigured) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    fakemfx::script().sync = {MFX_ERR_DEVICE_FAILED};
    // Set after createAndInit, so it meets the initialization made by the reset, not the first
    // one.
    fakemfx::script().encodeInit = {MFX_ERR_INVALID_VIDEO_PARAM};
    EXPECT_EQ(encode(m_frame), 0);
    EXPECT_NE(findTrace(2, "%s(%d): MFX_ERR_INVALID_VIDEO_PARAM\n"), nullptr);
    const auto* reset = findTrace(4, "%s(%d): Reset when sts:%d res_fullrst %d\n");
    ASSERT_NE(reset, nullptr);
    // The trace carries the code of the step that failed, the same one InitEncode returns for a
    // refused configuration.
    EXPECT_THAT(reset->text,
                ::testing::EndsWith("res_fullrst " +
                                    std::to_string(IntelH264Encoder::kErrEncoderInit) + "\n"));
    const size_t before = mark();
    EXPECT_EQ(encode(m_frame), IntelH264Encoder::kErrUninitialized);
    EXPECT_THAT(since(before), IsEmpty());
}

// --- Rates and unsupported slots -------------------------------------------------

TEST_F(EncoderTest, SetRatesAndChannelParametersTouchNothing) {
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(640, 480, 1500)));
    const size_t before = mark();
    // Returns 0 for the host's sake, but neither the SDK nor the stored configuration sees the new
    // rate.
    EXPECT_EQ(m_encoder->SetRates(9000, 60), 0);
    EXPECT_EQ(m_encoder->SetChannelParameters(10, 200), 0);
    EXPECT_THAT(since(before), IsEmpty());
    // Unsupported calls answer -1, whereas the two above report success without doing anything.
    EXPECT_EQ(m_encoder->SetPeriodicKeyFrames(true), -1);
    uint8_t buffer[4] = {};
    EXPECT_EQ(m_encoder->CodecConfigParameters(buffer, sizeof buffer), -1);
    // A rate change needs Release and InitEncode.
    m_encoder->Release();
    const webrtc::VideoCodec faster = codec(640, 480, 9000);
    ASSERT_EQ(m_encoder->InitEncode(&faster, 1, 1200), 0);
    const auto& inits = fakemfx::record().encodeInits;
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].mfx.TargetKbps, 1500);
    EXPECT_EQ(inits[1].mfx.TargetKbps, 9000);
}

// --- NAL units -----------------------------------------------------------------

struct NalCase {
    // `units` lists the expected offset and length of each unit, counted in the whole bitstream
    // and without start codes.
    const char* name;
    std::vector<uint8_t> bitstream;
    Units units;
};
void PrintTo(const NalCase& c, std::ostream* os) { *os << c.name; }

class NalTest : public EncoderTest, public ::testing::WithParamInterface<NalCase> {};

TEST_P(NalTest, SplitsThePictureAtItsStartCodes) {
    ASSERT_NO_FATAL_FAILURE(createAndInit(codec(640, 480, 2000, 30, 107)));
    fakemfx::script().bitstream = GetParam().bitstream;
    ASSERT_EQ(encode(m_frame), 0);
    ASSERT_EQ(m_callback.outputs.size(), 1u);
    const enctest::Output& out = m_callback.outputs[0];
    // The bytes reach the host unaltered, including start codes, delimiters and stray bytes; the
    // unit table alone says which parts to send.
    EXPECT_EQ(out.bytes, GetParam().bitstream);
    EXPECT_EQ(out.units, GetParam().units);
    // Each unit carries the payload type given to InitEncode, 107 here, and a time difference of
    // 0.
    EXPECT_EQ(out.payloadTypes, std::vector<uint8_t>(GetParam().units.size(), 107));
    EXPECT_EQ(out.timeDiffs, std::vector<uint16_t>(GetParam().units.size(), 0));
}

// A unit runs from after its start code to the next start code or the end. In the first case the
// SPS starts at 10 and the next code at 14, giving {10, 4}; the fourth byte of a long code is not
// counted to the unit before it. Delimiters get no entry, and bytes before the first code are
// skipped. Below 6 bytes no units are found, but the picture is still delivered with an empty
// table.
INSTANTIATE_TEST_SUITE_P(
    Pictures, NalTest,
    ::testing::Values(NalCase{"DelimiterSpsPpsIdr",
                              {0, 0, 0, 1, 0x09, 0xF0,              // access unit delimiter
                               0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F,  // SPS at 10
                               0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,  // PPS at 18
                               0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF},  // IDR slice at 26
                              {{10, 4}, {18, 4}, {26, 6}}},
                      NalCase{"ThreeByteStartCodes",
                              {0, 0, 1, 0x67, 0x42, 0x1E,         // SPS at 3
                               0, 0, 1, 0x68, 0xCE,               // PPS at 9
                               0, 0, 1, 0x41, 0x9A, 0x02, 0x03},  // slice at 14
                              {{3, 3}, {9, 2}, {14, 4}}},
                      NalCase{"MixedCodesAfterStrayBytes",
                              {0xAA, 0xBB,                                 // before any start code
                               0, 0, 1, 0x67, 0x11, 0x22, 0x33,            // SPS at 5
                               0, 0, 0, 1, 0x65, 0x44, 0x55, 0x66, 0x77},  // IDR slice at 13
                              {{5, 4}, {13, 5}}},
                      NalCase{"FiveBytes", {0, 0, 1, 0x65, 0x88}, {}},
                      NalCase{"SixBytes", {0, 0, 1, 0x65, 0x88, 0x84}, {{3, 3}}},
                      NalCase{"DelimiterOnly", {0, 0, 0, 1, 0x09, 0x10}, {}},
                      NalCase{"NoStartCode", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, {}},
                      NalCase{"Empty", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// `count` 6-byte slices, each "00 00 01 41 xx xx".
std::vector<uint8_t> slices(size_t count) {
    std::vector<uint8_t> out;
    out.reserve(count * 6);
    // Unit i therefore starts at 6 * i + 3 and is 3 bytes long; with two slices the units are {3,
    // 3} and {9, 3}.
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), {0, 0, 1, 0x41, 0x9A, 0x5C});
    return out;
}

TEST_F(EncoderTest, NalTableTakesAsManyUnitsAsItCanCount) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    // Exactly at the limit: the table must be filled completely and the picture still delivered.
    fakemfx::script().bitstream = slices(IntelH264Encoder::kMaxNalUnits);
    ASSERT_EQ(encode(m_frame), 0);
    ASSERT_EQ(m_callback.outputs.size(), 1u);
    const Units& units = m_callback.outputs[0].units;
    ASSERT_EQ(units.size(), IntelH264Encoder::kMaxNalUnits);
    EXPECT_EQ(units.front(), (std::pair<uint32_t, uint32_t>{3, 3}));
    // The last unit has index kMaxNalUnits - 1; a wrong offset there would show that the table
    // went astray on the way.
    EXPECT_EQ(units.back(),
              (std::pair<uint32_t, uint32_t>{(IntelH264Encoder::kMaxNalUnits - 1) * 6 + 3, 3}));
}

TEST_F(EncoderTest, PictureWithMoreNalUnitsThanTheTableCountsIsDropped) {
    ASSERT_NO_FATAL_FAILURE(createAndInit());
    // One unit above the limit. The picture is dropped whole rather than sent with a shortened
    // table.
    fakemfx::script().bitstream = slices(IntelH264Encoder::kMaxNalUnits + 1);
    EXPECT_EQ(encode(m_frame), 1);
    EXPECT_THAT(m_callback.outputs, IsEmpty());
    EXPECT_NE(findTrace(2, "%s(%d): Encode: more than %zu NAL units in a %u-byte picture\n"),
              nullptr);
    // The stream goes on from an IDR picture.
    fakemfx::script().bitstream = slices(2);
    ASSERT_EQ(encode(m_frame), 0);
    // The SDK encoded the dropped picture and may refer to it later, but the receiver does not
    // have it. Forcing the next picture to IDR cuts that dependency, with no request from the
    // host.
    EXPECT_EQ(fakemfx::record().encodes.at(1).frameType, 0x00C1);
    ASSERT_EQ(m_callback.outputs.size(), 1u);
    EXPECT_EQ(m_callback.outputs[0].units.size(), 2u);
}

}  // namespace
