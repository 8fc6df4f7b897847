// The thread checks themselves: a role's thread passes and every other thread
// aborts naming the function and the role; a role no thread holds passes
// everywhere; "not on" aborts on the role's own thread only; a lock knows its
// holder, also across a condition variable's wait.
#include "CheckedMutex.h"
#include "ThreadRole.h"
#include "ThreadRuleTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// Runs one-assertion functions on the test's own thread and on a second one, and checks which
// calls abort. The role and the mutex are shared by all tests, so each test has to leave both
// free. An expected abort happens in a child process, so the test goes on after it with its own
// state unchanged.
threadcheck::ThreadRole g_loop("test loop thread");
threadcheck::CheckedMutex g_lock;

void loopOnly() { TC_ASSERT_ON(g_loop); }
void neverOnLoop() { TC_ASSERT_NOT_ON(g_loop); }
// The message is built from __func__ and the macro argument's spelling, so renaming this function
// or g_lock breaks the pattern in ALockKnowsItsHolder.
void lockHeld() { TC_ASSERT_HELD(g_lock); }

class ThreadCheckTest : public ThreadRuleTest<> {
protected:
    // Also runs after tests that never bound the role.
    void TearDown() override { g_loop.unbind(); }
};

TEST_F(ThreadCheckTest, ARoleNoThreadHoldsPassesEverywhere) {
    EXPECT_FALSE(g_loop.bound());
    loopOnly();
    neverOnLoop();
    onOtherThread([] {
        loopOnly();
        neverOnLoop();
    });
}

TEST_F(ThreadCheckTest, TheRolesThreadPassesAndAnotherAbortsNamingFunctionAndRole) {
    g_loop.bind();
    EXPECT_TRUE(g_loop.isCurrent());
    loopOnly();
    EXPECT_DEATH(onOtherThread(loopOnly), "ThreadCheckTest.cpp:[0-9]+ loopOnly: not on the test loop thread");
    g_loop.unbind();
    onOtherThread(loopOnly);
}

TEST_F(ThreadCheckTest, NotOnAbortsOnTheRolesOwnThreadOnly) {
    g_loop.bind();
    EXPECT_DEATH(neverOnLoop(), "neverOnLoop: must not run on the test loop thread");
    onOtherThread(neverOnLoop);
}

TEST_F(ThreadCheckTest, ALockKnowsItsHolder) {
    EXPECT_DEATH(lockHeld(), "lockHeld: g_lock not held");
    {
        threadcheck::MutexLock guard(g_lock);
        lockHeld();
        EXPECT_TRUE(g_lock.heldByCaller());
        // Starts true, so that false can only come from the other thread's answer.
        bool otherSees = true;
        onOtherThread([&] { otherSees = g_lock.heldByCaller(); });
        EXPECT_FALSE(otherSees);
        guard.unlock();
        EXPECT_FALSE(g_lock.heldByCaller());
        // Sets the guard's flag again, so its destructor releases the lock.
        guard.lock();
        EXPECT_TRUE(g_lock.heldByCaller());
    }
    EXPECT_FALSE(g_lock.heldByCaller());
    if (g_lock.try_lock()) {
        lockHeld();
        g_lock.unlock();
    } else {
        ADD_FAILURE() << "try_lock of a free lock failed";
    }
}

TEST_F(ThreadCheckTest, TheHolderIsRecordedAgainAfterAConditionVariableWait) {
    std::condition_variable_any wake;
    bool ready = false;
    std::thread other([&] {
        threadcheck::MutexLock guard(g_lock);
        ready = true;
        wake.notify_all();
    });
    {
        threadcheck::MutexLock guard(g_lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The wait releases and retakes g_lock through the guard, which clears and records the
        // holder. Testing ready under the lock first means an earlier notify is not missed.
        while (!ready && wake.wait_until(guard, deadline) != std::cv_status::timeout) {
        }
        EXPECT_TRUE(ready);
        lockHeld();
    }
    // Joined after the guard's scope: the other thread needs g_lock to finish.
    other.join();
}

}  // namespace
