// Mirror control against a scripted box on loopback: the bytes the facade sends,
// what it hands the recording media pump, and what it reports to the program.
#include "BoxMessages.h"
#include "MediaPumpFactory.h"
#include "RecordingMediaPump.h"
#include "ScriptedBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace box_messages;
using namespace testing_support;
using tavo_test::ScriptedBox;
using tavo_test::splitFrames;

namespace {

constexpr uint32_t kCallId = 7;

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.write("TavoClient.ini", std::string(kTestProfiles) + "[Login]\npassword=pw-never-logged\n");
        m_facade.reset(createConductor(&m_notify));
        ASSERT_TRUE(m_facade);
        m_pump = dynamic_cast<RecordingMediaPump*>(m_facade->mediaPump());
        ASSERT_TRUE(m_pump);
        ASSERT_EQ(m_facade->setMirrorMode(RealtimeVideo), 0);
    }

    // Login answered with call id 7, setup accepted with these ports.
    void scriptWholeStart(uint32_t videoPort = 0x00015678, uint32_t audioPort = 0xFFFFABCD) {
        m_box.setScript({{kLoginSize, loginRsp(0, kCallId)},
                        {kLoginSize + kSetupSize, setupRsp(kCallId, 1, 0, videoPort, audioPort)}});
    }

    void startMirroring() {
        scriptWholeStart();
        ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
        ASSERT_EQ(m_facade->startMirror(), 0);
        ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize));
    }

    std::vector<Bytes> frames() { return splitFrames(m_box.received()); }
    // The frames after the first `skip`, once there are `skip + n` of them.
    std::vector<Bytes> framesAfter(size_t receivedBytes, size_t moreBytes) {
        EXPECT_TRUE(m_box.waitReceived(receivedBytes + moreBytes));
        Bytes all = m_box.received();
        return splitFrames(Bytes(all.begin() + static_cast<long>(receivedBytes), all.end()));
    }

    ScratchDir m_dir;
    ScriptedBox m_box;
    RecordingNotify m_notify;
    std::unique_ptr<ConductorIntf> m_facade;
    RecordingMediaPump* m_pump = nullptr;
};

TEST_F(MirrorTest, WholeRoadOfAStartAndAStop) {
    startMirroring();
    auto f = frames();
    ASSERT_EQ(f.size(), 3u);

    const Bytes& login = f[0];
    ASSERT_EQ(login.size(), kLoginSize);
    EXPECT_EQ(be32(login, 4), kLoginRqst);
    EXPECT_EQ(be32(login, 24), 384u);
    EXPECT_EQ(text(login, 28, 256), "pc-client");
    EXPECT_TRUE(allBytes(login, 28 + 9, kLoginSize, 0)) << "user name padding and loginData are zero";

    const Bytes& setup = f[1];
    ASSERT_EQ(setup.size(), kSetupSize);
    EXPECT_EQ(be32(setup, 4), kSetupRqst);
    EXPECT_EQ(be32(setup, 28), kCallId);
    EXPECT_EQ(be32(setup, 32), 1u);
    EXPECT_TRUE(allBytes(setup, 36, 36 + 256, 0)) << "_CallInfo is empty";
    const size_t desp = 28 + 264, equipment = 28 + 1428;
    EXPECT_EQ(be32(setup, desp), 3u);
    EXPECT_EQ(be32(setup, desp + 52), 2u) << "scene of RealtimeVideo";
    EXPECT_TRUE(allBytes(setup, desp + 4, desp + 52, 0));
    EXPECT_TRUE(allBytes(setup, desp + 56, desp + 1164, 0));
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(text(setup, equipment, 256), host);
    EXPECT_EQ(text(setup, equipment + 256, 40), "127.0.0.1");
    EXPECT_EQ(text(setup, equipment + 296, 52), "00-00-00-00-00-00");
    EXPECT_EQ(be32(setup, equipment + 348), 5u);
    EXPECT_EQ(text(setup, equipment + 352, 64), "0.0.00000");
    EXPECT_EQ(text(setup, equipment + 416, 64), "0.0.0.0");

    const Bytes& connect = f[2];
    ASSERT_EQ(connect.size(), kConnectSize);
    EXPECT_EQ(be32(connect, 4), kConnectRqst);
    EXPECT_EQ(be32(connect, 28), kCallId);
    EXPECT_EQ(be32(connect, 32), 1u);
    const size_t c = 36;  // _MediaDesp
    EXPECT_EQ(be32(connect, c), 3u);
    EXPECT_TRUE(allBytes(connect, c + 4, c + 48, 0xFF)) << "audio part starts from 0xFF and stays so";
    EXPECT_EQ(be32(connect, c + 48), 12u);
    EXPECT_EQ(be32(connect, c + 52), 0xFFFFFFFFu) << "scene stays all ones";
    EXPECT_EQ(be32(connect, c + 56), 96u);
    EXPECT_EQ(be32(connect, c + 60), 1600u);
    EXPECT_EQ(be32(connect, c + 64), 900u);
    EXPECT_EQ(be32(connect, c + 68), 30u);
    EXPECT_EQ(be32(connect, c + 72), 8000u);
    EXPECT_TRUE(allBytes(connect, c + 76, c + 1164, 0xFF));

    auto dest = m_pump->last("setDestination");
    EXPECT_EQ(dest.text, "127.0.0.1");
    EXPECT_EQ(dest.ints, (std::vector<long>{0x5678, 0xABCD})) << "low 16 bits of the box's ports";
    auto ops = m_pump->ops();
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"setDestination", "setParams", "start"}));
    EXPECT_EQ(m_pump->last("setParams").params.framerate, 30);
    EXPECT_TRUE(m_notify.callEnds().empty());

    EXPECT_EQ(m_facade->stopMirror(), 0);
    auto after = framesAfter(kLoginSize + kSetupSize + kConnectSize, kHangupSize);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(be32(after[0], 4), kHangupRqst);
    EXPECT_EQ(be32(after[0], 28), kCallId);
    EXPECT_EQ(be32(after[0], 32), 1u);
    EXPECT_EQ(m_pump->ops().back(), "stop");
    EXPECT_EQ(m_dir.log().find("pw-never-logged"), std::string::npos) << "the password is never logged";
}

