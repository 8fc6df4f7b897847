/*
 * Runs the client's signalling sessions on one I/O thread owned by a process-wide manager. A login
 * moves to that thread, connects if needed and sends the request; answers come back through
 * onMessage, which decodes them and calls the session user or the call user there. Calls are made
 * and removed on the caller's own thread, so the call table, the login state and the call id are
 * guarded by m_callsLock. User callbacks run with that lock released, so they may create or
 * destroy calls.
 */
#include "ClientSessionImp.h"

#include "AceTraceBackend.h"
#include "CmResult.h"
#include "Nimlog.h"
#include "ThreadCheck.h"

#include <ace/Init_ACE.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <boost/bind/bind.hpp>

#include <array>

namespace cm {

// ---- manager ----

ClientSessionManagerImp::ClientSessionManagerImp() : m_ioThread(new IOThread) { m_ioThread->start(true); }

ClientSessionManagerImp::~ClientSessionManagerImp() {
    // The thread must be gone (joined) before ACE is.
    m_ioThread.reset();
    NIM_TRACE(NIM_EVENT, "ACE fini.");
    ACE::fini();
}

// The caller gets a plain pointer and must give it back through destroySession. The session uses
// the manager's I/O thread without owning it.
ClientSession* ClientSessionManagerImp::createSession(boost::shared_ptr<IClientSessionUser> user,
                                                      ICallUser* callUser, const SessionAddr& server) {
    return new ClientSessionImp(user, callUser, server, m_ioThread.get());
}

void ClientSessionManagerImp::destroySession(ClientSession* session) {
    auto* imp = dynamic_cast<ClientSessionImp*>(session);
    // Null, or a session of another type, gives null here and is ignored.
    if (!imp) return;
    // Deleted by the event's release on the I/O thread, after everything queued.
    m_ioThread->postEvent(static_cast<IEvent*>(imp));
}

// The initialiser runs once even when several threads call first; the others wait for it. ACE has
// to be up before the instance exists, because its constructor starts the I/O thread. The instance
// is a static of its own, so its destructor, and with it ACE::fini, runs at program exit.
ClientSessionManager* getClientSessionManager() {
    static ClientSessionManagerImp* manager = [] {
        ACE::init();
        // Before the first ACE line: a program using the library prints nothing
        // of the stack on its terminal.
        AceTraceBackend::install();
        ACE_DEBUG((LM_INFO, ACE_TEXT("ACE init.\n")));
        static ClientSessionManagerImp instance;
        return &instance;
    }();
    return manager;
}

// ---- session ----

ClientSessionImp::ClientSessionImp(boost::shared_ptr<IClientSessionUser> user, ICallUser* callUser,
                                   const SessionAddr& server, IOThread* ioThread)
    : SessionBase(callUser, ioThread),
      m_user(user),
      m_proxy(new ThreadProxy(ioThread)),
      m_link(new SessionLink{this}),
      m_server(server) {
    NIM_TRACE(NIM_EVENT, "ClientSessionImp server addr %d:%d.", static_cast<int>(server.ip),
              static_cast<int>(server.port));
}

ClientSessionImp::~ClientSessionImp() {
    NIM_TRACE(NIM_EVENT, "ClientSessionImp destroyed.");
    // Closing the connector may queue the outcome of the abandoned connect;
    // dispose() then makes that outcome find no handler.
    m_connector.reset();
    TcpConnection::dispose(m_connecting);
    m_connecting = nullptr;
    // Calls share this link and may outlive the session; clearing it keeps them from reaching a
    // deleted object.
    m_link->session = nullptr;
    m_user.reset();
    m_proxy.reset();
}

// A return of 0 means only that the login was queued, started or not needed. The outcome is
// reported later through onLogin, or through onError when sending or decoding fails. Off the I/O
// thread the result of the posted run is not seen by the caller.
int ClientSessionImp::login(const std::string& userName, const std::string& password) {
    if (!isIoThread(m_ioThread)) {
        NIM_TRACE(NIM_EVENT, "session login, to proxy.");
        // bind stores copies of both strings, so the caller's may go away before the I/O thread
        // runs this.
        m_proxy->post(boost::bind(&ClientSessionImp::login, this, userName, password));
        return 0;
    }
    NIM_TRACE(NIM_EVENT, "session login, in io thread.");
    bool loggedIn;
    {
        // The lock covers only the read; it is released before anything is sent or connected.
        CheckedGuard guard(m_callsLock);
        loggedIn = m_loggedIn;
    }
    if (loggedIn) {
        NIM_TRACE(NIM_WARNING, "already login.");
        return 0;
    }
    m_userName = userName;
    m_password = password;
    // A connect is already under way. sendLoginRqst reads m_userName when the connection opens, so
    // the name just stored is the one that goes out.
    if (m_connector) return 0;
    // Still connected after a refused login: ask again on the same connection.
    if (m_connection) {
        sendLoginRqst();
        return 0;
    }
    // Must be set before the connect starts, since onNewConnection drops an outcome whose
    // connection is not m_connecting.
    m_connecting = TcpConnection::create(this, m_ioThread);
    m_connector.reset(new TcpConnector(m_ioThread->reactor()));
    ACE_INET_Addr remote(m_server.port, static_cast<ACE_UINT32>(m_server.ip));
    NIM_TRACE(NIM_DETAIL, "start connecting [%s:%d]...", remote.get_host_addr(), static_cast<int>(m_server.port));
    // The outcome may be queued before connect() returns; the connection is not
    // touched here afterwards.
    int result = startConnect(*m_connector, m_connecting, remote);
    NIM_TRACE(NIM_DETAIL, " connect return: %d", result);
    return result != 0 ? CM_FAILED : CM_OK;
}

void ClientSessionImp::onNewConnection(TcpConnection* connection) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "ClientSession new connection");
    if (connection != m_connecting) return;  // not the attempt under way
    // The attempt is cleared before its outcome is reported, so a login called from within onLogin
    // after a failure starts a new connect instead of returning early.
    m_connector.reset();
    m_connecting = nullptr;
    if (!connection->isOpened()) {
        NIM_TRACE(NIM_FAILURE, "connect failed.");
        TcpConnection::dispose(connection);
        int result = CM_CONNECT_FAILED;
        if (m_user) m_user->onLogin(0, 0, result);
        return;
    }
    m_connection = connection;
    m_closed = false;
    // Set before the request is sent, so that the session is in place when the answer arrives.
    connection->setUser(static_cast<SessionBase*>(this));
    sendLoginRqst();
}

