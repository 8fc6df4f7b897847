// The I/O thread on a real spawned thread and a real select reactor: event order
// and batching, failures inside events, start and stop, timers, the proxy.
#include "ReactorThread.h"
#include "ThreadProxy.h"
#include "IoThreadTest.h"
#include "platform/Clock.h"

#include <ace/Reactor.h>
#include <ace/Timer_Queue.h>
#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tavo_test;

namespace {

// Registered during static initialisation, so the environment's set-up runs before the first test.
// GoogleTest takes ownership of the object, and it must not be deleted here.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AceEnvironment);

// What ran, in order, from whichever thread; with a flag for "ran on the I/O thread".
class Journal {
public:
    void add(int v) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(v);
    }
    // Returns a copy made under the lock, so a test can compare or iterate while the I/O thread is
    // still adding.
    std::vector<int> items() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_items;
};

// Its destructor counts, so released goes up whether the event ran, was refused or was dropped
// from the queue. The journal and the counter are held by reference and pointer and must outlive
// the event.
class RecordEvent : public cm::IEvent {
public:
    RecordEvent(Journal& journal, int value, std::atomic<int>* released = nullptr)
        : m_journal(journal), m_value(value), m_released(released) {}
    ~RecordEvent() override {
        if (m_released) ++*m_released;
    }
    int run() override {
        m_journal.add(m_value);
        return 0;
    }

private:
    Journal& m_journal;
    int m_value;
    std::atomic<int>* m_released;
};

// Blocks the I/O thread until the test opens the gate, so that the test can post
// while the thread is busy.
class BlockingEvent : public cm::IEvent {
public:
    BlockingEvent(Gate& entered, Gate& leave) : m_entered(entered), m_leave(leave) {}
    int run() override {
        // Opening entered first tells the test that the thread is now inside this event. What is
        // posted from then on stays queued until leave opens.
        m_entered.open();
        m_leave.wait();
        return 0;
    }

private:
    Gate& m_entered;
    Gate& m_leave;
};

class ThrowingEvent : public cm::IEvent {
public:
    int run() override { throw std::runtime_error("event failed"); }
};

class StartedThread : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, m_thread.start(true)); }
    // Runs f on the I/O thread and waits for it.
    void onIoThread(std::function<void()> f) { ASSERT_TRUE(runOnIoThread(m_thread, std::move(f))); }
    // The fixture's thread is destroyed after the locals of a test body. Events and timers that
    // refer to those locals must therefore be finished or cancelled before the body returns.
    cm::IOThread m_thread;
};

TEST(ReactorThreadStart, PostEventBeforeStartIsRefusedAndNeverRuns) {
    cm::IOThread thread;
    Journal journal;
    std::atomic<int> released{0};
    EXPECT_EQ(-3, thread.postEvent(new RecordEvent(journal, 1, &released)));
    // Refused events are freed at once; they would otherwise leak.
    EXPECT_EQ(1, released.load());
    ASSERT_EQ(0, thread.start(true));
    Gate done;
    // Events run in posting order, so if the refused event had been queued after all, it would
    // have run before this one opened the gate.
    thread.postEvent(new FunctionEvent([&] { done.open(); }));
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(journal.items().empty());
}

TEST(ReactorThreadStart, StartWithWaitReturnsOnlyWhenRunning) {
    // Repeated because the order in which the two threads get going differs from run to run; a
    // single pass could miss a bad interleaving.
    for (int i = 0; i < 20; ++i) {
        cm::ReactorThreadImp imp;
        ASSERT_EQ(0, imp.start(true));
        EXPECT_TRUE(imp.running());
        EXPECT_NE(0u, static_cast<unsigned long>(imp.threadId()));
        EXPECT_EQ(0, imp.stop());
        // Checked straight after stop() without waiting, so stop() must have taken effect by the
        // time it returns.
        EXPECT_FALSE(imp.running());
    }
}

TEST(ReactorThreadStart, StartWithoutWaitThenStopAtOnceLeavesCleanly) {
    // The thread may not have entered its loop when stop() runs; the destructor
    // must still wait for it before freeing the reactor (ASan/TSan check this).
    for (int i = 0; i < 20; ++i) {
        cm::ReactorThreadImp imp;
        ASSERT_EQ(0, imp.start(false));
        EXPECT_EQ(0, imp.stop());
    }
}