TEST_F(MirrorTest, RefusedSetupReturnsTheReasonAndEndsTheCall) {
    m_box.setScript({{kLoginSize, loginRsp(0, kCallId)}, {kLoginSize + kSetupSize, setupRsp(kCallId, 1, -15, 1, 2)}});
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_SCREEN_FULL);
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{-15});
    EXPECT_EQ(m_pump->count("start"), 0u);
    EXPECT_EQ(frames().size(), 2u) << "no connect request after a refusal";
}

TEST_F(MirrorTest, RefusedLoginReturnsTheBoxCodeAndLeavesNoCall) {
    m_box.setScript({{kLoginSize, loginRsp(-4, 0)}});
    EXPECT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), -4);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
    EXPECT_EQ(frames().size(), 1u);
}

TEST_F(MirrorTest, BoxHangUpEndsTheCallButKeepsItForTheNextStart) {
    startMirroring();
    size_t sent = kLoginSize + kSetupSize + kConnectSize;
    m_box.send(hangupRqst(kCallId, 1));
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{2});
    EXPECT_EQ(m_facade->stopMirror(), 0);  // what the program does on callEnd
    sent += kHangupSize;
    ASSERT_TRUE(m_box.waitReceived(sent));

    m_box.setScript({{sent + kSetupSize, setupRsp(kCallId, 1, 0, 6000, 6002)}});
    ASSERT_EQ(m_facade->startMirror(), 0);
    auto again = framesAfter(sent, kSetupSize + kConnectSize);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(be32(again[0], 4), kSetupRqst);
    EXPECT_EQ(be32(again[0], 32), 1u) << "the same call is set up again";
    EXPECT_EQ(be32(again[1], 4), kConnectRqst);
    EXPECT_EQ(m_pump->last("setDestination").ints, (std::vector<long>{6000, 6002}));
    EXPECT_EQ(m_pump->count("start"), 2u);
}

// What the pump's start answers decides whether the call goes on: a stream that
// does not start must not leave the box waiting for pictures nor the program
// showing that it mirrors.
struct PumpStartCase {
    int pumpResult;
    int startMirrorResult;
    bool hangsUp;
    bool streams = true;   // whether the pump then streams, for a start result of 0 or more
    int paramsResult = 0;  // what setParams answers
};

class PumpStartTest : public MirrorTest, public ::testing::WithParamInterface<PumpStartCase> {};

TEST_P(PumpStartTest, StartResultDecidesTheCall) {
    const PumpStartCase c = GetParam();
    m_pump->setStartResult(c.pumpResult, c.pumpResult >= 0 && c.streams);
    m_pump->setParamsResult(c.paramsResult);
    scriptWholeStart();
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_facade->startMirror(), c.startMirrorResult);
    const size_t sent = kLoginSize + kSetupSize + kConnectSize;
    if (c.hangsUp) {
        auto after = framesAfter(sent, kHangupSize);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(be32(after[0], 4), kHangupRqst);
        EXPECT_EQ(m_pump->isRunning(), 0);
        EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED) << "the call is dropped";
    } else {
        ASSERT_TRUE(m_box.waitReceived(sent));
        usleep(300 * 1000);  // longer than the stream watch's interval
        EXPECT_EQ(frames().size(), 3u) << "no hang-up";
    }
    EXPECT_TRUE(m_notify.callEnds().empty());
}

INSTANTIATE_TEST_SUITE_P(Mirror, PumpStartTest,
                         ::testing::Values(PumpStartCase{-11, CONDUCTOR_SHARE_REFUSED, true},    // share refused
                                           PumpStartCase{-13, CONDUCTOR_SHARE_CANCELLED, true},  // dialog cancelled
                                           PumpStartCase{-10, CONDUCTOR_NO_SCREEN_SHARE, true},  // no portal backend
                                           PumpStartCase{-14, CONDUCTOR_NO_SHARE_STREAM, true},  // granted, no stream
                                           PumpStartCase{-4, CONDUCTOR_CAPTURE_FAILED, true},   // no display
                                           PumpStartCase{0, CONDUCTOR_CAPTURE_FAILED, true, false},  // says 0, streams not
                                           PumpStartCase{0, CONDUCTOR_CAPTURE_FAILED, true, true, -2},  // refuses the profile
                                           PumpStartCase{1, 0, false}));  // streaming without sound

// The box hangs up, or the connection drops, while the pump starts (on Wayland
// the user may sit in the share dialog meanwhile): the start fails with the
// reason, the pump is stopped, and the program is not left showing a call that
// is over.
struct EndDuringStartCase {
    const char* name;
    bool hangUp;  // the box hangs up; otherwise its connection is reset
    int result;
};

class EndDuringPumpStartTest : public MirrorTest, public ::testing::WithParamInterface<EndDuringStartCase> {};

TEST_P(EndDuringPumpStartTest, StartFailsWithTheReason) {
    const EndDuringStartCase& c = GetParam();
    scriptWholeStart();
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    m_pump->setObserver([this, &c](const RecordingMediaPump::Call& call) {
        if (call.op != "start") return;
        if (c.hangUp)
            m_box.send(hangupRqst(kCallId, 1));
        else
            m_box.reset();
        EXPECT_TRUE(m_notify.waitCallEnds(1));
    });
    EXPECT_EQ(m_facade->startMirror(), c.result);
    m_pump->setObserver({});
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_EQ(m_pump->ops().back(), "stop");
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{c.result});
    usleep(300 * 1000);  // longer than the stream watch's interval: none runs
    EXPECT_EQ(m_notify.callEnds().size(), 1u);
    if (!c.hangUp) return;
    // A hung-up call is set up again by the next start, as after a call.
    const size_t sent = kLoginSize + kSetupSize + kConnectSize;
    m_box.setScript({{sent + kSetupSize, setupRsp(kCallId, 1, 0, 6000, 6002)}});
    EXPECT_EQ(m_facade->startMirror(), 0);
    EXPECT_EQ(m_pump->isRunning(), 1);
}