// Builds header and body in one zero-filled buffer and sends them together. Used for the first
// login on a fresh connection and for a repeat after a refusal. A failed send is reported through
// onError, not returned.
void ClientSessionImp::sendLoginRqst() {
    CM_ASSERT_IO_THREAD(m_ioThread);
    std::array<uint8_t, PDU_HEADER_LEN + LOGIN_RQST_BODY_LEN> message{};
    PduHeader header = makeHeader(MSG_LOGIN_RQST, LOGIN_RQST_BODY_LEN);
    LoginRqst rqst{};
    copyText(rqst.userName, m_userName.c_str());
    encodeBase(message.data(), &header);
    encodeLoginRqst(message.data() + PDU_HEADER_LEN, &rqst);
    int rt = send(message.data(), message.size());
    if (rt != 0) raiseError(rt);
    NIM_TRACE(NIM_EVENT, "session, sending login rqst, rt=%d\n", rt);
}

void ClientSessionImp::raiseError(int reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (m_user) m_user->onError(reason);
}

void ClientSessionImp::closeConnection() {
    CM_ASSERT_IO_THREAD(m_ioThread);
    closeQuietly();
}

void ClientSessionImp::onMessage(const uint8_t* message, unsigned totalLength) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    PduHeader header{};
    if (decodeBase(message, totalLength, &header) != 0) {
        NIM_TRACE(NIM_FAILURE, "session recv message (len=%d), decode base failed.", static_cast<int>(totalLength));
        return;
    }
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("session recv message: %d\n"), static_cast<int>(header.msgType)));
    const uint8_t* body = message + PDU_HEADER_LEN;
    // Unsigned subtraction: it would wrap if totalLength were below PDU_HEADER_LEN, so it has to
    // stay behind the header check above.
    size_t length = totalLength - PDU_HEADER_LEN;
    switch (header.msgType) {
    case MSG_LOGIN_RSP: return handleLoginRsp(body, length);
    case MSG_SETUP_CALL_RSP: return handleSetupCallRsp(body, length);
    case MSG_MODIFY_CALL_RQST: return handleModifyCallRqst(body, length);
    case MSG_HANGUP_CALL_RQST: return handleHangupCallRqst(body, length);
    case MSG_IFRAME_RQST: return handleIFrameRqst(body, length);
    default: return;  // not ours to answer: ignored
    }
}

void ClientSessionImp::handleLoginRsp(const uint8_t* body, size_t length) {
    LoginRsp rsp{};
    if (decodeLoginRsp(body, length, &rsp) != 0) return raiseError(CM_UNDECODABLE);
    // In such a refusal the ids of the record are not used, and the user is told 0 for both.
    bool refusedWithText = rsp.result == LOGIN_RESULT_REASON_TEXT;
    uint32_t id = refusedWithText ? 0 : rsp.callId;
    uint32_t aux = refusedWithText ? 0 : rsp.auxId;
    {
        // createCall reads the flag and the id together from other threads, so both change under
        // one lock; otherwise a call could be keyed with the id of an earlier login. The lock ends
        // before onLogin, from which the user may call createCall.
        CheckedGuard guard(m_callsLock);
        m_loggedIn = rsp.result == 0;
        callId = id;
    }
    m_auxId = aux;
    int result = rsp.result;
    if (m_user) m_user->onLogin(static_cast<int>(id), static_cast<int>(aux), result);
}

