// The client session and its calls against the scripted box on loopback: connect
// outcomes, login, the box's messages, calls and their messages, the send path,
// losing the connection, and calls that outlive their session.
#include "BoxBytes.h"
#include "ClientSessionImp.h"
#include "IoThreadTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavo_test;

namespace {

// Drives a real client session, owned by the session manager and running on its I/O thread,
// against a scripted peer on loopback. The recorder stands in for the session's user and turns
// callbacks into text lines; tests compare those lines, the bytes the peer received and the trace
// log with exact expectations. A test creates a session, logs in, makes calls, then acts from its
// own thread or, through onIo, on the I/O thread. That choice matters: call operations return
// their real result on the I/O thread but 0 at once elsewhere.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AceEnvironment);

// Formats the call's identity as [callId:callSeq], so the first call after a login that gave id 7
// reads [7:1].
std::string key(const boost::shared_ptr<cm::Call>& call) {
    cm::CallBase b = call->getCallBase();
    return "[" + std::to_string(b.callId) + ":" + std::to_string(b.callSeq) + "]";
}

// The facade's part: every callback becomes a line in `events`, in order.
class Recorder : public cm::IClientSessionUser, public cm::ICallUser {
public:
    // Holds a reference to the I/O thread only so that add can test which thread a callback runs
    // on.
    explicit Recorder(cm::IOThread& io) : m_io(io) {}

    void onLogin(int callId, int auxId, int& result) override {
        add("login " + std::to_string(callId) + " " + std::to_string(auxId) + " " + std::to_string(result));
    }
    void onError(int& reason) override { add("error " + std::to_string(reason)); }
    void onCallIn(boost::shared_ptr<cm::Call> c, cm::_CallInfo&, cm::_MediaDesp&) override { add("in " + key(c)); }
    void onCallAccepted(boost::shared_ptr<cm::Call> c, cm::_MediaDesp& d) override {
        // Only the low 16 bits of the port fields are recorded, so whatever the upper half holds
        // does not show in the event.
        add("accepted " + key(c) + " " + std::to_string(d.videoAddr.port & 0xFFFF) + " " +
            std::to_string(d.audioAddr.port & 0xFFFF));
    }
    void onCallRejected(boost::shared_ptr<cm::Call> c, int& result) override {
        add("rejected " + key(c) + " " + std::to_string(result));
    }
    void onConnectCall(boost::shared_ptr<cm::Call> c, cm::_MediaDesp&) override { add("connect " + key(c)); }
    void onCallEnd(boost::shared_ptr<cm::Call> c, int& reason) override {
        add("end " + key(c) + " " + std::to_string(reason));
    }
    void onCallUpdate(boost::shared_ptr<cm::Call> c, cm::_MediaDesp& d) override {
        // The cast to int makes an all-ones size read as -1, which the modify test relies on.
        add("update " + key(c) + " " + std::to_string(d.type) + " " + std::to_string(int(d.videoFormat.width)) + " " +
            std::to_string(int(d.videoFormat.height)));
    }
    void onRequestIFrame(boost::shared_ptr<cm::Call> c) override { add("iframe " + key(c)); }

    // Returns a copy made under the lock, so a test can go through it while the I/O thread keeps
    // adding.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Succeeds on at least count events, not exactly count; tests compare the whole list
    // afterwards to catch surplus ones.
    bool waitFor(size_t count) {
        return waitUntil([&] { return events().size() >= count; });
    }
    bool allOnIoThread() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_allOnIo;
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is sticky: one callback on a wrong thread leaves it false for the rest of the
        // test. It shares the mutex with the event list, since a wrong-thread callback could run
        // beside another.
        m_allOnIo &= cm::isIoThread(&m_io);
        m_events.push_back(e);
    }
    cm::IOThread& m_io;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    bool m_allOnIo = true;
};

using Events = std::vector<std::string>;

// The cast reaches ioThread(), which the tests need in order to run code there; it gives null if
// the manager is of another type.
cm::ClientSessionManagerImp* manager() {
    return dynamic_cast<cm::ClientSessionManagerImp*>(cm::getClientSessionManager());
}