INSTANTIATE_TEST_SUITE_P(Mirror, EndDuringPumpStartTest,
                         ::testing::Values(EndDuringStartCase{"BoxHangsUp", true, 2},
                                           EndDuringStartCase{"ConnectionDrops", false, CONDUCTOR_CONNECT_FAILED}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program that ends while the facade waits for the box cancels the wait from
// another thread: the wait under way answers at once, and so does every later one.
struct CancelCase {
    const char* name;
    bool duringSetup;  // the login is answered and the setup is not; else nothing is
};

class CancelWaitsTest : public MirrorTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelWaitsTest, TheWaitUnderWayAndLaterOnesAnswerCancelled) {
    const CancelCase& c = GetParam();
    if (c.duringSetup) m_box.setScript({{kLoginSize, loginRsp(0, kCallId)}});
    const size_t asked = c.duringSetup ? kLoginSize + kSetupSize : kLoginSize;
    std::thread ending([this, asked] {
        // Once the box has the request, that is, while the facade waits.
        EXPECT_TRUE(m_box.waitReceived(asked));
        EXPECT_EQ(m_facade->cancelWaits(), 0);
    });
    int result = m_facade->connectServer("127.0.0.1", m_box.port());
    if (c.duringSetup) {
        EXPECT_EQ(result, 0);
        result = m_facade->startMirror();
    }
    ending.join();
    // A time-out would have answered CONDUCTOR_NO_ANSWER, after 10 s.
    EXPECT_EQ(result, CONDUCTOR_CANCELLED);
    EXPECT_EQ(m_pump->count("start"), 0u);
    EXPECT_EQ(m_pump->count("cancelStart"), 1u) << "a start in the share dialog would give up too";
    EXPECT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), CONDUCTOR_CANCELLED);
}

// The window the share dialog belongs to goes to the pump as the program named
// it; a form the pump refuses is the facade's failure.
TEST_F(MirrorTest, TheParentWindowGoesToThePump) {
    EXPECT_EQ(m_facade->setParentWindow("wayland:a1b2"), 0);
    EXPECT_EQ(m_pump->last("setParentWindow").text, "wayland:a1b2");
    EXPECT_EQ(m_facade->setParentWindow("window 7"), CONDUCTOR_FAILED);
    EXPECT_EQ(m_pump->last("setParentWindow").text, "window 7");
    EXPECT_EQ(m_facade->setParentWindow(nullptr), 0);
    EXPECT_EQ(m_pump->last("setParentWindow").text, "");
}

// What to share goes to the pump as the program said it; too long a text is
// the facade's failure.
TEST_F(MirrorTest, TheWindowToShareGoesToThePump) {
    EXPECT_EQ(m_facade->setShareWindow("pick"), 0);
    EXPECT_EQ(m_pump->last("setShareWindow").text, "pick");
    EXPECT_EQ(m_facade->setShareWindow(std::string(256, 'w').c_str()), CONDUCTOR_FAILED);
    EXPECT_EQ(m_facade->setShareWindow(nullptr), 0);
    EXPECT_EQ(m_pump->last("setShareWindow").text, "");
}

// Cancelled while the pump's start waits in the desktop's dialog: the pump gives
// up (as a refused share), and the facade answers CONDUCTOR_CANCELLED, hangs up
// and leaves nothing streaming.
TEST_F(MirrorTest, CancelledWhileThePumpStartsEndsTheCall) {
    scriptWholeStart();
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    m_pump->setObserver([this](const RecordingMediaPump::Call& call) {
        if (call.op != "start") return;
        std::thread([this] { m_facade->cancelWaits(); }).join();
    });
    m_pump->setStartResult(-11);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_CANCELLED);
    m_pump->setObserver({});
    EXPECT_EQ(m_pump->isRunning(), 0);
    auto after = framesAfter(kLoginSize + kSetupSize + kConnectSize, kHangupSize);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(be32(after[0], 4), kHangupRqst);
}

