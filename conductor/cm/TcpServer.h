// The client side of the signalling channel: one TCP connection to a box, opened
// without blocking through an ACE connector on the I/O thread's reactor. Created and
// held by a client session; everything here runs on the I/O thread.
//
// Life rule. A connection is never deleted while something can still name it: a
// NewConnectionEvent in the I/O thread's queue, or a reactor or connector callback.
// The holder lets go of a connection only through dispose(), after it has closed the
// connector of a connect under way. dispose() clears both back pointers, takes the
// connection off the reactor, closes the socket and posts the deletion to the I/O
// thread's queue: every NewConnectionEvent posted earlier runs first (and finds no
// handler any more), and no callback can come later. So a refused, a timed-out and a
// dropped connection are each freed exactly once, on the I/O thread.
//
// Outcome rule. Every connect attempt produces exactly one NewConnectionEvent: on
// success from open(), otherwise from the first handle_close/handle_exception,
// including the case where open() fails after it has marked the connection open.
#pragma once

#include <ace/Connector.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "CmResult.h"
#include "IEvent.h"

namespace cm {

class IOThread;
class TcpConnection;

class ITcpConnectionUser {
public:
    virtual void onData(const uint8_t* data, unsigned len) = 0;  // valid during the call only
    virtual void onWrite(int) = 0;
    virtual void onClose(int reason) = 0;  // -6 from the connection
    virtual void onError(int reason) = 0;  // not raised by the connection
    virtual ~ITcpConnectionUser() = default;
};

// Learns the outcome of a connect; isOpened() tells success from failure.
class INewConnectionHandler {
public:
    virtual void onNewConnection(TcpConnection* connection) = 0;

protected:
    ~INewConnectionHandler() = default;
};

class NewConnectionEvent : public IEvent {
public:
    NewConnectionEvent(INewConnectionHandler* handler, TcpConnection* connection)
        : m_handler(handler), m_connection(connection) {}
    // Delivers only while the connection still names this handler: a holder that
    // let the connection go (dispose) gets nothing.
    int run() override;

private:
    INewConnectionHandler* m_handler;
    TcpConnection* m_connection;
};

class TcpConnection : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH> {
public:
    using Base = ACE_Svc_Handler<ACE_SOCK_Stream, ACE_NULL_SYNCH>;
    static constexpr unsigned kReadSize = 0x200000;
    static constexpr unsigned kKeepAliveTimeMs = 30000;
    static constexpr unsigned kKeepAliveIntervalMs = 5000;
    static constexpr int kKeepAliveCount = 10;

    // The defaults only satisfy ACE_Connector, which never uses them here.
    explicit TcpConnection(INewConnectionHandler* handler = nullptr, IOThread* thread = nullptr);
    // Allocates a connection (use this rather than new: see the .cpp).
    template <class C = TcpConnection>
    static C* create(INewConnectionHandler* handler, IOThread* thread);
    ~TcpConnection() override;

    // From the connector once connected: 0, or -1 (the connector then closes us).
    int open(void* = nullptr) override;
    // Off the reactor without handle_close, socket closed, no notice.
    void close();
    // ACE's close(u_long), as the connector calls it. Declared again here (without
    // the base's default argument) so that close() names only the one above.
    int close(u_long flags) override { return Base::close(flags); }

    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_exception(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    int handle_signal(int, siginfo_t*, ucontext_t*) override { return CM_REMOVE_HANDLER; }

    // Lets the connection go for good (see the life rule). Null is ignored.
    static void dispose(TcpConnection* connection);

    bool isOpened() const { return m_opened; }
    void setUser(ITcpConnectionUser* user) { m_user = user; }
    INewConnectionHandler* newConnectionHandler() const { return m_newConnHandler; }
    const std::string& remoteAddrText() const { return m_remoteAddrText; }
    // Connections alive in the process; for tests of the life rule.
    static long liveCount() { return s_live.load(); }

protected:
    // Sets the keep-alive values on the socket; 0 or -1. A seam for tests that make
    // open() fail after it has marked the connection open.
    virtual int applyKeepAliveValues();

private:
    int closed(ACE_HANDLE handle);
    void leaveReactor();
    void reportOutcome();

    ITcpConnectionUser* m_user = nullptr;
    INewConnectionHandler* m_newConnHandler;
    IOThread* m_ioThread;
    std::string m_remoteAddrText;
    ACE_INET_Addr m_remoteAddr;
    bool m_opened = false;
    bool m_outcomeReported = false;  // one NewConnectionEvent per connect attempt
    // Registered by open(). Removing an unregistered connection would remove the
    // connector's handler of the same socket instead.
    bool m_registered = false;
    static std::atomic<long> s_live;
};

// GCC 12 takes ACE_Svc_Handler's own operator new/delete pair, which does match, for
// a mismatched one when it inlines the clean-up of a throwing constructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class C>
C* TcpConnection::create(INewConnectionHandler* handler, IOThread* thread) {
    return new C(handler, thread);
}
#pragma GCC diagnostic pop

using TcpConnector = ACE_Connector<TcpConnection, ACE_SOCK_Connector>;

// Starts a non-blocking connect of `connection` on the connector's reactor: 3 s
// time-out, any local address, address reuse, read-write. Returns the connector's
// result (-1 also while the connect is under way). The outcome arrives as one
// NewConnectionEvent, possibly queued before this returns.
int startConnect(TcpConnector& connector, TcpConnection* connection, const ACE_INET_Addr& remote);

}  // namespace cm
