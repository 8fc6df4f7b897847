/*
 * Turns the operations of a call into signalling messages for the box. Off the I/O thread an
 * operation only queues itself; on it, it fills a fixed-size message with header, call key and any
 * records, and sendMessage passes the bytes to the session. The session is looked up through the
 * shared link at each send, so the call object may be held longer than the session.
 */
#include "CallAgent.h"

#include "CmResult.h"
#include "Nimlog.h"
#include "ReactorThread.h"
#include "SessionBase.h"
#include "ThreadCheck.h"
#include "ThreadProxy.h"

#include <boost/bind/bind.hpp>

#include <array>
#include <cstring>
#include <string>

namespace cm {

namespace {

// A whole message in one buffer of its exact size: header, then the body.
template <size_t BodyLen>
using Message = std::array<uint8_t, PDU_HEADER_LEN + BodyLen>;

// Writes the header; returns where the body starts.
template <size_t N>
uint8_t* startMessage(std::array<uint8_t, N>& message, uint32_t msgType) {
    // The body length is an unsigned difference, so N has to be larger than the header; a message
    // without a body does not compile.
    static_assert(N > PDU_HEADER_LEN);
    PduHeader header = makeHeader(msgType, static_cast<uint32_t>(N - PDU_HEADER_LEN));
    encodeBase(message.data(), &header);
    return message.data() + PDU_HEADER_LEN;
}

}  // namespace

// The link and the proxy are shared, so both stay valid for a call that outlives its session. The
// thread is a plain pointer and must outlive the call.
CallAgent::CallAgent(ICallUser* user, const CallBase& callBase, boost::shared_ptr<SessionLink> sender,
                     IOThread* ioThread, boost::shared_ptr<ThreadProxy> proxy)
    : m_user(user), m_callBase(callBase), m_sender(sender), m_ioThread(ioThread), m_proxy(proxy) {
    (void)m_user;
}

bool CallAgent::onIoThread() const { return isIoThread(m_ioThread); }

int CallAgent::sendMessage(uint8_t* message, size_t length) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    // Read afresh for each send. The session is deleted on this same thread, so it cannot go away
    // between the test and the call below, and no lock is needed.
    SessionBase* session = m_sender ? m_sender->session : nullptr;
    if (!session) {
        NIM_TRACE(NIM_WARNING, "call [%d:%d] has no session any more.", static_cast<int>(m_callBase.callId),
                  static_cast<int>(m_callBase.callSeq));
        return CM_NO_OBJECT;
    }
    return session->send(message, static_cast<unsigned>(length));
}

int CallAgent::setup(const _CallInfo& info, const _MediaDesp& desp, const UserEquipmentInfo& equipment) {
    if (!onIoThread()) {
        // The bound shared reference keeps the call alive until the event has run, even if
        // destroyCall drops it meanwhile. The 0 returned means queued: the code of the later send
        // is lost.
        NIM_TRACE(NIM_DETAIL, "session setup call, to proxy.");
        // bind keeps its own copies of the records.
        m_proxy->post(boost::bind(&CallAgent::setup, shared_from_this(), info, desp, equipment));
        return 0;
    }
    // The name field need not hold a NUL: print at most its 256 bytes.
    std::string deviceName(equipment.deviceName, strnlen(equipment.deviceName, sizeof equipment.deviceName));
    NIM_TRACE(NIM_DETAIL, "session setup call, in io thread,deviceName %s.\n", deviceName.c_str());
    // Zeroed, so bytes that no encoder writes go out as 0.
    Message<SETUP_CALL_RQST_BODY_LEN> message{};
    uint8_t* body = startMessage(message, MSG_SETUP_CALL_RQST);
    encodeSetupCallRqst(body, &m_callBase, &info, &desp, &equipment);
    return sendMessage(message.data(), message.size());
}

int CallAgent::connect(const _MediaDesp& desp) {
    if (!onIoThread()) {
        m_proxy->post(boost::bind(&CallAgent::connect, shared_from_this(), desp));
        return 0;
    }
    NIM_TRACE(NIM_EVENT, "session connect call [%d:%d], in io thread.", static_cast<int>(m_callBase.callId),
              static_cast<int>(m_callBase.callSeq));
    Message<CALL_MEDIA_BODY_LEN> message{};
    uint8_t* body = startMessage(message, MSG_CONNECT_CALL_RQST);
    encodeCallBase(body, &m_callBase);
    // The media record sits at a fixed offset behind the call key.
    encodeMediaDesp(body + CALL_MEDIADESP_OFFSET, sizeof(_MediaDesp), &desp);
    return sendMessage(message.data(), message.size());
}

int CallAgent::update(const _MediaDesp& desp) {
    if (!onIoThread()) {
        m_proxy->post(boost::bind(&CallAgent::update, shared_from_this(), desp));
        return 0;
    }
    NIM_TRACE(NIM_EVENT, "session update call, in io thread.\n");
    Message<CALL_MEDIA_BODY_LEN> message{};
    uint8_t* body = startMessage(message, MSG_MODIFY_CALL_RQST);
    encodeCallBase(body, &m_callBase);
    encodeMediaDesp(body + CALL_MEDIADESP_OFFSET, CALL_MEDIA_BODY_LEN, &desp);
    return sendMessage(message.data(), message.size());
}

// Only tells the box. The call stays in the session's table until destroyCall removes it.
int CallAgent::hangUp() {
    if (!onIoThread()) {
        m_proxy->post(boost::bind(&CallAgent::hangUp, shared_from_this()));
        return 0;
    }
    NIM_TRACE(NIM_EVENT, "session hangup call, in io thread.");
    Message<CALL_BASE_BODY_LEN> message{};
    encodeCallBase(startMessage(message, MSG_HANGUP_CALL_RQST), &m_callBase);
    return sendMessage(message.data(), message.size());
}

// The body is the call key alone. The box uses the same message type in the other direction, where
// it arrives as onRequestIFrame.
int CallAgent::requestIFrame() {
    if (!onIoThread()) {
        m_proxy->post(boost::bind(&CallAgent::requestIFrame, shared_from_this()));
        return 0;
    }
    NIM_TRACE(NIM_EVENT, "session request IFrame, in io thread.call:[%d,%d]", static_cast<int>(m_callBase.callId),
              static_cast<int>(m_callBase.callSeq));
    Message<CALL_BASE_BODY_LEN> message{};
    encodeCallBase(startMessage(message, MSG_IFRAME_RQST), &m_callBase);
    return sendMessage(message.data(), message.size());
}

}  // namespace cm