INSTANTIATE_TEST_SUITE_P(Mirror, CancelWaitsTest,
                         ::testing::Values(CancelCase{"Login", false}, CancelCase{"Setup", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the sound streams with the picture: the pump's positive start result
// (streaming, the sound missing) and a box that offers no sound port.
struct SoundCase {
    const char* name;
    int pumpResult;
    uint32_t audioPort;
    int sound;
};

class MirrorSoundTest : public MirrorTest, public ::testing::WithParamInterface<SoundCase> {};

TEST_P(MirrorSoundTest, TheStartSaysWhetherTheSoundStreams) {
    const SoundCase& c = GetParam();
    m_pump->setStartResult(c.pumpResult, true);
    scriptWholeStart(0x00015678, c.audioPort);
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    ASSERT_EQ(m_facade->startMirror(), 0);
    EXPECT_EQ(m_facade->mirrorSound(), c.sound);
    // The next start says it anew.
    EXPECT_EQ(m_facade->stopMirror(), 0);
    m_pump->setStartResult(0, true);
    const size_t sent = kLoginSize + kSetupSize + kConnectSize + kHangupSize;
    ASSERT_TRUE(m_box.waitReceived(sent));
    m_box.setScript({{sent + kSetupSize, setupRsp(kCallId, 1, 0, 6000, 6002)}});
    ASSERT_EQ(m_facade->startMirror(), 0);
    EXPECT_EQ(m_facade->mirrorSound(), SOUND_STREAMS);
}

INSTANTIATE_TEST_SUITE_P(Mirror, MirrorSoundTest,
                         ::testing::Values(SoundCase{"Streams", 0, 0xFFFFABCD, SOUND_STREAMS},
                                           SoundCase{"NoSoundHere", 1, 0xFFFFABCD, SOUND_UNAVAILABLE},
                                           SoundCase{"BoxTakesNone", 0, 0, SOUND_BOX_TAKES_NONE}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SelfEndCase {
    const char* name;
    int pumpReason;  // what mediaPumpEndReason answers
    Reason told;
};

class StreamEndTest : public MirrorTest, public ::testing::WithParamInterface<SelfEndCase> {};

// The desktop ended the share (-11) or the capture sent no picture (-12): the
// call is hung up, and the program hears that reason once.
TEST_P(StreamEndTest, StreamEndingByItselfHangsUpAndTellsTheProgram) {
    startMirroring();
    const size_t sent = kLoginSize + kSetupSize + kConnectSize;
    m_pump->endStream(GetParam().pumpReason);
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{GetParam().told});
    auto after = framesAfter(sent, kHangupSize);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(be32(after[0], 4), kHangupRqst);
    // What the program does on callEnd; nothing more is sent or reported.
    EXPECT_EQ(m_facade->stopMirror(), 0);
    usleep(300 * 1000);
    EXPECT_EQ(m_notify.callEnds().size(), 1u);
    EXPECT_EQ(frames().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Mirror, StreamEndTest,
                         ::testing::Values(SelfEndCase{"ShareEnded", -11, CONDUCTOR_SHARE_REFUSED},
                                           SelfEndCase{"NoPicture", -12, CONDUCTOR_NO_PICTURE}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SilenceCase {
    const char* name;
    int64_t silenceMs;  // what the pump says of the box's RTCP
    int64_t usualGapMs;
    bool lost;
};

class SilentBoxTest : public MirrorTest, public ::testing::WithParamInterface<SilenceCase> {};

// A box whose RTCP stopped for 5 s is lost as a closed connection is: the call
// is hung up, the program hears callEnd(-6) once, and the session goes with its
// connection. A box that never sent RTCP (-1), or one still within the bound,
// keeps its call; so does one that reports seldom, for five of its gaps.
TEST_P(SilentBoxTest, SilenceOfFiveSecondsEndsTheCallAsALostConnection) {
    const SilenceCase& c = GetParam();
    startMirroring();
    const size_t sent = kLoginSize + kSetupSize + kConnectSize;
    m_pump->setFeedbackSilence(c.silenceMs, c.usualGapMs);
    if (!c.lost) {
        usleep(1000 * 1000);  // four intervals of the stream watch
        EXPECT_TRUE(m_notify.callEnds().empty());
        EXPECT_EQ(frames().size(), 3u) << "no hang-up";
        EXPECT_EQ(m_facade->requestFullscreen(), 0) << "the call is still there";
        return;
    }
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{CONDUCTOR_CONNECT_FAILED});
    auto after = framesAfter(sent, kHangupSize);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(be32(after[0], 4), kHangupRqst);
    // What the program does on callEnd: the pump stops, the connection closes,
    // and its closing is not reported as a second end.
    EXPECT_EQ(m_facade->stopMirror(), 0);
    EXPECT_EQ(m_pump->count("stop"), 1u);
    EXPECT_TRUE(m_box.waitPeerClosed(std::chrono::seconds(2)));
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
    usleep(300 * 1000);
    EXPECT_EQ(m_notify.callEnds().size(), 1u);
    // The box is back: a new login and call work as ever.
    m_pump->setFeedbackSilence(-1);
    EXPECT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_facade->startMirror(), 0);
}

INSTANTIATE_TEST_SUITE_P(Mirror, SilentBoxTest,
                         ::testing::Values(SilenceCase{"NoRtcpAtAll", -1, 0, false},
                                           SilenceCase{"JustBelowTheBound", 4900, 800, false},
                                           SilenceCase{"FiveSeconds", 5000, 800, true},
                                           SilenceCase{"SeldomReporterWithinFiveGaps", 24000, 5000, false},
                                           SilenceCase{"SeldomReporterPastFiveGaps", 25000, 5000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Values given for one run (the command line's --fps, --size, --bitrate) stand
// in for the profile's: the box is told them and the pump gets them, until the
// next mode change reads the profile again.
TEST_F(MirrorTest, ParamsGivenForARunStandInForTheProfile) {
    EXPECT_EQ(m_facade->setMirrorParams(nullptr), CONDUCTOR_NULL_RECORD);
    EXPECT_EQ(m_facade->mirrorParams(nullptr), CONDUCTOR_NULL_RECORD);
    MirrorParams profile{};
    ASSERT_EQ(m_facade->mirrorParams(&profile), 0);
    EXPECT_EQ(profile.width, 1600) << "the profile's values";
    const MirrorParams run{24, 1280, 720, 2, 21, 3000};
    ASSERT_EQ(m_facade->setMirrorParams(&run), 0);
    MirrorParams now{};
    ASSERT_EQ(m_facade->mirrorParams(&now), 0);
    EXPECT_EQ(now.framerate, 24);
    EXPECT_EQ(m_pump->last("setParams").params.width, 1280);
    startMirroring();
    auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    const size_t c = 36;  // the connect request's _MediaDesp
    EXPECT_EQ(be32(f[2], c + 60), 1280u);
    EXPECT_EQ(be32(f[2], c + 64), 720u);
    EXPECT_EQ(be32(f[2], c + 68), 24u);
    EXPECT_EQ(be32(f[2], c + 72), 3000u);
    const MirrorParams streamed = m_pump->last("setParams").params;
    EXPECT_EQ((std::vector<int>{streamed.framerate, streamed.width, streamed.height, streamed.preset, streamed.rf,
                                streamed.maxbitrate}),
              (std::vector<int>{24, 1280, 720, 2, 21, 3000}));

    // While a call exists the box hears of the change at once, as for a mode.
    const MirrorParams smaller{15, 960, 540, 0, 23, 2000};
    EXPECT_EQ(m_facade->setMirrorParams(&smaller), 0);
    auto update = framesAfter(kLoginSize + kSetupSize + kConnectSize, kModifySize);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(be32(update[0], 4), kModifyRqst);
    EXPECT_EQ(be32(update[0], 36 + 52), 2u) << "the mode's scene stays";

    ASSERT_EQ(m_facade->setMirrorMode(RealtimeVideo), 0);
    EXPECT_EQ(m_pump->last("setParams").params.width, 1600) << "the profile again";
}

TEST_F(MirrorTest, ModifyFromTheBoxReportsFullScreenAndModeChangesCarryIt) {
    startMirroring();
    size_t sent = kLoginSize + kSetupSize + kConnectSize;
    m_box.send(modifyRqst(kCallId, 1, -1));
    ASSERT_TRUE(m_notify.waitUpdates(1));
    // Full screen on: a mode change asks for full screen again, with its scene.
    EXPECT_EQ(m_facade->setMirrorMode(Performance), 0);
    EXPECT_EQ(m_facade->setMirrorMode(General), 0);  // mode 0 keeps the scene code
    m_box.send(modifyRqst(kCallId, 1, 0));
    ASSERT_TRUE(m_notify.waitUpdates(2));
    EXPECT_EQ(m_notify.updates(), (std::vector<bool>{true, false}));
    EXPECT_EQ(m_facade->setMirrorMode(RealtimeVideo), 0);
    EXPECT_EQ(m_facade->setMirrorMode(General), 0);

    auto updates = framesAfter(sent, 4 * kModifySize);
    ASSERT_EQ(updates.size(), 4u);
    struct Expect {
        uint32_t scene, size;
    } expected[] = {{0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}, {2, 0}, {2, 0}};
    for (size_t i = 0; i < 4; ++i) {
        const Bytes& u = updates[i];
        EXPECT_EQ(be32(u, 4), kModifyRqst);
        EXPECT_EQ(be32(u, 36), 3u);
        EXPECT_EQ(be32(u, 36 + 52), expected[i].scene) << i;
        EXPECT_EQ(be32(u, 36 + 60), expected[i].size) << i;
        EXPECT_EQ(be32(u, 36 + 64), expected[i].size) << i;
    }
}

TEST_F(MirrorTest, FullScreenRequestsNeedACall) {
    EXPECT_EQ(m_facade->requestFullscreen(), CONDUCTOR_FAILED);
    EXPECT_EQ(m_facade->exitFullscreen(), CONDUCTOR_FAILED);
    startMirroring();
    const size_t sent = kLoginSize + kSetupSize + kConnectSize;
    EXPECT_EQ(m_facade->requestFullscreen(), 0);
    EXPECT_EQ(m_facade->exitFullscreen(), 0);
    auto u = framesAfter(sent, 2 * kModifySize);
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(be32(u[0], 36 + 60), 0xFFFFFFFFu);
    EXPECT_EQ(be32(u[0], 36 + 52), 2u);
    EXPECT_EQ(be32(u[1], 36 + 60), 0u);
}

TEST_F(MirrorTest, KeyFrameRequestReachesThePump) {
    startMirroring();
    m_box.send(iframeRqst(kCallId, 1));
    EXPECT_TRUE(m_pump->waitForCount("requestKeyFrame", 1, kWait));
}

TEST_F(MirrorTest, LostConnectionEndsTheCallAndTheSession) {
    startMirroring();
    m_box.reset();
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{CONDUCTOR_CONNECT_FAILED});
    EXPECT_EQ(m_facade->stopMirror(), 0);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
}

// ---- getting a lost call back ------------------------------------------------

using State = RecordingResume::State;

class ResumeTest : public MirrorTest {
protected:
    void TearDown() override { m_facade.reset(); }  // before m_resume goes
    void enableResume(int seconds) {
        m_dir.write("TavoClient.ini", std::string(kTestProfiles) + "[Resume]\nseconds=" + std::to_string(seconds) + "\n");
        ASSERT_EQ(m_facade->setResumeNotify(&m_resume), 0);
    }
    // A box of its own that can go away for good (its port then refuses).
    std::unique_ptr<ScriptedBox> startOnOwnBox() {
        auto box = std::make_unique<ScriptedBox>();
        box->setScript({{kLoginSize, loginRsp(0, kCallId)},
                        {kLoginSize + kSetupSize, setupRsp(kCallId, 1, 0, 0x5678, 0xABCD)}});
        EXPECT_EQ(m_facade->connectServer("127.0.0.1", box->port()), 0);
        EXPECT_EQ(m_facade->startMirror(), 0);
        return box;
    }
    RecordingResume m_resume;
};

// The box's connection is lost while mirroring: no call end; the stream stops,
// the program hears "reconnecting", and the facade logs in again, sets the call
// up with the same profile, streams to the new ports and asks for a key frame.
// The watch goes on afterwards: a second loss is mended the same way.
TEST_F(ResumeTest, ALostConnectionIsGotBackWithTheSameProfile) {
    enableResume(10);
    startMirroring();
    m_pump->clear();
    m_box.setNextScript({{kLoginSize, loginRsp(0, kCallId)},
                     {kLoginSize + kSetupSize, setupRsp(kCallId, 1, 0, 6000, 6002)}});
    m_box.reset();
    ASSERT_TRUE(m_resume.waitStates(2));
    EXPECT_EQ(m_resume.states(), (std::vector<State>{{CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED},
                                                     {CONDUCTOR_STATE_MIRRORING, 0}}));
    EXPECT_TRUE(m_notify.callEnds().empty());
    EXPECT_EQ(m_box.connections(), 2);
    ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize));
    auto f = frames();  // the new connection's
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(be32(f[0], 4), kLoginRqst);
    EXPECT_EQ(be32(f[1], 4), kSetupRqst);
    EXPECT_EQ(be32(f[1], 28 + 264 + 52), 2u) << "scene of RealtimeVideo";
    EXPECT_EQ(be32(f[2], 4), kConnectRqst);
    EXPECT_EQ(be32(f[2], 36 + 60), 1600u);
    EXPECT_EQ(be32(f[2], 36 + 64), 900u);
    EXPECT_EQ(be32(f[2], 36 + 68), 30u);
    EXPECT_EQ(be32(f[2], 36 + 72), 8000u);
    EXPECT_EQ(m_pump->ops(), (std::vector<std::string>{"stop", "setDestination", "setParams", "start", "requestKeyFrame"}));
    EXPECT_EQ(m_pump->last("setDestination").ints, (std::vector<long>{6000, 6002}));
    EXPECT_EQ(m_pump->last("setParams").params.framerate, 30);
    EXPECT_NE(m_pump->isRunning(), 0);

    m_box.reset();
    ASSERT_TRUE(m_resume.waitStates(4));
    EXPECT_EQ(m_resume.states().back(), (State{CONDUCTOR_STATE_MIRRORING, 0}));
    EXPECT_EQ(m_box.connections(), 3);
    EXPECT_TRUE(m_notify.callEnds().empty());
    // The user's stop ends the call the usual way.
    ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize));
    EXPECT_EQ(m_facade->stopMirror(), 0);
    auto after = framesAfter(kLoginSize + kSetupSize + kConnectSize, kHangupSize);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(be32(after[0], 4), kHangupRqst);
}

// A box that fell silent (RTCP) is got back the same way.
TEST_F(ResumeTest, ASilentBoxIsGotBack) {
    enableResume(10);
    // The new stream's box talks again.
    m_resume.onState = [this](int32_t state) {
        if (state == CONDUCTOR_STATE_RECONNECTING) m_pump->setFeedbackSilence(-1);
    };
    startMirroring();
    m_pump->setFeedbackSilence(5000, 800);
    ASSERT_TRUE(m_resume.waitStates(2));
    EXPECT_EQ(m_resume.states(), (std::vector<State>{{CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED},
                                                     {CONDUCTOR_STATE_MIRRORING, 0}}));
    EXPECT_TRUE(m_notify.callEnds().empty());
    EXPECT_EQ(m_box.connections(), 2);
}

// A box that stays away: the final lost connection once the setting's time has
// passed, as without resume; nothing more is tried afterwards.
TEST_F(ResumeTest, ABoxThatStaysAwayEndsTheCallAfterTheSetting) {
    enableResume(2);
    auto box = startOnOwnBox();
    const auto lostAt = std::chrono::steady_clock::now();
    box.reset();  // gone: its port refuses
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count();
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{CONDUCTOR_CONNECT_FAILED});
    EXPECT_GE(s, 2.0);
    EXPECT_LT(s, 15.0) << "tried long past the setting";
    EXPECT_EQ(m_resume.states(), (std::vector<State>{{CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED}}));
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_dir.waitLog("not back after 2 s"));
    EXPECT_EQ(m_facade->stopMirror(), 0);
}

// A box that takes connections and answers nothing (stopped, its kernel still
// accepting): the waits for it end with the setting's time, not 10 s each.
TEST_F(ResumeTest, ABoxThatAnswersNothingEndsTheCallAtTheSettingToo) {
    enableResume(2);
    startMirroring();
    m_box.setNextScript({});
    const auto lostAt = std::chrono::steady_clock::now();
    m_box.reset();
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count();
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{CONDUCTOR_CONNECT_FAILED});
    EXPECT_GE(s, 2.0);
    EXPECT_LT(s, 8.0) << "a wait for the box went past the setting";
    EXPECT_GE(m_box.connections(), 2);
}

// The user's stop while the facade tries ends it at once, even while it waits
// for a box that accepted the connection and does not answer the login.
TEST_F(ResumeTest, AStopWhileReconnectingEndsIt) {
    enableResume(60);
    startMirroring();
    m_box.setNextScript({});
    m_box.reset();
    ASSERT_TRUE(m_resume.waitStates(1));
    for (int i = 0; i < 1000 && m_box.connections() < 2; ++i) usleep(10 * 1000);  // bounded: 10 s
    ASSERT_EQ(m_box.connections(), 2);
    ASSERT_TRUE(m_box.waitReceived(kLoginSize)) << "the new login, which is never answered";
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(m_facade->stopMirror(), 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count();
    EXPECT_LT(s, 5.0) << "the stop waited for the box's answer";
    usleep(600 * 1000);
    EXPECT_EQ(m_resume.states().size(), 1u);
    EXPECT_TRUE(m_notify.callEnds().empty()) << "the program stopped it: nothing to tell";
    EXPECT_EQ(m_pump->isRunning(), 0);
    EXPECT_EQ(m_box.connections(), 2);
}

struct FinalAnswerCase {
    const char* name;
    std::vector<tavo_test::ScriptStep> script;  // what the box answers the new connection
    Reason end;
};

class ResumeRefusedTest : public ResumeTest, public ::testing::WithParamInterface<FinalAnswerCase> {};

// The box's refusal of the new login or call ends it for good, reported once.
TEST_P(ResumeRefusedTest, ARefusalEndsItForGood) {
    enableResume(60);
    startMirroring();
    m_box.setNextScript(GetParam().script);
    m_box.reset();
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{GetParam().end});
    usleep(800 * 1000);  // past a few pauses between attempts
    EXPECT_EQ(m_box.connections(), 2) << "tried again after a refusal";
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{GetParam().end}) << "reported once";
    EXPECT_EQ(m_resume.states(), (std::vector<State>{{CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED}}));
}

