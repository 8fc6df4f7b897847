// `tavo mirror` against a recording facade: what it says and which exit code it
// gives for each way a start can fail and a mirroring can end. A failure of
// this computer (its screen share, its capture) is never blamed on the box, and
// no message carries the library's internal numbers.
#include "CliSession.h"
#include "DisplaySignal.h"
#include "Facade.h"
#include "MirrorCommand.h"
#include "RecordingConductor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// A folder of the test's own with a profile file, entered for the test.
class MirrorCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tavo-mirror-command-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        m_dir = dir;
        char here[4096];
        ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
        m_previous = here;
        std::ofstream(m_dir + "/TavoClient.ini") << "[RealtimeVideo]\nframerate=30\n";
        ASSERT_EQ(0, ::chdir(m_dir.c_str()));
        auto* conductor = new RecordingConductor(&m_facade.notify);
        m_conductor = conductor;
        m_facade.conductor.reset(conductor);
        m_facade.workdirGiven = true;
        m_options.target = "127.0.0.1:5000";  // a port given: no discovery probe
        m_options.audio = "none";
    }
    void TearDown() override {
        (void)!::chdir(m_previous.c_str());
        std::remove((m_dir + "/TavoClient.ini").c_str());
        ::rmdir(m_dir.c_str());
    }

    // Runs the command; its exit code, and what it wrote on standard error.
    int run(std::string& err) {
        std::fflush(stderr);
        FILE* capture = std::tmpfile();
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(capture), STDERR_FILENO);
        const int code = MirrorCommand(m_facade, m_options).run();
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        std::rewind(capture);
        err.clear();
        char chunk[512];
        while (size_t n = std::fread(chunk, 1, sizeof chunk, capture)) err.append(chunk, n);
        std::fclose(capture);
        return code;
    }

    std::string m_dir, m_previous;
    Facade m_facade;
    RecordingConductor* m_conductor = nullptr;  // owned by m_facade
    MirrorOptions m_options;
};

