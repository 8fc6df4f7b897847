/*
 * Cuts the bytes read from a TCP connection into messages and writes outgoing messages without
 * blocking, for a session that also holds its calls. onData keeps an incomplete message in
 * m_recvBuf between reads and passes complete ones to onMessage. send stores its data in
 * m_sendBlock or m_sendQueue and then writes through onWrite, doSend and sendQueuedMsg, and
 * whatever the socket refuses waits for write readiness. A failed write or an oversized message
 * goes through onError to onClose, which ends the calls, releases the connection and reports the
 * close last. m_closed makes that end happen once and stops further delivery.
 */
#include "SessionBase.h"

#include "Nimlog.h"
#include "ReactorThread.h"
#include "ThreadCheck.h"
#include "platform/TcpOptions.h"

#include <ace/Reactor.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace cm {

namespace {

// The body length is a big-endian 32-bit value at offset 24, so at least 28 header bytes must be
// readable. Bytes 00 00 01 2C give 300.
uint32_t bodyLenAt(const uint8_t* header) {
    const uint8_t* p = header + 24;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

SessionBase::SessionBase(ICallUser* callUser, IOThread* ioThread)
    : ACE_Event_Handler(nullptr, 0),
      m_callUser(callUser),
      m_sendBlock(new ACE_Message_Block(kSendBlockSize)),
      m_ioThread(ioThread) {}

// Raises no callbacks: calls still in the map are dropped without onCallEnd.
SessionBase::~SessionBase() {
    if (m_tidIdle1 != CM_NO_TIMER) {
        if (m_ioThread) m_ioThread->cancelTimer(m_tidIdle1);
        m_tidIdle1 = CM_NO_TIMER;
    }
    // Deleted later on the I/O thread, after anything that still names it.
    TcpConnection::dispose(m_connection);
    m_connection = nullptr;
    m_sendBlock->release();
    m_sendQueue.close();
    CheckedGuard guard(m_callsLock);
    lockedCalls().clear();
}

void SessionBase::setBufferState(int state) {
    if (state != m_bufferState) {
        NIM_TRACE(NIM_EVENT, "BufferState from %d to %d", m_bufferState, state);
        m_bufferState = state;
    }
}

// The framing state is cleared first, then the session is closed, since the start of the next
// message can't be found without taking in this one.
void SessionBase::oversize(uint64_t total) {
    NIM_TRACE(NIM_FAILURE, "message of %llu bytes split across reads does not fit the %u-byte buffer",
              static_cast<unsigned long long>(total), kRecvBufSize);
    setBufferState(BS_NONE);
    m_recvLen = 0;
    onError(CM_UNDECODABLE);
}

void SessionBase::onData(const uint8_t* data, unsigned len) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_DETAIL, "session recv %d bytes", static_cast<int>(len));
    // A handler may end the session; nothing after that is delivered. A header
    // completed by the read's last bytes is judged at once: its message may have
    // no body, or be too large to wait for.
    while ((len > 0 || m_bufferState == BS_PART_BODY) && !m_closed) {
        switch (m_bufferState) {
        case BS_NONE: {
            // Too few bytes to read the length field, so they are kept until the header is
            // complete.
            if (len < kHeaderLen) {
                std::memcpy(m_recvBuf, data, len);
                m_recvLen = len;
                setBufferState(BS_PART_HEADER);
                return;
            }
            // Computed in 64 bits because a body length near 0xFFFFFFFF plus the header would wrap
            // in 32 bits and pass the size checks.
            uint64_t total = uint64_t(bodyLenAt(data)) + kHeaderLen;
            if (len >= total) {
                // Delivered straight from the caller's buffer without a copy, so kRecvBufSize does
                // not limit a message that arrives whole.
                onMessage(data, static_cast<unsigned>(total));
                data += total;
                len -= static_cast<unsigned>(total);
                continue;
            }
            if (total > kRecvBufSize) return oversize(total);
            std::memcpy(m_recvBuf, data, len);
            m_recvLen = len;
            setBufferState(BS_PART_BODY);
            return;
        }
        case BS_PART_HEADER: {
            if (m_recvLen >= kHeaderLen)
                NIM_TRACE(NIM_FAILURE, "invalid len %d,%d in state BS_PART_HEADER", static_cast<int>(kHeaderLen),
                          static_cast<int>(m_recvLen));
            if (m_recvLen + len < kHeaderLen) {
                std::memcpy(m_recvBuf + m_recvLen, data, len);
                m_recvLen += len;
                return;
            }
            // Takes only the missing header bytes; the rest of the read is left for the body
            // state, which can then rely on a full length field.
            unsigned need = m_recvLen < kHeaderLen ? kHeaderLen - m_recvLen : 0;
            std::memcpy(m_recvBuf + m_recvLen, data, need);
            m_recvLen += need;
            data += need;
            len -= need;
            setBufferState(BS_PART_BODY);
            continue;
        }
        case BS_PART_BODY: {
            uint64_t total = uint64_t(bodyLenAt(m_recvBuf)) + kHeaderLen;
            // Never trust bodyLen: a split message must fit the buffer.
            if (total > kRecvBufSize) return oversize(total);
            // Cannot wrap: m_recvLen is either just the header or a part shorter than the total.
            // For an empty body it is 0, and the message is delivered even with len 0.
            unsigned need = static_cast<unsigned>(total) - m_recvLen;
            if (len < need) {
                std::memcpy(m_recvBuf + m_recvLen, data, len);
                m_recvLen += len;
                return;
            }
            std::memcpy(m_recvBuf + m_recvLen, data, need);
            m_recvLen = static_cast<unsigned>(total);
            data += need;
            len -= need;
            // Reset before delivering: the handler may close the session.
            setBufferState(BS_NONE);
            m_recvLen = 0;
            // The message lies in m_recvBuf, which the next partial message overwrites, so a
            // handler must not keep the pointer.
            onMessage(m_recvBuf, static_cast<unsigned>(total));
            continue;
        }
        default:
            return;
        }
    }
}