// Gives each test its own recorder, box and session, while the manager and its I/O thread come
// from outside the fixture. The recorder is lent to the session without ownership, so the session
// has to be gone before the fixture's members are destroyed; TearDown sees to that.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, m_manager);
        // Taken as a baseline because the count is not tied to this fixture; TearDown compares
        // against it rather than against zero.
        m_liveBefore = cm::TcpConnection::liveCount();
    }
    void TearDown() override {
        // Calls are released first, then the session, and only then is the connection count
        // checked. The wait is needed because connections may be disposed of on the I/O thread
        // after destroy returns.
        m_calls.clear();
        if (m_session) destroy();
        EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
    }
    cm::IOThread& io() { return m_manager->ioThread(); }
    // Callers capture locals by reference and read them afterwards, which works because the
    // function has run when this returns. With an empty function it serves as a barrier: work
    // queued earlier on the I/O thread is done. A failed ASSERT here leaves only this helper, not
    // the calling test.
    void onIo(std::function<void()> f) { ASSERT_TRUE(runOnIoThread(io(), std::move(f))); }

    void create(uint16_t port, bool withCallUser = true) {
        // The empty deleter keeps the shared pointer from deleting m_rec, which is a member of the
        // fixture and not a heap object.
        boost::shared_ptr<cm::IClientSessionUser> user(&m_rec, [](cm::IClientSessionUser*) {});
        m_session = m_manager->createSession(user, withCallUser ? &m_rec : nullptr,
                                             cm::SessionAddr{ScriptedBox::kLoopback, port});
        ASSERT_NE(nullptr, m_session);
    }
    void destroy() {
        m_manager->destroySession(m_session);
        // Cleared so that TearDown does not destroy the same session a second time.
        m_session = nullptr;
        onIo([] {});  // the deletion has run
    }
    // Creates a session on the box and logs in: callId 7, auxId 5.
    void loggedIn(bool withCallUser = true) {
        create(m_box.port(), withCallUser);
        // 412 is the full login request, a 28-byte header and 384 bytes of body. The script is in
        // place before login is called, so the answer is ready when the request arrives.
        m_box.setScript({{412, loginRsp(0, 5, 7)}});
        EXPECT_EQ(0, m_session->login("pc-client", "secret-pw-1234"));
        ASSERT_TRUE(m_rec.waitFor(1));
        ASSERT_EQ(Events{"login 7 5 0"}, m_rec.events());
    }
    // Keeps a second reference in m_calls, so a call object lives until TearDown even after
    // destroyCall or the end of its session. The result is empty when the session refuses to
    // create a call.
    boost::shared_ptr<cm::Call> newCall() {
        auto call = m_session->createCall(&m_rec);
        if (call) m_calls.push_back(call);
        return call;
    }
    // The messages the box received so far, cut by their headers.
    std::vector<Bytes> frames() { return splitFrames(m_box.received()); }
    bool waitFrames(size_t count) {
        return waitUntil([&] { return frames().size() >= count; });
    }
    // Gives access to the send block and queue counters, which the tests read on the I/O thread.
    cm::ClientSessionImp* imp() { return dynamic_cast<cm::ClientSessionImp*>(m_session); }

    // Must stay declared before m_rec, whose initializer uses it; members are initialized in
    // declaration order.
    cm::ClientSessionManagerImp* m_manager = manager();
    Recorder m_rec{m_manager->ioThread()};
    ScriptedBox m_box;
    cm::ClientSession* m_session = nullptr;
    std::vector<boost::shared_ptr<cm::Call>> m_calls;
    long m_liveBefore = 0;
};

// ---- connect and login ----

TEST_F(SessionTest, RefusedConnectGivesOneLoginFailureOnTheIoThread) {
    RefusingPort refusing;
    create(refusing.port());
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    // waitFor returns at the first event; this barrier gives a wrongly repeated failure time to
    // show before the exact comparison.
    onIo([] {});
    EXPECT_EQ(Events{"login 0 0 -6"}, m_rec.events());
    EXPECT_TRUE(m_rec.allOnIoThread());
    EXPECT_TRUE(TraceLog::instance().contains("(cm::ClientSessionImp::onNewConnection) connect failed."));
}

