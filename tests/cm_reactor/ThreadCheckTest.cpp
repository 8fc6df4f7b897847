// The signalling stack's thread checks: an I/O-thread-only function called from
// another thread while the loop runs aborts and names itself; the same call on
// the I/O thread goes through. The call table's lock knows its holder.
#include "IoThreadTest.h"
#include "ReactorThread.h"
#include "SessionBase.h"
#include "TcpServer.h"
#include "ThreadCheck.h"
#include "ThreadRuleTest.h"

#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace tavo_test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AceEnvironment);

// A session bound to `thread`, with nothing above the message layer.
class BoundSession : public cm::SessionBase {
public:
    explicit BoundSession(cm::IOThread* thread) : cm::SessionBase(nullptr, thread) {}
    void onMessage(const uint8_t*, unsigned) override {}
    int onSessionClose(int) override { return 0; }
    using cm::SessionBase::lockedCalls;
    using cm::SessionBase::m_callsLock;
};

class NoTimer : public ACE_Event_Handler {};

struct IoOnlyCase {
    const char* name;
    const char* function;  // as the abort message names it
    std::function<void(cm::IOThread&)> call;
};

void PrintTo(const IoOnlyCase& c, std::ostream* os) { *os << c.name; }

const uint8_t kMessage[28] = {0x00, 0x01};

const IoOnlyCase kIoOnly[] = {
    {"SessionSend", "send",
     [](cm::IOThread& t) {
         BoundSession session(&t);
         EXPECT_EQ(cm::CM_NO_OBJECT, session.send(kMessage, sizeof kMessage));
     }},
    {"SessionRead", "onData",
     [](cm::IOThread& t) {
         BoundSession session(&t);
         session.onData(kMessage, 10);
         EXPECT_EQ(cm::SessionBase::BS_PART_HEADER, session.bufferState());
     }},
    {"ConnectionWriteHandler", "handle_output",
     [](cm::IOThread& t) {
         cm::TcpConnection* connection = cm::TcpConnection::create(nullptr, &t);
         EXPECT_EQ(0, connection->handle_output(ACE_INVALID_HANDLE));
         cm::TcpConnection::dispose(connection);
     }},
    {"Timer", "scheduleTimer",
     [](cm::IOThread& t) {
         NoTimer handler;
         const long id = t.scheduleTimer(&handler, nullptr, ACE_Time_Value(60), false);
         EXPECT_GE(id, 0);
         EXPECT_EQ(1, t.cancelTimer(id));
     }},
    {"ReceiveBuffer", "recvBuffer", [](cm::IOThread& t) { EXPECT_NE(nullptr, t.recvBuffer()); }},
};

class IoOnlyTest : public ThreadRuleTest<::testing::TestWithParam<IoOnlyCase>> {};

TEST_P(IoOnlyTest, AbortsOffTheIoThread) {
    const IoOnlyCase& c = GetParam();
    EXPECT_DEATH(
        {
            cm::IOThread thread;
            if (thread.start(true) != 0) std::_Exit(3);
            c.call(thread);
        },
        std::string(c.function) + ": not on the I/O thread");
}

TEST_P(IoOnlyTest, RunsOnTheIoThread) {
    const IoOnlyCase& c = GetParam();
    cm::IOThread thread;
    ASSERT_EQ(0, thread.start(true));
    EXPECT_TRUE(runOnIoThread(thread, [&] { c.call(thread); }));
}

INSTANTIATE_TEST_SUITE_P(ThreadCheck, IoOnlyTest, ::testing::ValuesIn(kIoOnly),
                         [](const auto& info) { return std::string(info.param.name); });

// Not bound to a thread, or bound to one whose loop does not run: nothing can race
// the object, so any thread may drive it (the framing tests and tear-down do).
TEST(ThreadCheck, IdleOrUnboundObjectsTakeAnyThread) {
    BoundSession unbound(nullptr);
    EXPECT_EQ(cm::CM_NO_OBJECT, unbound.send(kMessage, sizeof kMessage));
    cm::IOThread stopped;
    BoundSession idle(&stopped);
    EXPECT_EQ(cm::CM_NO_OBJECT, idle.send(kMessage, sizeof kMessage));
}

TEST(ThreadCheck, CheckedMutexKnowsItsHolder) {
    cm::CheckedMutex mutex;
    EXPECT_FALSE(mutex.heldByCaller());
    {
        ACE_Guard<cm::CheckedMutex> guard(mutex);
        EXPECT_TRUE(mutex.heldByCaller());
        bool seenByOther = true;
        std::thread([&] { seenByOther = mutex.heldByCaller(); }).join();
        EXPECT_FALSE(seenByOther);
    }
    EXPECT_FALSE(mutex.heldByCaller());
}

// The call table without its lock: the rule broken on purpose, which clang's
// analysis would refuse to compile.
bool callTableEmptyUnlocked(BoundSession& session) TC_NO_THREAD_SAFETY_ANALYSIS {
    return session.lockedCalls().empty();
}

TEST(ThreadCheck, CallTableWithoutItsLockAborts) {
#if !(defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS)
    GTEST_SKIP() << "built without TAVO_THREAD_CHECKS";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BoundSession session(nullptr);
    {
        cm::CheckedGuard guard(session.m_callsLock);
        EXPECT_TRUE(session.lockedCalls().empty());
    }
    EXPECT_DEATH(callTableEmptyUnlocked(session), "lockedCalls: m_callsLock not held");
}

}  // namespace
