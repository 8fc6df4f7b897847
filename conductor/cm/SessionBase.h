// The message layer of a signalling session: cuts whole messages out of the TCP
// byte stream by the header's length, writes whole messages to the non-blocking
// socket (a 64 KiB block, then a queue), ends every call and tells the derived
// session when the connection closes, and deletes itself when released as an event.
//
// Thread rules: I/O thread only, except the call table with callId, the logged-in
// flag and the call counter, which the caller's thread shares under m_callsLock.
// No callback is raised with m_callsLock held.
#pragma once

#include "CallAgent.h"
#include "CmResult.h"
#include "IEvent.h"
#include "TcpServer.h"
#include "ThreadCheck.h"

#include <ace/Event_Handler.h>
#include <ace/Message_Block.h>
#include <ace/Message_Queue_T.h>
#include <ace/Thread_Mutex.h>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>

namespace cm {

class IOThread;

class SessionBase : public ITcpConnectionUser, public ACE_Event_Handler, public IEvent {
public:
    enum BufferState { BS_NONE = 0, BS_PART_HEADER = 1, BS_PART_BODY = 2 };
    static constexpr unsigned kHeaderLen = 28;
    static constexpr unsigned kRecvBufSize = 8192;
    static constexpr unsigned kSendBlockSize = 0x10000;
    static constexpr size_t kSendQueueHighWater = 16384;

    // ioThread: where the idle timer would run; may be null where no timer is used.
    explicit SessionBase(ICallUser* callUser, IOThread* ioThread = nullptr);

    // ITcpConnectionUser
    void onData(const uint8_t* data, unsigned len) override;
    void onWrite(int) override;
    void onClose(int reason) override;
    void onError(int reason) override;
    ~SessionBase() override;

    // One whole message, header included; valid during the call only.
    virtual void onMessage(const uint8_t* message, unsigned totalLength) = 0;
    // The connection has been closed, every call ended and the table emptied.
    virtual int onSessionClose(int reason) = 0;

    // ACE_Event_Handler: the idle timer (never armed by the system).
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    int handle_signal(int, siginfo_t*, ucontext_t*) override { return CM_REMOVE_HANDLER; }

    // IEvent: running does nothing; release() deletes the session.
    int run() override { return 0; }

    // Queues one whole message and tries to write it. 0 accepted, -1 not stored
    // (queue full), -2 no connection.
    int send(const uint8_t* data, unsigned len);
    int doSend();
    int sendQueuedMsg();
    void setBufferState(int state);

    int bufferState() const { return m_bufferState; }
    size_t sendBlockPending() const { return m_sendBlock->length(); }
    size_t sendQueueBytes() { return m_sendQueue.message_bytes(); }

protected:
    using CallTable = std::map<CallBase, boost::shared_ptr<Call>>;
    // Write interest on the connection's reactor: 0, -2 without reactor.
    int wantWrite(bool on);
    // Fails the session because of a message split across reads that does not fit.
    void oversize(uint64_t total);
    // Closes the connection without a callback, for a session whose user was
    // told of an error that ends it: the box must not believe a client is still
    // there until the user gets round to destroying the session.
    void closeQuietly();
    // The tail of both closes: timer, connection, unsent bytes, framing state.
    void releaseConnection();
    // The call table, for code that holds m_callsLock (checked).
    CallTable& lockedCalls() TC_REQUIRES(m_callsLock) {
        CM_ASSERT_HELD(m_callsLock);
        return m_calls;
    }

    int m_bufferState = BS_NONE;
    ICallUser* m_callUser;
    TcpConnection* m_connection = nullptr;  // owned; let go through TcpConnection::dispose
    CallTable m_calls TC_GUARDED_BY(m_callsLock);  // reached through lockedCalls()
    // Taken through CheckedGuard, which records the holder.
    CheckedMutex m_callsLock;
    long m_tidIdle1 = CM_NO_TIMER;
    uint8_t m_recvBuf[kRecvBufSize];
    unsigned m_recvLen = 0;
    uint32_t callId TC_GUARDED_BY(m_callsLock) = 0;  // NOLINT(readability-identifier-naming): the wire's name
    bool m_loggedIn TC_GUARDED_BY(m_callsLock) = false;
    ACE_Message_Block* m_sendBlock;
    ACE_Message_Queue<ACE_NULL_SYNCH> m_sendQueue;
    IOThread* m_ioThread;
    bool m_closed = false;  // onClose ran: nothing more is delivered or reported
};

}  // namespace cm
