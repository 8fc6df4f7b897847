// The plug-in as the host loads it, with the real media SDK dispatcher. Without
// Intel graphics hardware the factory must fail cleanly; with it, encode for real.
#include "HwEncoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "EncoderTestSupport.h"
#include "MfxSession.h"

namespace {

// Whether this machine has a hardware media session at all, and the status the
// dispatcher gives when it has none.
mfxStatus probeHardware() {
    mfxVersion version{};
    version.Major = 1;
    MfxSession session;
    return session.openHardware(version);
}

class RealSdkTest : public ::testing::Test {
protected:
    void SetUp() override {
        enctest::traces().clear();
        SetTraceFun(&enctest::recordTrace);
        m_probe = probeHardware();
    }
    mfxStatus m_probe = MFX_ERR_NONE;
};

TEST_F(RealSdkTest, FactoryReturnsNullWithoutHardware) {
    if (m_probe >= MFX_ERR_NONE) GTEST_SKIP() << "this machine has a hardware media session";
    EXPECT_EQ(createIntelH264Encoder(), nullptr);

    const auto* failed = enctest::findTrace(2, "%s(%d): Failed to init mfxSession.");
    ASSERT_NE(failed, nullptr);
    EXPECT_THAT(
        failed->text,
        ::testing::MatchesRegex(
            R"(hwencoder/src/IntelH264Encoder\.cpp\([0-9]+\): Failed to init mfxSession\.)"));
    const auto* init =
        enctest::findTrace(2, "%s(%d): Failed to init mfxSession. ret:%d version %u.%u\r\n");
    ASSERT_NE(init, nullptr);
    EXPECT_THAT(init->text,
                ::testing::EndsWith("ret:" + std::to_string(m_probe) + " version 1.0\r\n"));
}

TEST_F(RealSdkTest, NullHookKeepsTheCurrentOne) {
    if (m_probe >= MFX_ERR_NONE) GTEST_SKIP() << "this machine has a hardware media session";
    SetTraceFun(nullptr);
    EXPECT_EQ(createIntelH264Encoder(), nullptr);
    EXPECT_NE(enctest::findTrace(2, "%s(%d): Failed to init mfxSession."), nullptr);
}

TEST_F(RealSdkTest, EncodesOnHardware) {
    std::unique_ptr<webrtc::H264Encoder> encoder(createIntelH264Encoder());
    if (!encoder) GTEST_SKIP() << "no hardware media session (status " << m_probe << ")";
    enctest::RecordingCallback callback;
    encoder->RegisterEncodeCompleteCallback(&callback);
    const webrtc::VideoCodec settings = enctest::codec(320, 240);
    ASSERT_EQ(encoder->InitEncode(&settings, 1, 1200), 0);
    encoder->RequestKeyFrame();
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_GE(encoder->Encode(enctest::TestFrame(320, 240, i * 3000), nullptr, nullptr), 0);
    ASSERT_FALSE(callback.outputs.empty());
    // The first picture is an IDR picture with its parameter sets.
    std::vector<int> types;
    const enctest::Output& first = callback.outputs.front();
    for (const auto& unit : first.units) types.push_back(first.bytes.at(unit.first) & 0x1F);
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
    EXPECT_EQ(encoder->Release(), 0);
}

}  // namespace
