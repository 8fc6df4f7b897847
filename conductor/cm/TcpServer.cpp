/*
 * Opens, serves and disposes of client TCP connections on the I/O thread's reactor. startConnect
 * hands a connection to the connector, open() prepares the socket and registers it, and the
 * reactor's callbacks then pass reads, writable notices and the loss of the connection to m_user.
 * The result of a connect and the final deletion both travel as events through the same thread's
 * queue, and their order there keeps a connection alive until earlier events have run.
 */
#include "TcpServer.h"

#include "Nimlog.h"
#include "ReactorThread.h"
#include "ThreadCheck.h"
#include "platform/TcpOptions.h"

#include <ace/Reactor.h>

#include <cerrno>

namespace cm {

std::atomic<long> TcpConnection::s_live{0};

namespace {

// Deletes a let-go connection once everything queued before it has run.
class DeleteConnectionEvent : public IEvent {
public:
    explicit DeleteConnectionEvent(TcpConnection* connection) : m_connection(connection) {}
    int run() override { return 0; }
    // Deletion sits here rather than in run() because release also happens when the event is
    // refused and never run.
    void release() override {
        delete m_connection;
        delete this;
    }

private:
    TcpConnection* m_connection;
};

}  // namespace

int NewConnectionEvent::run() {
    // Reading m_connection is valid because its deletion is queued behind this event. After
    // dispose its handler is null and the comparison fails.
    if (m_handler && m_connection && m_connection->newConnectionHandler() == m_handler)
        m_handler->onNewConnection(m_connection);
    return 0;
}

TcpConnection::TcpConnection(INewConnectionHandler* handler, IOThread* thread)
    : Base(nullptr, nullptr, thread ? thread->reactor() : nullptr), m_newConnHandler(handler), m_ioThread(thread) {
    ++s_live;
}

// Normally the second close, after the one in dispose; m_registered is then false, so the reactor
// is not touched again.
TcpConnection::~TcpConnection() {
    NIM_TRACE(NIM_DETAIL, "~TcpConnection");
    close();
    --s_live;
}

// Asks for probes after 30 s of silence and then every 5 s, ten in all, so a vanished peer is
// noticed after roughly 30 + 10 × 5 = 80 s.
int TcpConnection::applyKeepAliveValues() {
    return platform::setKeepAliveValues(peer().get_handle(), kKeepAliveTimeMs, kKeepAliveIntervalMs, kKeepAliveCount);
}

int TcpConnection::open(void*) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (m_opened) {
        NIM_TRACE(NIM_FAILURE, "the connection obj already open!");
        return CM_FAILED;
    }
    // Set before the steps that can fail. After a failure closed() clears it again, so the handler
    // finds isOpened() false.
    m_opened = true;
    ACE_HANDLE fd = peer().get_handle();
    peer().get_remote_addr(m_remoteAddr);
    char text[256] = {};
    m_remoteAddr.addr_to_string(text, sizeof text, 1);
    m_remoteAddrText = text;
    NIM_TRACE(NIM_DETAIL, "New connection from %s fd:%d", m_remoteAddrText.c_str(), fd);

    if (peer().enable(ACE_NONBLOCK) == -1) NIM_TRACE(NIM_FAILURE, "can't set socket to NONBLOCK!");
    int on = 1;
    if (peer().set_option(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1)
        NIM_TRACE(NIM_FAILURE, "can't set socket SO_KEEPALIVE!");
    if (applyKeepAliveValues() != 0) {
        NIM_TRACE(NIM_FAILURE, "WSAIoctl failed: %d/n", errno);
        return CM_FAILED;
    }
    // Write interest is included from the start, so a writable callback comes soon even with
    // nothing to send; the user's onWrite has to switch it off.
    if (!reactor() ||
        reactor()->register_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK |
                                              ACE_Event_Handler::EXCEPT_MASK) == -1) {
        NIM_TRACE(NIM_FAILURE, "new connection, register handle failed.");
        return CM_FAILED;
    }
    m_registered = true;
    NIM_TRACE(NIM_DETAIL, "new connection from %s, obj=%p fd:%d", m_remoteAddrText.c_str(), static_cast<void*>(this),
              fd);
    // Posted only after registration, so the handler receives a connection that is ready to use,
    // and from the queue rather than from inside the connector's call.
    reportOutcome();
    return 0;
}