TEST_F(SessionTest, SilentPeerGivesTheSameFailureAfterTheConnectTimeOut) {
    SilentListener silent;
    create(silent.port());
    auto started = std::chrono::steady_clock::now();
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    // An upper bound only: the failure has to come from the session's own time-out, not from a
    // much later one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(Events{"login 0 0 -6"}, m_rec.events());
}

TEST_F(SessionTest, FailedConnectLeavesTheSessionIdleForAnotherLogin) {
    RefusingPort refusing;
    create(refusing.port());
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    // Succeeds in starting a new attempt only if the failed connect left no connecting state
    // behind; otherwise the second event would never come.
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(2));
    EXPECT_EQ((Events{"login 0 0 -6", "login 0 0 -6"}), m_rec.events());
}

TEST_F(SessionTest, AcceptedLoginSendsTheRequestAndReportsTheIds) {
    // Marked before the login so that the password search below covers the trace lines of the
    // whole exchange.
    size_t mark = TraceLog::instance().mark();
    loggedIn();
    auto f = frames();
    ASSERT_EQ(1u, f.size());
    const Bytes& m = f[0];
    ASSERT_EQ(412u, m.size());
    Bytes header(m.begin(), m.begin() + 28);
    // Version 1, message type 0x15001, sender type 3 for the client, and body length 0x0180, which
    // is 384 or 412 less the header.
    EXPECT_EQ((Bytes{0, 1, 0, 0, 0, 1, 0x50, 0x01, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80}),
              header);
    EXPECT_EQ(std::string("pc-client"), std::string(reinterpret_cast<const char*>(m.data() + 28)));
    // Starts right after the nine letters of the name, at byte 37, so it checks the terminator and
    // also that no stale memory or other text goes out in the unused part of the body.
    for (size_t i = 28 + 9; i < 412; ++i) ASSERT_EQ(0, m[i]) << "byte " << i;
    // The password is kept but neither sent nor logged.
    std::string all(m.begin(), m.end());
    EXPECT_EQ(std::string::npos, all.find("secret-pw-1234"));
    EXPECT_EQ(0u, countIn(TraceLog::instance().since(mark), "secret-pw-1234"));
    EXPECT_TRUE(m_rec.allOnIoThread());
}

TEST_F(SessionTest, LoginRefusedWithTextLeavesTheSessionLoggedOut) {
    create(m_box.port());
    // The refusal text starts at byte 32, where a successful response carries auxId and callId.
    // The zeros in the expected event show that the text is not taken for ids.
    m_box.setScript({{412, loginRefusedWithText("no room for you")}});
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    EXPECT_EQ(Events{"login 0 0 -9"}, m_rec.events());
    size_t mark = TraceLog::instance().mark();
    EXPECT_FALSE(m_session->createCall(&m_rec));
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "(cm::ClientSessionImp::createCall) not login!"));
}

TEST_F(SessionTest, LoginResponseWithAShortBodyIsAnError) {
    create(m_box.port());
    // One byte short of the 132 required. Result and ids are still filled in as for a success, so
    // the length alone causes the error, and no login event is given.
    m_box.setScript({{412, loginRsp(0, 5, 7, 131)}});
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    EXPECT_EQ(Events{"error -11"}, m_rec.events());
    EXPECT_FALSE(m_session->createCall(&m_rec));
}

TEST_F(SessionTest, LoginWhileLoggedInChangesNothing) {
    loggedIn();
    size_t mark = TraceLog::instance().mark();
    EXPECT_EQ(0, m_session->login("other", "y"));
    // Lets any work the second login might have queued run before the trace, frames and
    // connections are counted.
    onIo([] {});
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "(cm::ClientSessionImp::login) already login."));
    EXPECT_EQ(1u, frames().size());
    EXPECT_EQ(1, m_box.connections());
}

