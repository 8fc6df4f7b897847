// The TCP connection on the real I/O thread against loopback peers: connect
// outcomes (refused, silent peer, success, open failing half-way), keep-alive,
// reads, peer close, and the life rule (each connection freed exactly once).
#include "IoThreadTest.h"
#include "ScriptedBox.h"
#include "TcpServer.h"

#include <netinet/tcp.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace tavo_test;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. The pointer only
// gives the registration an initialiser that runs before the tests start.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AceEnvironment);

ACE_INET_Addr loopbackAddr(uint16_t port) { return ACE_INET_Addr(port, static_cast<ACE_UINT32>(ScriptedBox::kLoopback)); }

// Plays the session's part towards one connection; records what reached it.
class Probe : public cm::INewConnectionHandler, public cm::ITcpConnectionUser {
public:
    explicit Probe(cm::IOThread& thread) : m_thread(thread) {}
    virtual ~Probe() = default;

    // Runs on the I/O thread while a test polls from its own. Count and outcome change under one
    // hold of the mutex, so a test that sees newConnections == 1 through get() also sees the
    // matching value of opened.
    void onNewConnection(cm::TcpConnection* c) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++newConnections;
        // Sticky: one callback from a wrong thread turns this false for the rest of the test,
        // whatever later callbacks do.
        onIo &= cm::isIoThread(&m_thread);
        opened = c->isOpened();
        if (attachOnSuccess && opened) c->setUser(this);
    }
    void onData(const uint8_t* data, unsigned len) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        onIo &= cm::isIoThread(&m_thread);
        // One entry per call keeps the read sizes apart, while bytes joins them into one stream.
        chunks.push_back(len);
        bytes.insert(bytes.end(), data, data + len);
    }
    void onWrite(int) override { ++writes; }
    void onClose(int reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        onIo &= cm::isIoThread(&m_thread);
        closes.push_back(reason);
    }
    void onError(int) override {}

    // Returns a copy made under the lock, so the caller can compare it while callbacks go on. The
    // mutex is not recursive: calling this from inside one of the locked callbacks would deadlock.
    template <class T>
    T get(T Probe::*member) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return this->*member;
    }

    int newConnections = 0;
    bool opened = false;
    bool onIo = true;
    bool attachOnSuccess = true;
    std::vector<unsigned> chunks;
    Bytes bytes;
    std::vector<int> closes;
    // Atomic because onWrite counts without taking the mutex that guards the other results.
    std::atomic<int> writes{0};

private:
    cm::IOThread& m_thread;
    std::mutex m_mutex;
};

// A connection whose keep-alive step fails: open() fails after marking it open.
class KeepAliveRefused : public cm::TcpConnection {
public:
    using cm::TcpConnection::TcpConnection;

protected:
    // The value open() gets from its keep-alive step, which makes it fail although the TCP connect
    // itself succeeded.
    int applyKeepAliveValues() override { return -1; }
};

class TcpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, m_thread.start(true));
        // A baseline rather than zero, so the tests check only what they add to the process-wide
        // count.
        m_liveBefore = cm::TcpConnection::liveCount();
    }
    // Also runs after tests that have already let go; m_connection is null then. The connector
    // goes before the connection it may still be connecting.
    void TearDown() override {
        io([&] {
            m_connector.reset();
            cm::TcpConnection::dispose(m_connection);
            m_connection = nullptr;
        });
        // The deletion is queued behind the dispose: wait for it.
        EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
        // Stopped only after the wait, because the queued deletion needs a running I/O thread.
        m_thread.stop();
    }
    // Callers rely on f having finished on return: their lambdas capture locals by reference and
    // the results are read on the next line. A failed ASSERT here leaves only this helper, not the
    // calling test.
    void io(std::function<void()> f) { ASSERT_TRUE(runOnIoThread(m_thread, std::move(f))); }

    // Starts a connect to `port` of `connection` (created here when null).
    void connectTo(uint16_t port, cm::TcpConnection* connection = nullptr) {
        io([&] {
            // A connection passed in belongs to the fixture from here on: letGo() or TearDown
            // disposes of it.
            m_connection = connection ? connection : cm::TcpConnection::create(&m_probe, &m_thread);
            m_connector.reset(new cm::TcpConnector(m_thread.reactor()));
            // Only starts the attempt. The outcome arrives later through the probe, so tests wait
            // for newConnections.
            cm::startConnect(*m_connector, m_connection, loopbackAddr(port));
        });
    }
    // What the session does with the outcome of a connect: the connector goes.
    void dropConnector() {
        io([&] { m_connector.reset(); });
    }
    void letGo() {
        io([&] {
            cm::TcpConnection::dispose(m_connection);
            // Cleared so that TearDown does not dispose of the same connection again.
            m_connection = nullptr;
        });
    }

    // Declared first because the probe keeps a reference to it; members are destroyed in reverse
    // order, so the thread object goes last.
    cm::IOThread m_thread;
    Probe m_probe{m_thread};
    std::unique_ptr<cm::TcpConnector> m_connector;
    cm::TcpConnection* m_connection = nullptr;
    long m_liveBefore = 0;
};