TEST(ReactorThreadStart, StopOnAThreadThatNeverRanReturnsAtOnceAndLogsNothing) {
    size_t mark = TraceLog::instance().mark();
    {
        cm::ReactorThreadImp imp;
        EXPECT_EQ(0, imp.stop());
        // Without a prior start() the loop refuses to run and returns -3, the same code that
        // postEvent gives before the start.
        EXPECT_EQ(-3, imp.runEventLoop());
    }
    EXPECT_TRUE(TraceLog::instance().since(mark).empty());
}

TEST(ReactorThreadStart, LogsStartAndStopLines) {
    size_t mark = TraceLog::instance().mark();
    {
        // The inner block destroys the object before the log is read, so lines written while the
        // thread winds down are counted too.
        cm::ReactorThreadImp imp;
        ASSERT_EQ(0, imp.start(true));
        imp.stop();
    }
    auto lines = TraceLog::instance().since(mark);
    EXPECT_EQ(1u, countIn(lines, "(cm::ReactorThreadImp::onThreadStart) Thread "));
    // Matches two lines, one when the loop starts and one when it ends. The next two checks tell
    // them apart by their endings.
    EXPECT_EQ(2u, countIn(lines, "(cm::ReactorThreadImp::runEventLoop) Thread 'cm.iothread', id("));
    EXPECT_EQ(1u, countIn(lines, ") start run event loop."));
    EXPECT_EQ(1u, countIn(lines, ") exit."));
    EXPECT_EQ(1u, countIn(lines, "(cm::ReactorThreadImp::onThreadStop) Thread "));
    EXPECT_EQ(1u, countIn(lines, "(cm::ReactorThreadImp::stop) Thread 'cm.iothread', id("));
    EXPECT_EQ(1u, countIn(lines, ") stop success."));
}

TEST_F(StartedThread, TenEventsFromTwoThreadsWhileBusyGiveOneNotificationInPostingOrder) {
    Gate entered, leave;
    m_thread.postEvent(new BlockingEvent(entered, leave));
    ASSERT_TRUE(entered.wait());
    // Taken once the thread is inside the blocking event, so the notification for that event is
    // not part of the difference.
    unsigned long before = m_thread.imp()->notifyCount();

    // Two posters take turns, so the posting order is known: 0, 1, ..., 9.
    Journal journal;
    std::mutex turnMutex;
    std::condition_variable turnCv;
    int next = 0;
    auto poster = [&](int parity) {
        for (;;) {
            std::unique_lock<std::mutex> lock(turnMutex);
            // The end condition belongs in the predicate: after the tenth post both posters must
            // wake and leave, whichever parity is next.
            turnCv.wait(lock, [&] { return next >= 10 || next % 2 == parity; });
            if (next >= 10) return;
            // Posting and incrementing under the one lock makes the numbers equal to the posting
            // order, which the final comparison needs.
            EXPECT_EQ(0, m_thread.postEvent(new RecordEvent(journal, next)));
            ++next;
            turnCv.notify_all();
        }
    };
    std::thread a(poster, 0), b(poster, 1);
    a.join();
    b.join();
    EXPECT_EQ(1u, m_thread.imp()->notifyCount() - before);
    // Nothing may have run yet, because the I/O thread is still held at the leave gate.
    EXPECT_EQ(0u, journal.size());

    leave.open();
    ASSERT_TRUE(waitUntil([&] { return journal.size() == 10; }));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), journal.items());
}

TEST_F(StartedThread, EventPostedFromAnEventRunsAfterTheCurrentBatch) {
    Gate entered, leave;
    Journal journal;
    m_thread.postEvent(new BlockingEvent(entered, leave));
    ASSERT_TRUE(entered.wait());
    // A and B form one batch; A posts C.
    m_thread.postEvent(new FunctionEvent([&] {
        journal.add(1);
        m_thread.postEvent(new RecordEvent(journal, 3));
        journal.add(10);  // C has not run inside A
    }));
    m_thread.postEvent(new RecordEvent(journal, 2));
    leave.open();
    ASSERT_TRUE(waitUntil([&] { return journal.size() == 4; }));
    // The first event writes 1, posts 3 and writes 10. The event with 2 was already waiting in the
    // same batch, so it comes before 3.
    EXPECT_EQ((std::vector<int>{1, 10, 2, 3}), journal.items());
}

