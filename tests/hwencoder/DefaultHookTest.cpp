// Until the host installs a trace hook, the plug-in's messages go to standard
// output. A process of its own: once a hook is set it cannot be taken back.
#include "HwEncoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(DefaultHook, FactoryFailureIsPrintedToStandardOutput) {
    testing::internal::CaptureStdout();
    webrtc::H264Encoder* encoder = createIntelH264Encoder();
    const std::string out = testing::internal::GetCapturedStdout();
    if (encoder) {
        delete encoder;
        GTEST_SKIP() << "this machine has a hardware media session";
    }
    EXPECT_THAT(out,
                ::testing::ContainsRegex(
                    R"(hwencoder/src/IntelH264Encoder\.cpp\([0-9]+\): Failed to init mfxSession\.)"
                    "\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("): Failed to init mfxSession. ret:"));
}