// A result of 0 means the data was accepted, not that it was sent: a write failure is reported
// through onError, and the session may already be closed on return.
int SessionBase::send(const uint8_t* data, unsigned len) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (!m_connection) {
        NIM_TRACE(NIM_FAILURE, "session send, no connection!");
        return CM_NO_OBJECT;
    }
    // The block is written before the queue, so it may take new data only while the queue is
    // empty; otherwise a later message would overtake queued ones.
    if (m_sendBlock->space() >= len && m_sendQueue.is_empty()) {
        if (m_sendBlock->copy(reinterpret_cast<const char*>(data), len) == -1) return CM_FAILED;
    } else {
        auto* mb = new ACE_Message_Block(len);
        mb->copy(reinterpret_cast<const char*>(data), len);
        // A zero timeout makes a full queue fail at once instead of blocking the I/O thread; the
        // message is then dropped and the connection stays open.
        ACE_Time_Value noWait(ACE_Time_Value::zero);
        if (m_sendQueue.enqueue_tail(mb, &noWait) == -1) {
            mb->release();
            return CM_FAILED;
        }
    }
    onWrite(0);
    return 0;
}

void SessionBase::onWrite(int) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (doSend() < 0) onError(CM_CONNECT_FAILED);
}

// Write interest must be off when nothing is pending, because an idle socket is nearly always
// writable and the reactor would keep calling back. The negative result without a reactor travels
// up through doSend, so onWrite treats it as a lost connection.
int SessionBase::wantWrite(bool on) {
    ACE_Reactor* reactor = m_connection ? m_connection->reactor() : nullptr;
    if (!reactor) return CM_NO_OBJECT;
    if (on) reactor->schedule_wakeup(m_connection, ACE_Event_Handler::WRITE_MASK);
    else reactor->cancel_wakeup(m_connection, ACE_Event_Handler::WRITE_MASK);
    return 0;
}

int SessionBase::doSend() {
    CM_ASSERT_IO_THREAD(m_ioThread);
    size_t pending = m_sendBlock->length();
    NIM_TRACE(NIM_DETAIL, "session, doSend buf:%d.\n", static_cast<int>(pending));
    if (pending > 0) {
        if (!m_connection) return CM_FAILED;
        // MSG_NOSIGNAL turns a write to a connection closed by the peer into an error return
        // instead of a SIGPIPE that could end the process.
        ssize_t n = m_connection->peer().send(m_sendBlock->rd_ptr(), pending, MSG_NOSIGNAL);
        if (n == 0) {
            NIM_TRACE(NIM_DETAIL, "session, doSend buf len:%d n:%d.\n", static_cast<int>(pending), 0);
            return CM_FAILED;
        }
        if (n < 0) {
            if (platform::isWouldBlock(errno)) return wantWrite(true);
            NIM_TRACE(NIM_DETAIL, "session, doSend buf len:%d n:%d errno:%d.\n", static_cast<int>(pending), static_cast<int>(n), errno);
            return CM_FAILED;
        }
        if (static_cast<size_t>(n) < pending) {
            // With 1000 bytes pending and 600 sent, the read pointer moves 600 on and crunch
            // shifts the remaining 400 to the front, so the freed space can be filled again.
            m_sendBlock->rd_ptr(static_cast<size_t>(n));
            m_sendBlock->crunch();
            return wantWrite(true);
        }
        m_sendBlock->reset();
    }
    return sendQueuedMsg();
}