INSTANTIATE_TEST_SUITE_P(
    Resume, ResumeRefusedTest,
    ::testing::Values(FinalAnswerCase{"ScreenFull",
                                      {{kLoginSize, loginRsp(0, kCallId)},
                                       {kLoginSize + kSetupSize, setupRsp(kCallId, 1, -15, 1, 2)}},
                                      CONDUCTOR_SCREEN_FULL},
                      FinalAnswerCase{"LoginRefused", {{kLoginSize, loginRsp(-4, 0)}}, -4}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoResumeCase {
    const char* name;
    bool notify;
    int seconds;
};

class NoResumeTest : public ResumeTest, public ::testing::WithParamInterface<NoResumeCase> {};

// Without a resume notify object, or with 0 seconds, a loss ends the call at
// once as it always did; and the box's own hang-up always does.
TEST_P(NoResumeTest, TheLossEndsTheCallAtOnce) {
    const NoResumeCase& c = GetParam();
    m_dir.write("TavoClient.ini", std::string(kTestProfiles) + "[Resume]\nseconds=" + std::to_string(c.seconds) + "\n");
    if (c.notify) {
        ASSERT_EQ(m_facade->setResumeNotify(&m_resume), 0);
    }
    startMirroring();
    m_box.reset();
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{CONDUCTOR_CONNECT_FAILED});
    EXPECT_TRUE(m_resume.states().empty());
    EXPECT_NE(m_pump->isRunning(), 0) << "the program stops the stream, as before";
    EXPECT_EQ(m_facade->stopMirror(), 0);
    EXPECT_EQ(m_box.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Resume, NoResumeTest,
                         ::testing::Values(NoResumeCase{"NoNotifyObject", false, 60}, NoResumeCase{"ZeroSeconds", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResumeTest, TheBoxsHangUpEndsItForGood) {
    enableResume(60);
    startMirroring();
    m_box.send(hangupRqst(kCallId, 1));
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{2});
    EXPECT_EQ(m_facade->stopMirror(), 0);  // what the program does on callEnd
    m_box.reset();
    usleep(600 * 1000);
    EXPECT_TRUE(m_resume.states().empty());
    EXPECT_EQ(m_box.connections(), 1);
}

struct BadMessageCase {
    const char* name;
    Bytes message;
    Reason reason;
};

class MirrorErrorTest : public MirrorTest, public ::testing::WithParamInterface<BadMessageCase> {};

// The session is dropped; the program must hear of it or it would stay "mirroring".
TEST_P(MirrorErrorTest, SessionErrorWhileMirroringEndsTheCall) {
    startMirroring();
    m_box.send(GetParam().message);
    ASSERT_TRUE(m_notify.waitCallEnds(1));
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{GetParam().reason});
    // Dropped at once, not only at the program's next call.
    EXPECT_TRUE(m_box.waitPeerClosed(std::chrono::seconds(2)));
    EXPECT_EQ(m_facade->stopMirror(), 0);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Mirror, MirrorErrorTest,
                         ::testing::Values(BadMessageCase{"Undecodable", message(kModifyRqst, 100), CONDUCTOR_UNDECODABLE},
                                           BadMessageCase{"UnknownCall", hangupRqst(kCallId, 99), CONDUCTOR_UNKNOWN_CALL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MirrorTest, ConnectWhileMirroringStopsLogsInAgainAndRestarts) {
    startMirroring();
    m_pump->clear();
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_box.connections(), 2);
    // startMirror returns once the connect request is sent, not once the box has it.
    ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize));
    auto f = frames();  // the new connection's record
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(be32(f[0], 4), kLoginRqst);
    EXPECT_EQ(be32(f[1], 4), kSetupRqst);
    EXPECT_EQ(be32(f[2], 4), kConnectRqst);
    EXPECT_EQ(m_pump->ops(), (std::vector<std::string>{"stop", "setDestination", "setParams", "start"}));
    EXPECT_NE(m_dir.log().find("session hangup call, in io thread."), std::string::npos)
        << "the first connection's call was hung up";
    EXPECT_TRUE(m_notify.callEnds().empty());
}

TEST_F(MirrorTest, NothingIsSentWithoutASessionOrForABadAddress) {
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
    for (const char* bad : {"localhost", "127.0.0", "127.0.0.1.1", "127.0.0.256", ""}) {
        EXPECT_EQ(m_facade->connectServer(bad, m_box.port()), CONDUCTOR_BAD_ADDRESS) << bad;
    }
    EXPECT_EQ(m_facade->connectServer(nullptr, m_box.port()), CONDUCTOR_BAD_ADDRESS);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
    EXPECT_FALSE(m_box.waitConnected(std::chrono::milliseconds(300)));
    EXPECT_EQ(m_box.connections(), 0);
}

TEST_F(MirrorTest, StopWhileIdleDoesNothing) {
    scriptWholeStart();
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_facade->stopMirror(), 0);
    EXPECT_EQ(m_pump->count("stop"), 0u);
    EXPECT_EQ(m_dir.log().find("(Conductor::stopMirror)"), std::string::npos);
    EXPECT_FALSE(m_box.waitReceived(kLoginSize + 1, std::chrono::milliseconds(300))) << "no hang-up";
}

