// The binary contract with the host: the virtual slot of every operation, and the
// default trace hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Logger.h"
#include "webrtc/VideoEncoder.h"

namespace {

// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 plus
// the byte offset of its vtable entry; the virtual destructor takes entries 0 and
// 1, so slot n (n >= 1) of the host's numbering is entry n + 1.
template <typename MemberFunction>
long vtableEntry(MemberFunction function) {
    static_assert(sizeof function == 2 * sizeof(long));
    long raw[2];
    std::memcpy(raw, &function, sizeof raw);
    if ((raw[0] & 1) == 0) return -1;  // not virtual
    return (raw[0] - 1) / static_cast<long>(sizeof(void*));
}

constexpr long entry(int slot) { return slot + 1; }

TEST(Interface, EncoderSlotsAreInTheHostsOrder) {
    using E = webrtc::H264Encoder;
    EXPECT_EQ(vtableEntry(&E::InitEncode), entry(1));
    EXPECT_EQ(vtableEntry(&E::RegisterEncodeCompleteCallback), entry(2));
    EXPECT_EQ(vtableEntry(&E::Release), entry(3));
    EXPECT_EQ(vtableEntry(&E::Encode), entry(4));
    EXPECT_EQ(vtableEntry(&E::SetChannelParameters), entry(5));
    EXPECT_EQ(vtableEntry(&E::SetRates), entry(6));
    EXPECT_EQ(vtableEntry(&E::SetPeriodicKeyFrames), entry(7));
    EXPECT_EQ(vtableEntry(&E::CodecConfigParameters), entry(8));
    EXPECT_EQ(vtableEntry(&E::RequestKeyFrame), entry(9));
    EXPECT_EQ(vtableEntry(&E::RequestIdrFrame), entry(10));
}

TEST(Interface, FrameAccessorsAndCallbackAreInTheHostsSlots) {
    using F = webrtc::I420VideoFrame;
    EXPECT_EQ(vtableEntry(&F::buffer), entry(9));
    EXPECT_EQ(vtableEntry(&F::stride), entry(12));
    EXPECT_EQ(vtableEntry(&F::width), entry(13));
    EXPECT_EQ(vtableEntry(&F::height), entry(14));
    EXPECT_EQ(vtableEntry(&F::timestamp), entry(16));
    EXPECT_EQ(vtableEntry(&webrtc::EncodedImageCallback::Encoded), entry(1));
}

void print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Logger::print(2, format, args);
    va_end(args);
}

TEST(Logger, PrintWritesTheMessageAndANewLineToStandardOutput) {
    testing::internal::CaptureStdout();
    print("%s(%d): MFXVideoENCODE_Init return %d", "IntelH264Encoder.cpp", 42, -15);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "IntelH264Encoder.cpp(42): MFXVideoENCODE_Init return -15\n");
}

TEST(Logger, PrintCutsMessagesAt1023Characters) {
    const std::string longText(1500, 'x');
    testing::internal::CaptureStdout();
    print("%s(%d): %s", "f.cpp", 7, longText.c_str());
    const std::string expected = ("f.cpp(7): " + longText).substr(0, 1023) + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

}  // namespace