// Returns a shared copy, so the call stays alive through the callback even if another thread
// destroys it meanwhile. An unknown key is reported here, after the lock is released; callers just
// return on null.
boost::shared_ptr<Call> ClientSessionImp::findCall(const CallBase& key) {
    boost::shared_ptr<Call> call;
    {
        CheckedGuard guard(m_callsLock);
        CallTable& calls = lockedCalls();
        auto it = calls.find(key);
        if (it != calls.end()) call = it->second;
    }
    if (!call) raiseError(CM_UNKNOWN_CALL);
    return call;
}

void ClientSessionImp::handleSetupCallRsp(const uint8_t* body, size_t length) {
    CallBase key{};
    int32_t result = 0;
    _MediaDesp desp{};
    if (decodeSetupCallRsp(body, length, &key, &result, &desp) != 0) return raiseError(CM_UNDECODABLE);
    if (!m_callUser) return;
    boost::shared_ptr<Call> call = findCall(key);
    if (!call) return;
    if (result == 0) {
        m_callUser->onCallAccepted(call, desp);
    } else {
        int r = result;
        m_callUser->onCallRejected(call, r);
    }
}

void ClientSessionImp::handleModifyCallRqst(const uint8_t* body, size_t length) {
    CallBase key{};
    _MediaDesp desp{};
    if (decodeCallMediaBody(body, length, &key, &desp) != 0) return raiseError(CM_UNDECODABLE);
    if (!m_callUser) return;
    boost::shared_ptr<Call> call = findCall(key);
    if (!call) return;
    NIM_TRACE(NIM_EVENT, "handleModifyCallRqst callid:%d type:%d (w,h):(%d,%d)", static_cast<int>(key.callId),
              static_cast<int>(desp.type), static_cast<int>(desp.videoFormat.width),
              static_cast<int>(desp.videoFormat.height));
    m_callUser->onCallUpdate(call, desp);
}

// Shared first half of the requests whose body is only a CallBase. Null means there is nothing
// left to do: an error was raised or there is no call user. A non-null result implies m_callUser
// is set, which is why the two handlers use it unchecked.
boost::shared_ptr<Call> ClientSessionImp::callOfCallBaseRqst(const uint8_t* body, size_t length) {
    CallBase key{};
    if (length < CALL_BASE_BODY_LEN || decodeCallBase(body, length, &key) != 0) {
        raiseError(CM_UNDECODABLE);
        return {};
    }
    if (!m_callUser) return {};
    return findCall(key);
}

void ClientSessionImp::handleHangupCallRqst(const uint8_t* body, size_t length) {
    boost::shared_ptr<Call> call = callOfCallBaseRqst(body, length);
    if (!call) return;
    NIM_TRACE(NIM_EVENT, "handleHangupCallRqst callid:%d", static_cast<int>(call->getCallBase().callId));
    // A named variable, because onCallEnd takes the reason by non-const reference.
    int reason = 2;
    m_callUser->onCallEnd(call, reason);
}

void ClientSessionImp::handleIFrameRqst(const uint8_t* body, size_t length) {
    boost::shared_ptr<Call> call = callOfCallBaseRqst(body, length);
    if (call) m_callUser->onRequestIFrame(call);
}

int ClientSessionImp::onSessionClose(int reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "session close for reason %d.", reason);
    raiseError(reason);
    return 0;
}

// Returns null unless a login has succeeded. `user` is only handed to the call; events go to the
// session's own m_callUser.
boost::shared_ptr<Call> ClientSessionImp::createCall(ICallUser* user) {
    NIM_TRACE(NIM_EVENT, "session create call.");
    boost::shared_ptr<Call> call;
    {
        CheckedGuard guard(m_callsLock);
        if (m_loggedIn) {
            // Sequence 0 is skipped, also when the counter comes round to it. With callId 7 and
            // the counter at 1, the first call gets key {7, 1} and the next {7, 2}.
            if (m_nextCallSeq == 0) m_nextCallSeq = 1;
            CallBase key{callId, m_nextCallSeq++};
            call.reset(new CallAgent(user, key, m_link, m_ioThread, m_proxy));
            // Entered before the caller gets the call, so an answer to its first message already
            // finds it.
            lockedCalls()[key] = call;
        }
    }
    if (!call) NIM_TRACE(NIM_FAILURE, "not login!");
    return call;
}

// Only removes the table's reference; nothing is sent to the other side, and messages for this key
// then raise CM_UNKNOWN_CALL. The `call` parameter outlives the guard, so the call's destructor
// does not run under the lock.
void ClientSessionImp::destroyCall(boost::shared_ptr<Call> call) {
    if (!call) return;
    CallBase key = call->getCallBase();
    NIM_TRACE(NIM_EVENT, "session destroy call [%d:%d]", static_cast<int>(key.callId), static_cast<int>(key.callSeq));
    CheckedGuard guard(m_callsLock);
    lockedCalls().erase(key);
}

}  // namespace cm