// Sends at most one queued message per call, and is reached only once m_sendBlock is empty.
int SessionBase::sendQueuedMsg() {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_DETAIL, "session, sendQueuedMsg.");
    if (m_sendQueue.is_empty()) return wantWrite(false);
    if (!m_connection) return CM_FAILED;
    ACE_Message_Block* mb = nullptr;
    ACE_Time_Value noWait(ACE_Time_Value::zero);
    if (m_sendQueue.dequeue_head(mb, &noWait) == -1 || !mb) return CM_FAILED;
    size_t length = mb->length();
    ssize_t n = m_connection->peer().send(mb->rd_ptr(), length, MSG_NOSIGNAL);
    if (n == 0 || (n < 0 && !platform::isWouldBlock(errno))) {
        mb->release();
        return CM_FAILED;
    }
    if (n < 0 || static_cast<size_t>(n) < length) {
        if (n > 0) mb->rd_ptr(static_cast<size_t>(n));
        // The unsent rest goes back to the head so that it leaves before messages queued later.
        if (m_sendQueue.enqueue_head(mb, &noWait) == -1) {
            mb->release();
            return CM_FAILED;
        }
        return wantWrite(true);
    }
    mb->release();
    if (m_sendQueue.is_empty()) return wantWrite(false);
    // More messages remain; write interest is left as it is, so the next write event continues
    // with them.
    return 0;
}

void SessionBase::onError(int reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_FAILURE, "session onError for reason %d.", reason);
    onClose(reason);
}

void SessionBase::onClose(int reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "session onClose for reason %d.", reason);
    // Closing twice would end the calls and report the close twice.
    if (m_closed) return;
    m_closed = true;
    // The calls are copied so that the callbacks run without m_callsLock. The copies also keep the
    // calls alive while the map is cleared, so the last references held here go after the lock is
    // released.
    std::vector<boost::shared_ptr<Call>> calls;
    {
        CheckedGuard guard(m_callsLock);
        for (auto& entry : lockedCalls()) calls.push_back(entry.second);
    }
    for (auto& call : calls) {
        // A fresh copy for each call, so a callback that changes its reason affects neither the
        // next call nor onSessionClose.
        int r = reason;
        if (m_callUser) m_callUser->onCallEnd(call, r);
    }
    {
        CheckedGuard guard(m_callsLock);
        lockedCalls().clear();
    }
    calls.clear();
    releaseConnection();
    onSessionClose(reason);
}

// Unlike onClose, it leaves the calls in the map and reports nothing; since m_closed is now set, a
// later onClose does nothing either.
void SessionBase::closeQuietly() {
    if (m_closed) return;
    m_closed = true;
    NIM_TRACE(NIM_EVENT, "session closes its connection.");
    releaseConnection();
}

// Shared by both ways of closing. Clearing m_connection makes a later send fail with CM_NO_OBJECT.
void SessionBase::releaseConnection() {
    if (m_tidIdle1 != CM_NO_TIMER) {
        if (m_ioThread) m_ioThread->cancelTimer(m_tidIdle1);
        m_tidIdle1 = CM_NO_TIMER;
    }
    if (m_connection) {
        TcpConnection::dispose(m_connection);  // closes it now, deletes it later
        m_connection = nullptr;
    }
    // What was left unsent belongs to the closed connection.
    m_sendBlock->reset();
    m_sendQueue.flush();
    setBufferState(BS_NONE);
    m_recvLen = 0;
}

int SessionBase::handle_timeout(const ACE_Time_Value&, const void* act) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    // act must point to a long holding the timer's id; a timeout with another id is ignored.
    if (act && *static_cast<const long*>(act) == m_tidIdle1) {
        uint32_t id;
        {
            CheckedGuard guard(m_callsLock);
            id = callId;
        }
        NIM_TRACE(NIM_EVENT, "session idle timeout %d m_tidIdle1.", static_cast<int>(id));
        // Forgets the id so that neither releaseConnection nor the destructor cancels it. The
        // timeout itself does not close the session.
        m_tidIdle1 = CM_NO_TIMER;
    }
    return 0;
}

}  // namespace cm