TEST_F(MirrorTest, BoxThatNeverAnswersTheLoginEndsTheWait) {
    EXPECT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), CONDUCTOR_NO_ANSWER);
    // The late answer belongs to a session given up: it cannot count for the next one.
    m_box.send(loginRsp(0, kCallId));
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED);
    scriptWholeStart();
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_facade->startMirror(), 0);
}

// A box that answers the setup twice, then never again: the repeated answer must
// not be taken for the next setup's.
TEST_F(MirrorTest, RepeatedSetupAnswerCannotEndALaterWait) {
    const Bytes accepted = setupRsp(kCallId, 1, 0, 5000, 5002);
    m_box.setScript({{kLoginSize, loginRsp(0, kCallId)}, {kLoginSize + kSetupSize, concat(accepted, accepted)}});
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    ASSERT_EQ(m_facade->startMirror(), 0);
    size_t sent = kLoginSize + kSetupSize + kConnectSize;
    ASSERT_TRUE(m_box.waitReceived(sent));
    ASSERT_TRUE(m_dir.waitLog("no setup waiting, answer ignored"));
    EXPECT_FALSE(m_box.waitReceived(sent + 1, std::chrono::milliseconds(300))) << "one connect only";
    EXPECT_EQ(m_facade->stopMirror(), 0);
    sent += kHangupSize;
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_NO_ANSWER);
    auto after = framesAfter(sent, kSetupSize + kHangupSize);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(be32(after[0], 4), kSetupRqst);
    EXPECT_EQ(be32(after[1], 4), kHangupRqst) << "the unanswered call is hung up";
    EXPECT_EQ(m_pump->count("start"), 1u);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_FAILED) << "the unanswered call was given up";
}

