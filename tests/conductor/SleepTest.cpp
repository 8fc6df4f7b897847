// The computer going to sleep while mirroring, against a stand-in for logind
// on a private system bus (tests/tools/fake-logind under tests/app/with-buses):
// the facade holds a delay inhibitor lock, and on PrepareForSleep(true) hangs
// the call up and stops the stream before it lets the lock go; after
// PrepareForSleep(false) it takes a new lock and gets the call back from the
// box, which is still there. A scripted box on loopback, the recording pump.
#include "BoxMessages.h"
#include "RecordingMediaPump.h"
#include "ScriptedBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

using namespace box_messages;
using namespace testing_support;
using tavo_test::ScriptedBox;
using tavo_test::splitFrames;

namespace {

constexpr uint32_t kCallId = 7;
using State = RecordingResume::State;

// The stand-in as a child process: commands on its standard input, what it
// saw on its standard output, read a line at a time (bounded waits).
class FakeLogind {
public:
    FakeLogind() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(FAKE_LOGIND, FAKE_LOGIND, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~FakeLogind() {
        if (m_in >= 0) close(m_in);  // end of input ends it
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    void send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(ssize_t(line.size()), write(m_in, line.data(), line.size()));
    }
    // The next line that starts with `word`, skipping others; "" after kWait.
    std::string waitFor(const std::string& word) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                m_seen.push_back(line);
                if (line.rfind(word, 0) == 0) return line;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "";
            char chunk[512];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0) return "";
            m_buffer.append(chunk, size_t(n));
        }
    }
    // Lines read so far that start with `word`.
    int seen(const std::string& word) const {
        int n = 0;
        for (const std::string& l : m_seen) n += l.rfind(word, 0) == 0;
        return n;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_seen;
};

class SleepTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr) << "run through tests/app/with-buses";
        ASSERT_EQ(m_logind.waitFor("ready"), "ready");
        m_dir.write("TavoClient.ini", std::string(kTestProfiles) + "[Resume]\nseconds=30\n");
        m_facade.reset(createConductor(&m_notify));
        ASSERT_TRUE(m_facade);
        m_pump = dynamic_cast<RecordingMediaPump*>(m_facade->mediaPump());
        ASSERT_TRUE(m_pump);
        ASSERT_EQ(m_facade->setMirrorMode(RealtimeVideo), 0);
        ASSERT_EQ(m_facade->setResumeNotify(&m_resume), 0);
        // The facade takes its lock as it starts.
        EXPECT_EQ(m_logind.waitFor("inhibit"), "inhibit sleep TavoClient delay");
    }
    void TearDown() override { m_facade.reset(); }

    void startMirroring() {
        m_box.setScript({{kLoginSize, loginRsp(0, kCallId)},
                         {kLoginSize + kSetupSize, setupRsp(kCallId, 1, 0, 0x15678, 0xABCD)}});
        ASSERT_EQ(m_facade->connectServer("127.0.0.1", m_box.port()), 0);
        ASSERT_EQ(m_facade->startMirror(), 0);
        ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize));
    }

    FakeLogind m_logind;
    ScratchDir m_dir;
    ScriptedBox m_box;
    RecordingNotify m_notify;
    RecordingResume m_resume;
    std::unique_ptr<ConductorIntf> m_facade;
    RecordingMediaPump* m_pump = nullptr;
};

TEST_F(SleepTest, TheMirroringStopsBeforeTheSleepAndComesBackAfterIt) {
    startMirroring();
    m_pump->clear();
    // The box's answers for the call after waking.
    m_box.setNextScript({{kLoginSize, loginRsp(0, kCallId)},
                         {kLoginSize + kSetupSize, setupRsp(kCallId, 1, 0, 6000, 6002)}});
    m_logind.send("sleep");
    // The lock goes only once the box was told and the stream stopped.
    ASSERT_FALSE(m_logind.waitFor("released").empty());
    EXPECT_EQ(m_pump->ops(), std::vector<std::string>{"stop"});
    ASSERT_TRUE(m_resume.waitStates(1));
    EXPECT_EQ(m_resume.states(), (std::vector<State>{{CONDUCTOR_STATE_RECONNECTING, CONDUCTOR_CONNECT_FAILED}}));
    ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize + kHangupSize));
    const auto f = splitFrames(m_box.received());
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(be32(f[3], 4), kHangupRqst);
    // Asleep: nothing is tried.
    usleep(700 * 1000);
    EXPECT_EQ(m_box.connections(), 1);
    EXPECT_TRUE(m_notify.callEnds().empty());

    m_logind.send("wake");
    EXPECT_EQ(m_logind.waitFor("inhibit"), "inhibit sleep TavoClient delay") << "a new lock for the next sleep";
    ASSERT_TRUE(m_resume.waitStates(2));
    EXPECT_EQ(m_resume.states().back(), (State{CONDUCTOR_STATE_MIRRORING, 0}));
    EXPECT_EQ(m_box.connections(), 2);
    EXPECT_EQ(m_pump->last("setDestination").ints, (std::vector<long>{6000, 6002}));
    EXPECT_NE(m_pump->isRunning(), 0);
    EXPECT_TRUE(m_notify.callEnds().empty());
}

// Not mirroring: the sleep only takes the lock's release, and waking a new lock.
TEST_F(SleepTest, IdleTheLockIsLetGoAtOnce) {
    m_logind.send("sleep");
    ASSERT_FALSE(m_logind.waitFor("released").empty());
    EXPECT_EQ(m_pump->count("stop"), 0u);
    m_logind.send("wake");
    EXPECT_EQ(m_logind.waitFor("inhibit"), "inhibit sleep TavoClient delay");
    EXPECT_TRUE(m_resume.states().empty());
    EXPECT_TRUE(m_notify.callEnds().empty());
}

// Without resume the sleep still stops the mirroring first: the box hears the
// hang-up and the program the lost connection, before the computer sleeps.
TEST_F(SleepTest, WithoutResumeTheCallEndsBeforeTheSleep) {
    ASSERT_EQ(m_facade->setResumeNotify(nullptr), 0);
    startMirroring();
    m_logind.send("sleep");
    ASSERT_FALSE(m_logind.waitFor("released").empty());
    EXPECT_EQ(m_notify.callEnds(), std::vector<Reason>{CONDUCTOR_CONNECT_FAILED});
    ASSERT_TRUE(m_box.waitReceived(kLoginSize + kSetupSize + kConnectSize + kHangupSize));
    EXPECT_EQ(be32(splitFrames(m_box.received()).back(), 4), kHangupRqst);
    EXPECT_TRUE(m_resume.states().empty());
}

}  // namespace
