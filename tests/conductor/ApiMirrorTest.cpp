// Runs conductor_api_program (public header only, real libConductor.so with the
// real media library) against the scripted box and checks what the box received.
#include "BoxMessages.h"
#include "ScriptedBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace box_messages;
using namespace testing_support;

namespace {

TEST(ApiProgram, MirrorsAndStopsThroughThePublicHeaderOnly) {
    ScratchDir dir;
    dir.write("TavoClient.ini",
              "[RealtimeVideo]\nframerate=30\npreset=superfast\nrf=23\nmaxbitrate=8000\nwidth=640\nheight=360\n");
    tavo_test::ScriptedBox box;
    // The media goes to loopback ports nobody reads.
    box.setScript({{kLoginSize, loginRsp(0, 9)}, {kLoginSize + kSetupSize, setupRsp(9, 1, 0, 45001, 45003)}});

    const std::string port = std::to_string(box.port());
    const char* argv[] = {CONDUCTOR_API_PROGRAM, "127.0.0.1", port.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, CONDUCTOR_API_PROGRAM, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << dir.log();

    auto frames = tavo_test::splitFrames(box.received());
    std::vector<uint32_t> types;
    for (const auto& f : frames) types.push_back(be32(f, 4));
    // The hang-up proves the real pump was running when stopMirror came.
    EXPECT_EQ(types, (std::vector<uint32_t>{kLoginRqst, kSetupRqst, kConnectRqst, kHangupRqst}));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(be32(frames[2], 36 + 60), 640u);
}

}  // namespace