TEST_F(SessionTest, LoginWhileConnectingOnlyReplacesTheTexts) {
    create(m_box.port());
    m_box.setScript({{412, loginRsp(0, 5, 7)}});
    // Both within one turn of the I/O thread: the second finds the connect under way.
    onIo([&] {
        m_session->login("first-name", "x");
        m_session->login("second-name", "y");
    });
    ASSERT_TRUE(m_rec.waitFor(1));
    EXPECT_EQ(Events{"login 7 5 0"}, m_rec.events());
    auto f = frames();
    ASSERT_EQ(1u, f.size());
    // The later name is sent, so the request takes its texts after the connect and not from the
    // call that started it.
    EXPECT_EQ(std::string("second-name"), std::string(reinterpret_cast<const char*>(f[0].data() + 28)));
    EXPECT_EQ(1, m_box.connections());
}

TEST_F(SessionTest, LongUserNameIsCutTo255Bytes) {
    create(m_box.port());
    // No script is set, so the box never answers; the test therefore waits for received bytes and
    // not for an event.
    m_session->login(std::string(300, 'u'), "x");
    ASSERT_TRUE(m_box.waitReceived(412));
    Bytes m = frames().at(0);
    // The string is read up to the first zero byte, so equality also proves that the byte after
    // the 255 letters is a terminator.
    EXPECT_EQ(std::string(255, 'u'), std::string(reinterpret_cast<const char*>(m.data() + 28)));
}

// ---- calls ----

TEST_F(SessionTest, CallsAreNumberedAndANumberIsNeverReused) {
    size_t mark = TraceLog::instance().mark();
    loggedIn();
    // Declarators in one declaration are initialized left to right, so the numbers 1, 2 and 3 are
    // certain to go to c1, c2 and c3.
    auto c1 = newCall(), c2 = newCall(), c3 = newCall();
    ASSERT_TRUE(c1 && c2 && c3);
    EXPECT_EQ("[7:1]", key(c1));
    EXPECT_EQ("[7:2]", key(c2));
    EXPECT_EQ("[7:3]", key(c3));
    m_session->destroyCall(c2);
    // Number 2 is free again but the counter moves on to 4, so a late message for the destroyed
    // call cannot reach a new one.
    EXPECT_EQ("[7:4]", key(newCall()));
    auto lines = TraceLog::instance().since(mark);
    EXPECT_EQ(1u, countIn(lines, "(cm::ClientSessionImp::destroyCall) session destroy call [7:2]"));
    EXPECT_EQ(4u, countIn(lines, "(cm::ClientSessionImp::createCall) session create call."));
}

// Reaches the counter without creating four billion calls.
class WrapSession : public cm::ClientSessionImp {
public:
    using cm::ClientSessionImp::ClientSessionImp;
    void setNext(uint32_t next) {
        // The counter is changed under the call table's lock, the lock that goes with the
        // session's call state.
        cm::CheckedGuard guard(m_callsLock);
        m_nextCallSeq = next;
    }
};

TEST_F(SessionTest, CallCounterWrapsPastTheLargestNumberToOne) {
    boost::shared_ptr<cm::IClientSessionUser> user(&m_rec, [](cm::IClientSessionUser*) {});
    // Built directly because the manager would create a plain session. It must be on the heap and
    // stored in m_session, since TearDown hands it to the manager's destroySession.
    auto* wrap = new WrapSession(user, &m_rec, cm::SessionAddr{ScriptedBox::kLoopback, m_box.port()}, &io());
    m_session = wrap;
    m_box.setScript({{412, loginRsp(0, 5, 7)}});
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    wrap->setNext(4294967295u);
    // The largest 32-bit number is still given out. Adding one would then yield 0, which is
    // skipped, so the next call gets 1.
    EXPECT_EQ("[7:4294967295]", key(newCall()));
    EXPECT_EQ("[7:1]", key(newCall()));
    EXPECT_EQ("[7:2]", key(newCall()));
}