TEST_F(StartedThread, ThrowingEventIsLoggedWithItsAddressAndTheNextRuns) {
    Gate entered, leave;
    Journal journal;
    std::atomic<int> released{0};
    size_t mark = TraceLog::instance().mark();
    m_thread.postEvent(new BlockingEvent(entered, leave));
    ASSERT_TRUE(entered.wait());
    auto* bad = new ThrowingEvent;
    char address[64];
    // The address is formatted before posting, because the thread takes over the event and the
    // pointer must not be used afterwards.
    std::snprintf(address, sizeof address, "Run event %p error.", static_cast<void*>(bad));
    m_thread.postEvent(bad);
    m_thread.postEvent(new RecordEvent(journal, 7, &released));
    // An empty function object fails the same way.
    cm::ThreadProxy proxy(&m_thread);
    // Calling an empty boost::function throws, so this covers the failure path through the proxy
    // as well as through a plain event.
    proxy.post(boost::function<void()>());
    m_thread.postEvent(new RecordEvent(journal, 8, &released));
    leave.open();
    // Waits for the release of both recording events, which comes after their run, so the journal
    // is complete when it is compared.
    ASSERT_TRUE(waitUntil([&] { return released.load() == 2; }));
    EXPECT_EQ((std::vector<int>{7, 8}), journal.items());
    ASSERT_TRUE(waitUntil([&] { return countIn(TraceLog::instance().since(mark), address) == 1; }));
    // The bad one and the empty function: two failure lines.
    EXPECT_EQ(2u, countIn(TraceLog::instance().since(mark), "(cm::ReactorThreadImp::processEvents) Run event "));
}

TEST_F(StartedThread, IsIoThreadHoldsOnlyOnTheIoThread) {
    EXPECT_FALSE(cm::isIoThread(&m_thread));
    bool inside = false;
    // A plain bool is enough, since onIoThread returns after the function has finished on the
    // other thread.
    onIoThread([&] { inside = cm::isIoThread(&m_thread); });
    EXPECT_TRUE(inside);
}

TEST_F(StartedThread, RecvBufferIsTwoMebibytesAndStaysTheSame) {
    char* first = nullptr;
    char* second = nullptr;
    onIoThread([&] {
        first = m_thread.recvBuffer();
        first[cm::IOThread::kRecvBufferSize - 1] = 'x';  // the whole range is usable
        second = m_thread.recvBuffer();
    });
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(2097152u, cm::IOThread::kRecvBufferSize);
}

// Counts expiries per act.
class CountingTimer : public ACE_Event_Handler {
public:
    int handle_timeout(const ACE_Time_Value&, const void* act) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Timers are told apart by the address in act. All three members hold 0, so comparing
        // values would not separate them.
        if (act == &oneShot) ++m_oneShot;
        if (act == &repeating) ++m_repeating;
        if (act == &marker) ++m_marker;
        // In ACE a return of -1 from this method would cancel the timer; 0 lets the repeating one
        // go on.
        return 0;
    }
    int count(const int& which) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return &which == &oneShot ? m_oneShot : &which == &repeating ? m_repeating : m_marker;
    }
    const int oneShot = 0, repeating = 0, marker = 0;

private:
    std::mutex m_mutex;
    int m_oneShot = 0, m_repeating = 0, m_marker = 0;
};

TEST_F(StartedThread, OneShotAndRepeatingTimers) {
    CountingTimer timer;
    long oneId = -1, repId = -1;
    onIoThread([&] {
        // 5000 is in microseconds, so both timers are due after 5 ms. Five repeats take about 25
        // ms, time enough for a one-shot that wrongly repeats to be noticed.
        oneId = m_thread.scheduleTimer(&timer, &timer.oneShot, ACE_Time_Value(0, 5000), false);
        repId = m_thread.scheduleTimer(&timer, &timer.repeating, ACE_Time_Value(0, 5000), true);
    });
    ASSERT_NE(-1, oneId);
    ASSERT_NE(-1, repId);
    ASSERT_TRUE(waitUntil([&] { return timer.count(timer.repeating) >= 5; }));
    EXPECT_EQ(1, timer.count(timer.oneShot));

    int atCancel = 0;
    onIoThread([&] {
        EXPECT_EQ(1, m_thread.cancelTimer(repId));
        // Read on the I/O thread in the same function as the cancel, so no expiry can slip in
        // between. The marker fires 30 ms later, six periods of the cancelled timer.
        atCancel = timer.count(timer.repeating);
        m_thread.scheduleTimer(&timer, &timer.marker, ACE_Time_Value(0, 30000), false);
    });
    // Once a later one-shot has fired, a live repeating timer would have fired too.
    ASSERT_TRUE(waitUntil([&] { return timer.count(timer.marker) == 1; }));
    EXPECT_EQ(atCancel, timer.count(timer.repeating));
    EXPECT_EQ(1, timer.count(timer.oneShot));
    // A cancelled id is gone.
    onIoThread([&] { EXPECT_EQ(0, m_thread.cancelTimer(repId)); });
}