// The flag is set even when there is nobody to tell. After a successful open it keeps a later loss
// from being reported as a second outcome.
void TcpConnection::reportOutcome() {
    if (m_outcomeReported) return;
    m_outcomeReported = true;
    if (m_newConnHandler && m_ioThread) m_ioThread->postEvent(new NewConnectionEvent(m_newConnHandler, this));
}

// DONT_CALL keeps the removal from calling handle_close, which would lead back into closed().
void TcpConnection::leaveReactor() {
    if (!m_registered) return;
    m_registered = false;
    if (reactor()) reactor()->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
}

// The reactor comes first because it finds the registration by the socket's handle, which is gone
// once the socket is closed. The user gets no onClose.
void TcpConnection::close() {
    NIM_TRACE(NIM_EVENT, "close connection %p", static_cast<void*>(this));
    leaveReactor();
    m_opened = false;
    peer().close();
}

int TcpConnection::handle_input(ACE_HANDLE handle) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    // The buffer belongs to the thread and is reused by the next read, so onData must copy what it
    // keeps. It must hold kReadSize bytes, 2 MiB. Without a user the bytes are read and dropped.
    char* buffer = m_ioThread->recvBuffer();
    ssize_t n = peer().recv(buffer, kReadSize);
    NIM_TRACE(NIM_READ, "connection fd:%d recv %d byte", handle, static_cast<int>(n));
    if (n > 0) {
        if (m_user) m_user->onData(reinterpret_cast<const uint8_t*>(buffer), static_cast<unsigned>(n));
        return 0;
    }
    if (n == 0) {
        NIM_TRACE(NIM_DETAIL, "Socket fd:%d [%s] closed by peer end .", handle, m_remoteAddrText.c_str());
    } else {
        NIM_TRACE(NIM_FAILURE, "Socket fd:%d [%s] read error, will be closed.", handle, m_remoteAddrText.c_str());
    }
    // Makes the reactor call handle_close, so the loss is reported there and not here.
    return CM_REMOVE_HANDLER;
}

int TcpConnection::handle_output(ACE_HANDLE) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (m_user) m_user->onWrite(0);
    return 0;
}

// Replaces ACE's default, which would destroy the handler; here the object stays until its holder
// calls dispose.
int TcpConnection::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "Connection closed, remote %s fd=%d", m_remoteAddrText.c_str(), handle);
    return closed(handle);
}

int TcpConnection::handle_exception(ACE_HANDLE handle) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "Connection handle_exception, remote %s", m_remoteAddrText.c_str());
    return closed(handle);
}

// The old m_opened is kept because it decides who is told. Since it is cleared at once, a second
// callback cannot raise onClose again. The socket itself stays open until dispose.
int TcpConnection::closed(ACE_HANDLE) {
    bool wasOpened = m_opened;
    m_opened = false;
    // A closed connection stays off the reactor: its write interest would otherwise
    // keep reporting a writable socket to nobody.
    leaveReactor();
    if (wasOpened && m_user) {
        m_user->onClose(CM_CONNECT_FAILED);
    } else {
        // A failed connect, a time-out, or an open() that failed after marking the
        // connection open: the one outcome of the attempt, if not yet reported.
        reportOutcome();
    }
    return 0;
}

int startConnect(TcpConnector& connector, TcpConnection* connection, const ACE_INET_Addr& remote) {
    ACE_Synch_Options options(ACE_Synch_Options::USE_REACTOR, ACE_Time_Value(3));
    // "Any" as a real address (binding to 0.0.0.0:0 is what no bind means); ACE's own
    // sap_any is a base object cast to the derived type.
    const ACE_INET_Addr any(static_cast<u_short>(0));
    TcpConnection* handler = connection;
    return connector.connect(handler, remote, options, any, 1, O_RDWR, 0);
}

// The back pointers are cleared before closing so that nothing can be reported from here on. The
// caller must not use its pointer afterwards.
void TcpConnection::dispose(TcpConnection* connection) {
    if (!connection) return;
    connection->m_newConnHandler = nullptr;
    connection->m_user = nullptr;
    connection->close();
    IOThread* thread = connection->m_ioThread;
    auto* event = new DeleteConnectionEvent(connection);
    // A refused post releases the event, which deletes the connection at once.
    if (thread) thread->postEvent(event);
    else event->release();
}

}  // namespace cm