TEST_F(SessionTest, CallMessagesGoOutWithTheirSizesAndCallBase) {
    loggedIn();
    auto call = newCall();
    ASSERT_TRUE(call);
    cm::_CallInfo info{};
    cm::_MediaDesp desp{};
    desp.type = 3;
    desp.videoFormat.scene = 2;
    cm::UserEquipmentInfo equipment{};
    std::snprintf(equipment.deviceName, sizeof equipment.deviceName, "%s", "meeting-pc");
    EXPECT_EQ(0, call->setup(info, desp, equipment));
    EXPECT_EQ(0, call->connect(desp));
    EXPECT_EQ(0, call->update(desp));
    EXPECT_EQ(0, call->hangUp());
    // A second hang-up is not suppressed: it returns 0 and sends its own message, hence two
    // 0x1500B entries below.
    EXPECT_EQ(0, call->hangUp());
    EXPECT_EQ(0, call->requestIFrame());
    ASSERT_TRUE(waitFrames(7));
    auto f = frames();
    struct Expected {
        uint32_t type;
        size_t size;
    };
    // Sizes include the 28-byte header: 1200 is an 8-byte CallBase and a 1164-byte media record,
    // and 36 is the CallBase alone.
    const Expected expected[] = {{0x15001, 412},  {0x15005, 1936}, {0x15007, 1200}, {0x15009, 1200},
                                 {0x1500B, 36},   {0x1500B, 36},   {0x1500D, 36}};
    ASSERT_EQ(7u, f.size());
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(expected[i].type, getU32(f[i], 4)) << i;
        EXPECT_EQ(expected[i].size, f[i].size()) << i;
        EXPECT_EQ(expected[i].size - 28, getU32(f[i], 24)) << i;
        EXPECT_EQ(3u, getU32(f[i], 8)) << i;
        // The login request at index 0 belongs to no call, so its body does not start with a
        // callId and callSeq.
        if (i > 0) {
            EXPECT_EQ((Bytes{0, 0, 0, 7, 0, 0, 0, 1}), Bytes(f[i].begin() + 28, f[i].begin() + 36)) << i;
        }
    }
    EXPECT_EQ(std::string("meeting-pc"), std::string(reinterpret_cast<const char*>(f[1].data() + 28 + 1428)));
}

TEST_F(SessionTest, CallOperationsFromAnotherThreadCopyTheirRecords) {
    loggedIn();
    auto call = newCall();
    cm::_MediaDesp desp{};
    desp.type = 3;
    desp.videoFormat.width = 1920;
    desp.videoFormat.height = 1080;
    EXPECT_EQ(0, call->connect(desp));
    // Overwritten at once: what is sent is what was given.
    desp.videoFormat.width = 1;
    desp.videoFormat.height = 1;
    EXPECT_EQ(0, call->update(desp));
    ASSERT_TRUE(waitFrames(3));
    auto f = frames();
    // Width lies at 60 in the media record, after the header and the 8-byte CallBase, so at byte
    // 96 of the message; height follows at byte 100.
    EXPECT_EQ(1920u, getU32(f[1], 28 + 8 + 60));
    EXPECT_EQ(1080u, getU32(f[1], 28 + 8 + 64));
    EXPECT_EQ(1u, getU32(f[2], 28 + 8 + 60));
}

TEST_F(SessionTest, SetupResponsesReachTheCallUser) {
    loggedIn();
    auto c1 = newCall(), c2 = newCall();
    m_box.send(setupRsp(7, 1, 0, 5004, 5006));
    m_box.send(setupRsp(7, 2, -15));
    // 1300 bytes of body: the extra bytes are ignored.
    m_box.send(setupRsp(7, 1, 0, 6004, 6006, 1300));
    ASSERT_TRUE(m_rec.waitFor(4));
    // The second response for call 1 is reported again with its new ports; an earlier acceptance
    // does not block it.
    EXPECT_EQ((Events{"login 7 5 0", "accepted [7:1] 5004 5006", "rejected [7:2] -15", "accepted [7:1] 6004 6006"}),
              m_rec.events());
    EXPECT_TRUE(m_rec.allOnIoThread());
}