TEST_F(TcpConnectionTest, RefusedConnectReportsOneFailureOnTheIoThreadAndIsFreedOnce) {
    RefusingPort refusing;
    connectTo(refusing.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    dropConnector();
    io([] {});  // anything else queued for the attempt has run by now
    EXPECT_EQ(1, m_probe.get(&Probe::newConnections));
    EXPECT_FALSE(m_probe.get(&Probe::opened));
    EXPECT_TRUE(m_probe.get(&Probe::onIo));
    EXPECT_TRUE(m_probe.get(&Probe::closes).empty());
    // The failure report does not free the connection. It stays alive, one above the baseline,
    // until its owner disposes of it.
    EXPECT_EQ(m_liveBefore + 1, cm::TcpConnection::liveCount());
    letGo();
    EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
}

TEST_F(TcpConnectionTest, SilentPeerTimesOutAfterThreeSecondsAndIsFreedOnce) {
    SilentListener silent;
    auto started = std::chrono::steady_clock::now();
    connectTo(silent.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    // The clock started before the connect was queued, so queueing can only lengthen the measured
    // time. The bound of 2900 ms leaves 100 ms of slack below the three seconds.
    auto took = std::chrono::steady_clock::now() - started;
    // The outcome comes from the connector's time-out, not from a refusal.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_FALSE(m_probe.get(&Probe::opened));
    EXPECT_TRUE(m_probe.get(&Probe::closes).empty());
    dropConnector();
    letGo();
    EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
    EXPECT_EQ(1, m_probe.get(&Probe::newConnections));
}

TEST_F(TcpConnectionTest, SuccessfulConnectIsReportedAfterOpenWithKeepAliveSet) {
    ScriptedBox box;
    size_t mark = TraceLog::instance().mark();
    connectTo(box.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    EXPECT_TRUE(m_probe.get(&Probe::opened));
    ASSERT_TRUE(box.waitConnected());

    // Stops at "fd:" because the descriptor number differs from run to run.
    std::string expected = "New connection from 127.0.0.1:" + std::to_string(box.port()) + " fd:";
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), expected));
    int keepAlive = 0, idle = 0, interval = 0, count = 0, flags = 0;
    // The socket is inspected on the thread that runs the connection. The results start at 0, so a
    // failing getsockopt shows up as a mismatch below.
    io([&] {
        int fd = m_connection->peer().get_handle();
        socklen_t len = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len);
        flags = fcntl(fd, F_GETFL);
    });
    EXPECT_EQ(1, keepAlive);
    // With these values a vanished peer is noticed on an idle connection after about 30 + 10 * 5 =
    // 80 seconds.
    EXPECT_EQ(30, idle);
    EXPECT_EQ(5, interval);
    EXPECT_EQ(10, count);
    EXPECT_TRUE(flags & O_NONBLOCK);
}

TEST_F(TcpConnectionTest, OpenCalledTwiceRefusesTheSecondCall) {
    ScriptedBox box;
    connectTo(box.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    size_t mark = TraceLog::instance().mark();
    int second = 0;
    // The connect has already run open() once by now, so this is the second call on the same
    // object.
    io([&] { second = m_connection->open(); });
    EXPECT_EQ(-1, second);
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "(cm::TcpConnection::open) the connection obj already open!"));
    // An empty task flushes the queue: a second report queued by the refused call would have
    // reached the probe before the count is checked.
    io([] {});
    EXPECT_EQ(1, m_probe.get(&Probe::newConnections));
}