// The box keeps talking while the program destroys the facade: callbacks that
// are still on their way must go nowhere (run under ASan to see the difference).
TEST_F(MirrorTest, DestructionWhileTheBoxTalksReachesNoFreedFacade) {
    startMirroring();
    Bytes burst;
    for (int i = 0; i < 200; ++i) burst = concat(burst, modifyRqst(kCallId, 1, i % 2 ? -1 : 0));
    m_box.send(burst);
    ASSERT_TRUE(m_notify.waitUpdates(1));
    m_facade.reset();
    const size_t seen = m_notify.updates().size();
    m_box.send(burst);
    EXPECT_FALSE(m_notify.waitUpdatesFor(seen + 1, std::chrono::milliseconds(300)));
}

}  // namespace


namespace {

// A notify object whose callEnd stays inside for a while, as a program's slow
// handler might; it records when it was entered and when it returned.
class SlowCallEnd : public ConductorNotify {
public:
    void serverFound(const ServerRecord*) override {}
    void callUpdate(bool) override {}
    void callEnd(const Reason&) override {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        returned = true;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
};

class ErrorCallbackTest : public ::testing::TestWithParam<BadMessageCase> {};

// No callback may run once the facade is gone: the destructor waits for an error
// callback that is still inside the program's notify object.
TEST_P(ErrorCallbackTest, DestructorWaitsForTheRunningCallback) {
    ScratchDir dir;
    dir.write("TavoClient.ini", kTestProfiles);
    ScriptedBox box;
    SlowCallEnd notify;
    std::unique_ptr<ConductorIntf> facade(createConductor(&notify));
    ASSERT_EQ(facade->setMirrorMode(RealtimeVideo), 0);
    box.setScript({{kLoginSize, loginRsp(0, kCallId)}, {kLoginSize + kSetupSize, setupRsp(kCallId, 1, 0, 5000, 5002)}});
    ASSERT_EQ(facade->connectServer("127.0.0.1", box.port()), 0);
    ASSERT_EQ(facade->startMirror(), 0);
    box.send(GetParam().message);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!notify.entered && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(notify.entered);
    facade.reset();
    EXPECT_TRUE(notify.returned) << "the destructor returned while callEnd was still running";
}

INSTANTIATE_TEST_SUITE_P(Mirror, ErrorCallbackTest,
                         ::testing::Values(BadMessageCase{"Undecodable", message(kModifyRqst, 100), CONDUCTOR_UNDECODABLE},
                                           BadMessageCase{"UnknownCall", hangupRqst(kCallId, 99), CONDUCTOR_UNKNOWN_CALL}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A session dropped for a bad message lets go of its connection at once, not
// only at the program's next call: the box must not believe a client is there.
TEST_F(MirrorTest, DroppedSessionClosesItsConnection) {
    m_box.setScript({{kLoginSize, loginRsp(0, kCallId)}, {kLoginSize + kSetupSize, message(kSetupRsp, 1175)}});
    ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
    EXPECT_EQ(m_facade->startMirror(), CONDUCTOR_UNDECODABLE);
    EXPECT_TRUE(m_box.waitPeerClosed(std::chrono::seconds(2)));
}

struct BadValueCase {
    const char* key;
    const char* value;
    const char* said;  // what the error names
};

class BadProfileValueTest : public MirrorTest, public ::testing::WithParamInterface<BadValueCase> {};

// A value the pump would refuse is refused before anything goes out, and named.
TEST_P(BadProfileValueTest, IsRefusedBeforeAnythingIsSent) {
    const BadValueCase& c = GetParam();
    std::string profile = std::string(kTestProfiles) + "[Login]\npassword=pw-never-logged\n";
    const std::string section = "[Screensharing]\n";
    const size_t at = profile.find(std::string(c.key) + "=", profile.find(section));
    profile.replace(at, profile.find('\n', at) - at, std::string(c.key) + "=" + c.value);
    m_dir.write("TavoClient.ini", profile);
    m_pump->clear();
    try {
        m_facade->setMirrorMode(Screensharing);
        ADD_FAILURE() << "no error for " << c.key << "=" << c.value;
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    }
    EXPECT_EQ(m_pump->count("setParams"), 0u);
    MirrorParams inForce{};
    ASSERT_EQ(m_facade->mirrorParams(&inForce), 0);
    EXPECT_EQ(inForce.framerate, 30) << "RealtimeVideo's values stay in force";

    MirrorParams bad = inForce;
    if (std::string(c.key) == "framerate") bad.framerate = std::atoi(c.value);
    if (std::string(c.key) == "width") bad.width = std::atoi(c.value);
    if (std::string(c.key) == "rf") bad.rf = std::atoi(c.value);
    EXPECT_EQ(m_facade->setMirrorParams(&bad), CONDUCTOR_FAILED);
    EXPECT_EQ(m_pump->count("setParams"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mirror, BadProfileValueTest,
                         ::testing::Values(BadValueCase{"framerate", "0", "Screensharing.framerate=0"},
                                           BadValueCase{"width", "-1", "Screensharing.width=-1"},
                                           BadValueCase{"rf", "9999", "Screensharing.rf=9999"}),
                         [](const auto& info) { return std::string(info.param.key); });

// Without a media pump (the media library could not make one) every media
// operation says so, and nothing is sent to a box.
TEST(NoPump, EveryMediaOperationFails) {
    ScratchDir dir;
    dir.write("TavoClient.ini", kTestProfiles);
    RecordingNotify notify;
    failNextMediaPumps(1);
    std::unique_ptr<ConductorIntf> facade(createConductor(&notify));
    ASSERT_TRUE(facade);
    EXPECT_EQ(facade->mediaPump(), nullptr);
    char name[128] = "";
    EXPECT_EQ(facade->screenCount(), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->setScreen(0), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->audioDeviceCount(), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->audioDeviceName(0, name), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->setAudioDevice(-3), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->setMirrorMode(RealtimeVideo), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->onDisplayChange(), 0);
    ScriptedBox box;
    box.setScript({{kLoginSize, loginRsp(0, kCallId)}});
    ASSERT_EQ(facade->connectServer("127.0.0.1", box.port()), 0);
    EXPECT_EQ(facade->startMirror(), CONDUCTOR_FAILED);
    EXPECT_EQ(facade->stopMirror(), 0);
    EXPECT_FALSE(box.waitReceived(kLoginSize + 1, std::chrono::milliseconds(300))) << "no call set up";
}

// The facade owns the pump it made.
TEST(PumpOwnership, DeletingTheFacadeDeletesItsPump) {
    ScratchDir dir;
    RecordingNotify notify;
    const int before = liveMediaPumps();
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<ConductorIntf> facade(createConductor(&notify));
        EXPECT_EQ(liveMediaPumps(), before + 1);
    }
    EXPECT_EQ(liveMediaPumps(), before);
}

// The package a user without a screen-share service is told to install, by the
// desktop the session says it runs (a list, names compared without case).
TEST(ScreenSharePackage, FollowsTheRunningDesktop) {
    ScratchDir dir;
    RecordingNotify notify;
    std::unique_ptr<ConductorIntf> facade(createConductor(&notify));
    ASSERT_TRUE(facade);
    const char* saved = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string old = saved ? saved : "";
    const struct {
        const char* desktop;  // null: unset
        const char* package;  // null: none known
    } cases[] = {
        {"GNOME", "xdg-desktop-portal-gnome"},
        {"ubuntu:GNOME", "xdg-desktop-portal-gnome"},
        {"KDE", "xdg-desktop-portal-kde"},
        {"sway", "xdg-desktop-portal-wlr"},
        {"SWAY", "xdg-desktop-portal-wlr"},
        {"Wayfire", "xdg-desktop-portal-wlr"},
        {"river", "xdg-desktop-portal-wlr"},
        {"XFCE", nullptr},
        {"", nullptr},
        {"::", nullptr},
        {"GNOMEX", nullptr},  // a name, not a part of one
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        if (c.desktop)
            setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
        else
            unsetenv("XDG_CURRENT_DESKTOP");
        const char* got = facade->screenSharePackage();
        EXPECT_STREQ(got, c.package) << (c.desktop ? c.desktop : "(unset)");
    }
    if (saved)
        setenv("XDG_CURRENT_DESKTOP", old.c_str(), 1);
    else
        unsetenv("XDG_CURRENT_DESKTOP");
}