TEST_F(SessionTest, MessagesFromTheBoxThatAreWrongGiveTheirErrors) {
    loggedIn();
    newCall();
    // Both parts of the CallBase must match: here the sequence number is unknown, and further down
    // callId 8 fails although sequence 1 exists. Either gives -13, while a short body gives -11.
    m_box.send(setupRsp(7, 9, 0));                            // unknown call
    m_box.send(setupRsp(7, 1, 0, 1, 1, 1175));                // too short
    m_box.send(modifyRqst(7, 1, 0, 0, 1171));                 // too short
    m_box.send(callBaseRqst(0x1500B, 7, 1, 7));               // too short
    m_box.send(callBaseRqst(0x1500D, 8, 1));                  // unknown call
    m_box.send(boxMessage(0x15001, 384));                     // a request the client sends: ignored
    m_box.send(boxMessage(0x15123, 0));                       // unknown type, empty body: ignored
    // Messages are handled in order, so this event coming last shows that the two ignored messages
    // before it were processed without an event and that framing survived the bad ones.
    m_box.send(callBaseRqst(0x1500D, 7, 1));                  // still working
    ASSERT_TRUE(m_rec.waitFor(7));
    EXPECT_EQ((Events{"login 7 5 0", "error -13", "error -11", "error -11", "error -11", "error -13", "iframe [7:1]"}),
              m_rec.events());
}

TEST_F(SessionTest, HangupFromTheBoxEndsTheCallAndIsNotAnswered) {
    loggedIn();
    auto call = newCall();
    m_box.send(callBaseRqst(0x1500B, 7, 1));
    ASSERT_TRUE(m_rec.waitFor(2));
    EXPECT_EQ("end [7:1] 2", m_rec.events()[1]);
    // The call stays in the table until the facade destroys it.
    m_box.send(callBaseRqst(0x1500D, 7, 1));
    ASSERT_TRUE(m_rec.waitFor(3));
    EXPECT_EQ("iframe [7:1]", m_rec.events()[2]);
    EXPECT_EQ(1u, frames().size());  // only the login request
    // Takes the call out of the table, so the same request that worked before now gives -13; the
    // local pointer keeps the object itself alive.
    m_session->destroyCall(call);
    m_box.send(callBaseRqst(0x1500D, 7, 1));
    ASSERT_TRUE(m_rec.waitFor(4));
    EXPECT_EQ("error -13", m_rec.events()[3]);
    // A destroyed call still sends.
    EXPECT_EQ(0, call->hangUp());
    ASSERT_TRUE(waitFrames(2));
    EXPECT_EQ(0x1500Bu, getU32(frames()[1], 4));
}

TEST_F(SessionTest, ModifyAndIFrameRequestsReachTheCallUser) {
    size_t mark = TraceLog::instance().mark();
    loggedIn();
    newCall();
    m_box.send(modifyRqst(7, 1, 0xFFFFFFFFu, 0xFFFFFFFFu));
    m_box.send(modifyRqst(7, 1, 0, 0));
    m_box.send(callBaseRqst(0x1500D, 7, 1));
    ASSERT_TRUE(m_rec.waitFor(4));
    EXPECT_EQ((Events{"login 7 5 0", "update [7:1] 3 -1 -1", "update [7:1] 3 0 0", "iframe [7:1]"}), m_rec.events());
    // Counts one although two requests were sent, because the second logs (0,0) and does not match
    // this text.
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark),
                          "(cm::ClientSessionImp::handleModifyCallRqst) handleModifyCallRqst callid:7 type:3 (w,h):(-1,-1)"));
    EXPECT_EQ(1u, frames().size());
}

TEST_F(SessionTest, WithoutACallUserCallMessagesAreIgnoredButShortOnesStillFail) {
    // The session gets no call user, although newCall still passes the recorder to createCall; the
    // session's own pointer decides whether call messages are handled.
    loggedIn(false);
    newCall();
    m_box.send(setupRsp(7, 1, 0));
    m_box.send(callBaseRqst(0x1500B, 7, 99));  // unknown call: ignored too
    // One byte short of 1172. The length is checked even without a call user, whereas the unknown
    // call above raises no -13.
    m_box.send(modifyRqst(7, 1, 0, 0, 1171));
    ASSERT_TRUE(m_rec.waitFor(2));
    onIo([] {});
    EXPECT_EQ((Events{"login 7 5 0", "error -11"}), m_rec.events());
}