TEST_F(TcpConnectionTest, OpenFailingAfterMarkingOpenStillReportsOneFailure) {
    ScriptedBox box;
    size_t mark = TraceLog::instance().mark();
    // The box accepts the connect, so the failure can only come from open(), after the object was
    // marked open. The cleanup of that half-open state must not add a second report.
    connectTo(box.port(), cm::TcpConnection::create<KeepAliveRefused>(&m_probe, &m_thread));
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    EXPECT_FALSE(m_probe.get(&Probe::opened));
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "(cm::TcpConnection::open) WSAIoctl failed: "));
    dropConnector();
    io([] {});
    EXPECT_EQ(1, m_probe.get(&Probe::newConnections));
}

TEST_F(TcpConnectionTest, BytesFromThePeerReachTheUserWholeAndInOrder) {
    ScriptedBox box;
    connectTo(box.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    ASSERT_TRUE(box.waitConnected());
    // More than one read's worth, so that the 2 MiB read size is reached.
    Bytes sent(5 * 1024 * 1024 + 17);
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so lost or swapped
    // blocks show. Byte 0 is 0, byte 256 is 1 and byte 65536 is 5.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
    box.send(sent);
    // Waits for the exact size, so duplicated bytes fail as well as missing ones. Given the limit
    // checked below, this takes at least three onData calls.
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::bytes).size() == sent.size(); }));
    EXPECT_TRUE(m_probe.get(&Probe::bytes) == sent);
    for (unsigned c : m_probe.get(&Probe::chunks)) EXPECT_LE(c, cm::TcpConnection::kReadSize);
    EXPECT_TRUE(m_probe.get(&Probe::onIo));
}

TEST_F(TcpConnectionTest, PeerCloseGivesOneOnCloseAndALaterCloseSendsNothing) {
    ScriptedBox box;
    connectTo(box.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    dropConnector();
    ASSERT_TRUE(box.waitConnected());
    // Taken after the connect, so only lines logged from the close onwards are counted.
    size_t mark = TraceLog::instance().mark();
    box.close();
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::closes).size() == 1; }));
    EXPECT_EQ(std::vector<int>{-6}, m_probe.get(&Probe::closes));
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "closed by peer end ."));
    // The user closes; a late handle_close finds the connection closed.
    io([&] {
        m_connection->close();
        // Called directly, as the reactor would for an event that was already on its way. Neither
        // call may add to closes.
        m_connection->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::READ_MASK);
    });
    io([] {});
    EXPECT_EQ(1u, m_probe.get(&Probe::closes).size());
    EXPECT_EQ(1, m_probe.get(&Probe::newConnections));
    letGo();
    EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
}

TEST_F(TcpConnectionTest, ResetByPeerGivesOneOnClose) {
    ScriptedBox box;
    connectTo(box.port());
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::newConnections) == 1; }));
    ASSERT_TRUE(box.waitConnected());
    box.reset();
    ASSERT_TRUE(waitUntil([&] { return m_probe.get(&Probe::closes).size() == 1; }));
    // The same reason as for an orderly close by the peer, so the user cannot tell the two apart
    // by this code.
    EXPECT_EQ(std::vector<int>{-6}, m_probe.get(&Probe::closes));
}

TEST_F(TcpConnectionTest, LettingGoDuringAConnectReportsNothingAndFreesOnce) {
    SilentListener silent;
    // The silent peer keeps the connect pending, which leaves time to let go before the time-out
    // produces an outcome.
    connectTo(silent.port());
    // The session is destroyed while its connect is under way.
    io([&] {
        m_connector.reset();  // cancels the pending connect: an outcome is queued
        cm::TcpConnection::dispose(m_connection);
        m_connection = nullptr;
    });
    EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
    // Flushes the queue once more, so that a late report would be counted before the check for
    // zero.
    io([] {});
    EXPECT_EQ(0, m_probe.get(&Probe::newConnections));
}

}  // namespace
