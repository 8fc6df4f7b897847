// Runs conductor_api_program (public header only, real libConductor.so with the
// real media library) against the scripted box and checks what the box received.
#include "BoxMessages.h"
#include "ScriptedBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace box_messages;
using namespace testing_support;

namespace {

// Runs the program against a box that accepts the login and the call; its
// standard error goes to `errFile`. The exit status, or -1.
int runProgram(tavo_test::ScriptedBox& box, const std::string& errFile) {
    box.setScript({{kLoginSize, loginRsp(0, 9)}, {kLoginSize + kSetupSize, setupRsp(9, 1, 0, 45001, 45003)}});
    const std::string port = std::to_string(box.port());
    const char* argv[] = {CONDUCTOR_API_PROGRAM, "127.0.0.1", port.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, CONDUCTOR_API_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ApiProgram, MirrorsAndStopsThroughThePublicHeaderOnly) {
    ScratchDir dir;
    dir.write("TavoClient.ini",
              "[RealtimeVideo]\nframerate=30\npreset=superfast\nrf=23\nmaxbitrate=8000\nwidth=640\nheight=360\n");
    tavo_test::ScriptedBox box;
    // The media goes to loopback ports nobody reads.
    EXPECT_EQ(runProgram(box, "stderr.txt"), 0) << readAll("stderr.txt") << dir.log();

    auto frames = tavo_test::splitFrames(box.received());
    std::vector<uint32_t> types;
    for (const auto& f : frames) types.push_back(be32(f, 4));
    // The hang-up proves the real pump was running when stopMirror came.
    EXPECT_EQ(types, (std::vector<uint32_t>{kLoginRqst, kSetupRqst, kConnectRqst, kHangupRqst}));
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(be32(frames[2], 36 + 60), 640u);
}

// The signalling stack's ACE lines ("ACE init.", "--encode call:[...]",
// "session recv message: ...") belong in the trace log, at level 5 with their
// call site; the program's terminal gets only what the program prints itself.
TEST(ApiProgram, AceLinesGoToTheTraceLogNotToStandardError) {
    ScratchDir dir;
    dir.write("TavoClient.ini",
              "[RealtimeVideo]\nframerate=30\npreset=superfast\nrf=23\nmaxbitrate=8000\nwidth=640\nheight=360\n");
    tavo_test::ScriptedBox box;
    ASSERT_EQ(runProgram(box, "stderr.txt"), 0) << readAll("stderr.txt") << dir.log();

    // The program's own line about the missing profile, and nothing else.
    const std::string err = readAll("stderr.txt");
    EXPECT_TRUE(std::regex_match(err, std::regex("setMirrorMode threw: [^\n]*\n"))) << err;

    const std::string log = dir.log();
    for (const char* line : {
             R"(\[5\] conductor/cm/ClientSessionImp\.cpp:\d+ \(ACE_Log_Msg\) ACE init\.\n)",
             R"(\[5\] conductor/cm/TesselLog\.cpp:\d+ \(ACE_Log_Msg\) --encode call:\[\d+:\d+\]\n)",
             R"(\[5\] conductor/cm/ClientSessionImp\.cpp:\d+ \(ACE_Log_Msg\) session recv message: 86018\n)",
         }) {
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
    }
}

// Each facade stops and deletes the media pump it made: many facades in one
// process (a test, a program that reconnects by making a new one) leave no
// thread, descriptor or memory behind. glibc's arenas are capped so that the
// memory figure shows leaks, not how many arenas the threads happened to get.
TEST(ApiProgram, FacadesLeaveNothingBehind) {
    ScratchDir dir;
    const std::string command = std::string("MALLOC_ARENA_MAX=2 ") + CONDUCTOR_API_PROGRAM + " --cycles 200";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    int threads[2] = {}, fds[2] = {};
    long rss[2] = {};
    int lines = 0;
    while (lines < 2 && std::fscanf(out, "threads %d fds %d rss %ld\n", &threads[lines], &fds[lines], &rss[lines]) == 3)
        ++lines;
    const int status = ::pclose(out);
    ASSERT_EQ(lines, 2) << dir.log();
    EXPECT_EQ(status, 0);
    // One per facade left behind would be 180 more; a library's worker thread
    // that is just ending may be counted once.
    EXPECT_LE(threads[1], threads[0] + 2) << "threads after 20 and after 200 facades";
    EXPECT_LE(fds[1], fds[0] + 2) << "descriptors after 20 and after 200 facades";
#ifndef __SANITIZE_ADDRESS__
    // A pump left behind costs about 2 MB: 180 of them would be hundreds of MB.
    // (Under the address sanitizer its quarantine of freed memory grows the
    // figure instead; its leak checker stands in there.)
    EXPECT_LT(rss[1] - rss[0], 16 * 1024) << "KiB grown between 20 and 200 facades";
#endif
}

}  // namespace