TEST_F(SessionTest, LostConnectionEndsEveryCallBeforeTheError) {
    loggedIn();
    auto c1 = newCall(), c2 = newCall();
    m_box.reset();
    ASSERT_TRUE(m_rec.waitFor(4));
    onIo([] {});
    // Each call is told of its end, in order of number, before the session error, so the user can
    // clean up calls while the session is still there.
    EXPECT_EQ((Events{"login 7 5 0", "end [7:1] -6", "end [7:2] -6", "error -6"}), m_rec.events());
    // The table is empty: the box's messages name no call any more; still logged
    // in, so a call can be made, but nothing can be sent.
    auto c3 = newCall();
    ASSERT_TRUE(c3);
    EXPECT_EQ("[7:3]", key(c3));
    int sent = 0;
    onIo([&] { sent = c3->hangUp(); });
    EXPECT_EQ(-2, sent);
    EXPECT_EQ(0, c1->hangUp());  // off the I/O thread: posted, fails there
}

TEST_F(SessionTest, CallOperationsOnTheIoThreadWithoutAConnection) {
    loggedIn();
    auto call = newCall();
    m_box.close();
    // Three counts the login event too.
    ASSERT_TRUE(m_rec.waitFor(3));  // end, error
    size_t mark = TraceLog::instance().mark();
    cm::_CallInfo info{};
    cm::_MediaDesp desp{};
    cm::UserEquipmentInfo equipment{};
    std::vector<int> results;
    // On the I/O thread the send is tried within the call, so the missing connection comes back as
    // -2 from each operation.
    onIo([&] {
        results = {call->setup(info, desp, equipment), call->connect(desp), call->update(desp), call->hangUp(),
                   call->requestIFrame()};
    });
    EXPECT_EQ((std::vector<int>{-2, -2, -2, -2, -2}), results);
    EXPECT_EQ(5u, countIn(TraceLog::instance().since(mark), "(cm::SessionBase::send) session send, no connection!"));
    // From another thread: 0 at once, the failure shows only in the trace.
    mark = TraceLog::instance().mark();
    EXPECT_EQ(0, call->setup(info, desp, equipment));
    // The posted setup has to run before the trace is searched; its 0 only says that it was
    // posted.
    onIo([] {});
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "session setup call, to proxy."));
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "session send, no connection!"));
}

TEST_F(SessionTest, CallThatOutlivesItsSessionSendsNothing) {
    loggedIn();
    auto call = newCall();
    destroy();
    EXPECT_EQ(0, call->hangUp());
    int onIoResult = 0;
    // By the time this has run, the hang-up posted above has run too, so both attempts are over
    // when the frames are counted.
    onIo([&] { onIoResult = call->requestIFrame(); });
    EXPECT_EQ(-2, onIoResult);
    // After the peer has closed, no more bytes can arrive, which makes the count of one frame
    // final.
    ASSERT_TRUE(m_box.waitPeerClosed());
    EXPECT_EQ(1u, frames().size());
}

TEST_F(SessionTest, DestroyingASessionWhileItConnectsReportsNothing) {
    SilentListener silent;
    create(silent.port());
    m_session->login("pc-client", "x");
    // Called while the connect is pending, as the silent peer never completes it. The session must
    // drop the connection without reporting a login failure to its user.
    destroy();
    EXPECT_TRUE(waitUntil([&] { return cm::TcpConnection::liveCount() == m_liveBefore; }));
    onIo([] {});
    EXPECT_TRUE(m_rec.events().empty());
}

// ---- the send path ----