TEST_F(StartedThread, TimerClockIsTheMonotonicTickCount) {
    ACE_Time_Value queueNow = m_thread.reactor()->timer_queue()->gettimeofday();
    long long diff = static_cast<long long>(queueNow.get_msec()) - static_cast<long long>(platform::tickCountMs());
    // Seconds since boot, not since 1970: the two clocks differ by decades.
    EXPECT_LT(std::llabs(diff), 60000);
}

TEST_F(StartedThread, ProxyPostsFromManyThreadsKeepEachThreadsOrder) {
    auto proxy = boost::shared_ptr<cm::ThreadProxy>(new cm::ThreadProxy(&m_thread));
    constexpr int kThreads = 8, kCalls = 500;
    Journal journal;
    std::atomic<int> offIo{0};
    auto record = [&](int v) {
        if (!cm::isIoThread(&m_thread)) ++offIo;
        journal.add(v);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The value packs the thread and the call number: thread 3, call 42 becomes 300042.
            // This works while kCalls stays below 100000. The explicit <void> is needed because a
            // lambda has no result_type for boost::bind to read.
            for (int i = 0; i < kCalls; ++i) proxy->post(boost::bind<void>(record, t * 100000 + i));
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(waitUntil([&] { return journal.size() == size_t(kThreads * kCalls); }));
    EXPECT_EQ(0, offIo.load());
    std::vector<int> last(kThreads, -1);
    for (int v : journal.items()) {
        int t = v / 100000, i = v % 100000;
        // Expecting the previous number plus one catches lost, doubled and reordered calls within
        // a thread. How calls of different threads mix is left open.
        EXPECT_EQ(last[t] + 1, i) << "thread " << t;
        last[t] = i;
    }
}

TEST(ReactorThreadStop, EventsLeftInTheQueueAreReleasedUnrunWhenTheThreadIsDestroyed) {
    Journal journal;
    std::atomic<int> released{0};
    {
        // Declared in an inner block, after the journal and the counter, so its destructor drops
        // the queued events while both still exist, and the counter can be read afterwards.
        cm::IOThread thread;
        ASSERT_EQ(0, thread.start(true));
        ASSERT_EQ(0, thread.stop());
        // The thread has left its loop: these stay queued until destruction.
        EXPECT_EQ(0, thread.postEvent(new RecordEvent(journal, 1, &released)));
        EXPECT_EQ(0, thread.postEvent(new RecordEvent(journal, 2, &released)));
    }
    EXPECT_EQ(2, released.load());
    EXPECT_TRUE(journal.items().empty());
}

// Releasing a queued event may delete a connection, which still talks to the
// reactor (cancels its timers, unregisters): the reactor must outlive the queue.
class ReactorUsingRelease : public cm::IEvent {
public:
    ReactorUsingRelease(cm::IOThread& thread, std::atomic<int>& reached) : m_thread(thread), m_reached(reached) {}
    int run() override { return 0; }
    void release() override {
        // The handler was never registered, so cancelling finds no timers and returns 0. That
        // answer shows a reactor that still works, and just then is reached increased.
        struct Handler : ACE_Event_Handler {} handler;
        ACE_Reactor* reactor = m_thread.reactor();
        if (reactor && reactor->cancel_timer(&handler) == 0) ++m_reached;
        // Overriding release() takes over the disposal of the event, so it has to delete itself or
        // it would leak.
        delete this;
    }

private:
    cm::IOThread& m_thread;
    std::atomic<int>& m_reached;
};

TEST(ReactorThreadStop, QueuedEventsAreReleasedWhileTheReactorStillExists) {
    std::atomic<int> reached{0};
    {
        cm::IOThread thread;
        ASSERT_EQ(0, thread.start(true));
        ASSERT_EQ(0, thread.stop());
        // Posted after stop(), so run() is not called and release() happens inside the thread
        // object's destructor, which is the moment this test is about.
        EXPECT_EQ(0, thread.postEvent(new ReactorUsingRelease(thread, reached)));
    }
    EXPECT_EQ(1, reached.load());
}

}  // namespace