struct Outcome {
    const char* name;
    int code;          // startMirror's result, or the call's end reason
    int exit;
    std::string says;  // part of the last line on standard error
    bool local;        // this computer's failure: the box is not named as its cause
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class SetupFailureTest : public MirrorCommandTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(SetupFailureTest, SaysWhatFailedWithItsExitCode) {
    const Outcome& c = GetParam();
    m_conductor->log().setResult("startMirror", c.code);
    std::string err;
    EXPECT_EQ(c.exit, run(err)) << err;
    EXPECT_NE(std::string::npos, err.find(c.says)) << err;
    EXPECT_EQ(std::string::npos, err.find("(reason")) << err;
    if (c.local) {
        EXPECT_EQ(std::string::npos, err.find("the box refused")) << err;
        EXPECT_EQ(std::string::npos, err.find("the box did not accept")) << err;
        EXPECT_EQ(std::string::npos, err.find(std::to_string(c.code))) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, SetupFailureTest,
    ::testing::Values(
        Outcome{"share_refused", CONDUCTOR_SHARE_REFUSED, kExitShareRefused,
                "tavo: mirroring failed: the screen share was refused on this computer", true},
        Outcome{"capture_failed", CONDUCTOR_CAPTURE_FAILED, kExitMedia,
                "tavo: mirroring failed: the screen could not be captured or encoded on this computer", true},
        Outcome{"no_picture", CONDUCTOR_NO_PICTURE, kExitNoPicture,
                "tavo: mirroring failed: the desktop sends no picture of the screen", true},
        Outcome{"screen_full", CONDUCTOR_SCREEN_FULL, kExitScreenFull, "the box's screen is full", false},
        Outcome{"no_answer", CONDUCTOR_NO_ANSWER, kExitSetup,
                "the box did not accept the mirroring: the box did not answer within 10 seconds", false},
        Outcome{"box_refusal", 7, kExitSetup, "the box did not accept the mirroring: the box refused the mirroring",
                false}),
    [](const auto& info) { return std::string(info.param.name); });

class EndTest : public MirrorCommandTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(EndTest, SaysWhyTheMirroringEndedWithItsExitCode) {
    const Outcome& c = GetParam();
    // The call starts streaming and ends at once with the reason.
    m_conductor->log().setHandler("startMirror", [this, c](const RecordedCall&) {
        m_conductor->pump().start();
        m_conductor->raiseCallEnd(c.code);
        return 0;
    });
    std::string err;
    EXPECT_EQ(c.exit, run(err)) << err;
    EXPECT_NE(std::string::npos, err.find("tavo: mirroring ended: " + c.says + "\n")) << err;
    EXPECT_EQ(std::string::npos, err.find("(reason")) << err;
    EXPECT_EQ(1u, m_conductor->log().calls("stopMirror").size());
    if (c.local) {
        const std::string last = err.substr(err.rfind("tavo: mirroring ended"));
        EXPECT_EQ(std::string::npos, last.find("box")) << last;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, EndTest,
    ::testing::Values(Outcome{"box_hung_up", 2, kExitBoxEnded, "the box ended the mirroring", false},
                      Outcome{"connection_lost", CONDUCTOR_CONNECT_FAILED, kExitLost,
                              "the connection to the box was interrupted", false},
                      Outcome{"share_ended", CONDUCTOR_SHARE_REFUSED, kExitShareRefused,
                              "the desktop ended the screen share on this computer", true},
                      Outcome{"capture_failed", CONDUCTOR_CAPTURE_FAILED, kExitMedia,
                              "the capture on this computer failed (the log says why)", true},
                      Outcome{"no_picture", CONDUCTOR_NO_PICTURE, kExitNoPicture,
                              "the desktop sends no picture of the screen: the capture on this computer delivered "
                              "none (the log names the capture and what it negotiated)",
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

// Signals while mirroring: SIGUSR1 asks the box for full screen, SIGUSR2 for
// normal display, each sent once and said in a line; an ask the facade cannot
// send is a warning and the mirroring goes on.
struct DisplayAsk {
    const char* name;
    int fullResult, normalResult;  // requestFullscreen's, exitFullscreen's
    const char* fullLine;
    const char* normalLine;
};

void PrintTo(const DisplayAsk& a, std::ostream* os) { *os << a.name; }

class DisplaySignalTest : public MirrorCommandTest, public ::testing::WithParamInterface<DisplayAsk> {};

TEST_P(DisplaySignalTest, SignalsAskTheBoxForFullScreenAndNormalDisplay) {
    const DisplayAsk& c = GetParam();
    DisplaySignal::install();
    // Real signals to this process, one at a time, each sent on from the mirroring loop.
    m_conductor->log().setHandler("startMirror", [this](const RecordedCall&) {
        m_conductor->pump().start();
        ::raise(SIGUSR1);
        return 0;
    });
    m_conductor->log().setHandler("requestFullscreen", [&c](const RecordedCall&) {
        ::raise(SIGUSR2);
        return c.fullResult;
    });
    m_conductor->log().setHandler("exitFullscreen", [this, &c](const RecordedCall&) {
        m_conductor->raiseCallEnd(2);
        return c.normalResult;
    });
    std::string err;
    EXPECT_EQ(kExitBoxEnded, run(err)) << err;
    EXPECT_EQ(1u, m_conductor->log().calls("requestFullscreen").size());
    EXPECT_EQ(1u, m_conductor->log().calls("exitFullscreen").size());
    const size_t full = err.find(c.fullLine), normal = err.find(c.normalLine);
    EXPECT_NE(std::string::npos, full) << err;
    EXPECT_NE(std::string::npos, normal) << err;
    EXPECT_LT(full, normal) << err;
    EXPECT_NE(std::string::npos, err.find("tavo: mirroring ended: the box ended the mirroring\n")) << err;
    EXPECT_EQ(DisplaySignal::Ask::None, DisplaySignal::take());
}

INSTANTIATE_TEST_SUITE_P(
    Asks, DisplaySignalTest,
    ::testing::Values(DisplayAsk{"sent", 0, 0, "tavo: asked the box for full screen\n",
                                 "tavo: asked the box for normal display\n"},
                      DisplayAsk{"not_sent", CONDUCTOR_FAILED, CONDUCTOR_NOT_STARTED,
                                 "tavo: warning: cannot ask for full screen: ",
                                 "tavo: warning: cannot ask for normal display: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the newest ask counts: full screen then normal display before the loop
// looks is one normal-display ask.
TEST_F(MirrorCommandTest, TheNewestAskWins) {
    DisplaySignal::install();
    m_conductor->log().setHandler("startMirror", [this](const RecordedCall&) {
        m_conductor->pump().start();
        ::raise(SIGUSR1);
        ::raise(SIGUSR2);
        return 0;
    });
    m_conductor->log().setHandler("exitFullscreen", [this](const RecordedCall&) {
        m_conductor->raiseCallEnd(2);
        return 0;
    });
    std::string err;
    EXPECT_EQ(kExitBoxEnded, run(err)) << err;
    EXPECT_EQ(0u, m_conductor->log().calls("requestFullscreen").size()) << err;
    EXPECT_EQ(1u, m_conductor->log().calls("exitFullscreen").size()) << err;
}

}  // namespace