TEST_F(SessionTest, SendsFillTheSocketThenTheBlockThenTheQueueAndArriveInOrder) {
    // A box that stops reading: the client's socket fills, then its block, then its queue.
    ScriptedBox box;
    create(box.port());
    box.setScript({{412, loginRsp(0, 5, 7)}});
    m_session->login("pc-client", "x");
    ASSERT_TRUE(m_rec.waitFor(1));
    ASSERT_TRUE(box.waitReceived(412));
    box.pauseReading();

    // Starts with the login request, which is why the test first waits for all 412 bytes; accepted
    // messages are appended below.
    Bytes expected = box.received();
    size_t blockAtFirstQueue = 0, queuedAtRefusal = 0;
    int accepted = 0, refusedAt = -1;
    // send may only be called on the I/O thread. Running the whole loop in one turn also keeps
    // that thread from draining the block or queue in between, so the counters change only through
    // these sends.
    onIo([&] {
        cm::SessionBase* base = imp();
        // The limit keeps the test finite if nothing is ever refused: 200000 messages of 1200
        // bytes are 240 MB.
        for (int i = 0; i < 200000 && refusedAt < 0; ++i) {
            Bytes m = boxMessage(0x15033, 1200 - 28);
            putU32(m, 28, uint32_t(i));  // a sequence number in each message
            size_t queuedBefore = base->sendQueueBytes();
            int r = base->send(m.data(), unsigned(m.size()));
            if (r != 0) {
                EXPECT_EQ(-1, r);
                refusedAt = i;
                queuedAtRefusal = queuedBefore;
                break;
            }
            // Catches the moment the queue goes from empty to used, when the block can take no
            // further message. With 1200-byte messages it must then be within 1200 bytes of its
            // 65536.
            if (queuedBefore == 0 && base->sendQueueBytes() > 0) blockAtFirstQueue = base->sendBlockPending();
            // Reached only for accepted messages, so a refused one must leave no part of itself in
            // the stream.
            expected.insert(expected.end(), m.begin(), m.end());
            ++accepted;
        }
    });
    ASSERT_GE(refusedAt, 0) << "the queue never refused";
    // The block took what the socket did not, up to its size; then the queue to 16 KiB.
    EXPECT_GT(blockAtFirstQueue, 65536u - 1200u);
    EXPECT_LE(blockAtFirstQueue, 65536u);
    // The limit is tested before a message is added, so the queue may pass 16384 by less than one
    // message. With whole messages queued, 13 make 15600 and one more is taken; 14 make 16800 and
    // the next is refused.
    EXPECT_GE(queuedAtRefusal, 16384u);
    EXPECT_LT(queuedAtRefusal, 16384u + 1200u);

    box.resumeReading();
    ASSERT_TRUE(box.waitReceived(expected.size(), std::chrono::seconds(60))) << box.received().size() << " of " << expected.size() << " accepted " << accepted;
    // The sequence numbers make each message different, so a lost, repeated or swapped one breaks
    // the equality.
    EXPECT_TRUE(box.received() == expected);
    // Start at 1 so that the zeros checked below must really have been read from the session.
    size_t pending = 1, queued = 1;
    onIo([&] {
        pending = imp()->sendBlockPending();
        queued = imp()->sendQueueBytes();
    });
    EXPECT_EQ(0u, pending);
    EXPECT_EQ(0u, queued);
    // A refused send is reported only through its return value; it neither raises an error event
    // nor ends the session.
    EXPECT_EQ(Events{"login 7 5 0"}, m_rec.events());
}

// ---- two threads on one session (TSan) ----

TEST_F(SessionTest, CallTableIsSharedSafelyWithTheIoThread) {
    loggedIn();
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        while (!stop) {
            auto call = m_session->createCall(&m_rec);
            if (call) m_session->destroyCall(call);
        }
    });
    // Asks for calls 1, 2 and 3 in turn while the other thread adds and removes calls. Whether a
    // lookup hits depends on timing, so the events in between are not compared.
    for (int i = 0; i < 50; ++i) m_box.send(callBaseRqst(0x1500D, 7, 1 + uint32_t(i % 3)));
    m_box.reset();
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which terminates the program.
    EXPECT_TRUE(waitUntil([&] {
        auto e = m_rec.events();
        return !e.empty() && e.back() == "error -6";
    }));
    stop = true;
    caller.join();
}

}  // namespace
