// The client session: the signalling endpoint towards one box. Created by the
// process's session manager for the facade (which owns it until destroySession),
// deleted on the I/O thread. login, createCall and destroyCall may be called from
// any thread; everything else, and every callback, runs on the I/O thread.
#pragma once

#include "ReactorThread.h"
#include "SessionBase.h"
#include "TcpServer.h"
#include "ThreadProxy.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace cm {

struct SessionAddr {
    uint32_t ip;  // host order: 192.168.1.2 is 0xC0A80102
    uint16_t port;
};

// Implemented by the facade; raised on the I/O thread.
class IClientSessionUser {
public:
    virtual ~IClientSessionUser() = default;
    // result 0 logged in; -6 no TCP connection (ids 0); otherwise the box's refusal.
    virtual void onLogin(int callId, int auxId, int& result) = 0;
    // -11 undecodable message, -13 unknown call, -2/-1 login not sent, -6 connection lost.
    virtual void onError(int& reason) = 0;
};

class ClientSession {
public:
    // Connects and logs in; the outcome arrives through onLogin or onError.
    virtual int login(const std::string& userName, const std::string& password) = 0;
    // An empty reference when not logged in.
    virtual boost::shared_ptr<Call> createCall(ICallUser* user) = 0;
    virtual void destroyCall(boost::shared_ptr<Call> call) = 0;
    // Ends the connection without any callback, for a user that gives the session
    // up after an error: the box sees the client leave at once, while the session
    // object waits for destroySession. I/O thread only (from inside a callback).
    virtual void closeConnection() = 0;
    virtual ~ClientSession() = default;
};

class ClientSessionManager {
public:
    virtual ClientSession* createSession(boost::shared_ptr<IClientSessionUser> user, ICallUser* callUser,
                                         const SessionAddr& server) {
        (void)user, (void)callUser, (void)server;
        return nullptr;
    }
    // Hands the session to the I/O thread, which deletes it after what is queued.
    virtual void destroySession(ClientSession* session) { (void)session; }
    // The thread the sessions' callbacks run on (for CM_ASSERT_IO_THREAD); null
    // when the manager has none.
    virtual const ReactorThread* callbackThread() const { return nullptr; }
    virtual ~ClientSessionManager() = default;
};

class ClientSessionManagerImp : public ClientSessionManager {
public:
    // Creates and starts the I/O thread; returns once it runs.
    ClientSessionManagerImp();
    ~ClientSessionManagerImp() override;
    ClientSession* createSession(boost::shared_ptr<IClientSessionUser> user, ICallUser* callUser,
                                 const SessionAddr& server) override;
    void destroySession(ClientSession* session) override;
    const ReactorThread* callbackThread() const override { return m_ioThread.get(); }
    IOThread& ioThread() { return *m_ioThread; }

private:
    std::unique_ptr<IOThread> m_ioThread;  // joined and freed before ACE::fini
};

// The process's one manager; the first call initialises ACE and starts the I/O thread.
ClientSessionManager* getClientSessionManager();

class ClientSessionImp : public ClientSession, public INewConnectionHandler, public SessionBase {
public:
    ClientSessionImp(boost::shared_ptr<IClientSessionUser> user, ICallUser* callUser, const SessionAddr& server,
                     IOThread* ioThread);
    ~ClientSessionImp() override;

    int login(const std::string& userName, const std::string& password) override;
    boost::shared_ptr<Call> createCall(ICallUser* user) override;
    void destroyCall(boost::shared_ptr<Call> call) override;
    void closeConnection() override;

    void onNewConnection(TcpConnection* connection) override;
    void onMessage(const uint8_t* message, unsigned totalLength) override;
    int onSessionClose(int reason) override;

protected:
    uint32_t m_nextCallSeq TC_GUARDED_BY(m_callsLock) = 1;  // protected for tests of the wrap

private:
    void sendLoginRqst();
    void handleLoginRsp(const uint8_t* body, size_t length);
    void handleSetupCallRsp(const uint8_t* body, size_t length);
    void handleModifyCallRqst(const uint8_t* body, size_t length);
    void handleHangupCallRqst(const uint8_t* body, size_t length);
    void handleIFrameRqst(const uint8_t* body, size_t length);
    // The call named by `key`, or empty after raising onError(-13).
    boost::shared_ptr<Call> findCall(const CallBase& key);
    // The call a hang-up or I-frame request names; empty after its error, or when
    // there is no call user.
    boost::shared_ptr<Call> callOfCallBaseRqst(const uint8_t* body, size_t length);
    void raiseError(int reason);

    boost::shared_ptr<IClientSessionUser> m_user;
    boost::shared_ptr<ThreadProxy> m_proxy;
    boost::shared_ptr<SessionLink> m_link;  // shared with the calls; cleared on deletion
    SessionAddr m_server;
    std::string m_userName;
    std::string m_password;  // kept for the box; never logged, not sent (no field carries it)
    std::unique_ptr<TcpConnector> m_connector;
    TcpConnection* m_connecting = nullptr;  // the connection of a connect under way
    uint32_t m_auxId = 0;
};

}  // namespace cm
