/*
 * Passes session and call callbacks on to a Conductor for as long as the gate is attached. Each
 * override takes the same mutex, tests the owner pointer and calls the handler of the same name
 * with its arguments unchanged. After detach the pointer is null, and later callbacks return
 * without effect, their reference arguments untouched.
 */
#include "SessionGate.h"

#include "CmResult.h"

// The stack's reasons are handed to the program unchanged.
static_assert(cm::CM_FAILED == CONDUCTOR_FAILED);
static_assert(cm::CM_NO_OBJECT == CONDUCTOR_NULL_RECORD);
static_assert(cm::CM_NOT_STARTED == CONDUCTOR_NOT_STARTED);
static_assert(cm::CM_CONNECT_FAILED == CONDUCTOR_CONNECT_FAILED);
static_assert(cm::CM_UNDECODABLE == CONDUCTOR_UNDECODABLE);
static_assert(cm::CM_UNKNOWN_CALL == CONDUCTOR_UNKNOWN_CALL);

// Waits for a callback running on another thread to finish; a handler must therefore not wait for
// a thread that is calling this.
void SessionGate::detach() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_owner = nullptr;
}

#define FORWARD(call)                                        \
    do {                                                     \
        std::lock_guard<std::recursive_mutex> lock(m_mutex); \
        if (m_owner) m_owner->call;                          \
    } while (0)

void SessionGate::onLogin(int callId, int auxId, int& result) {
    FORWARD(onLogin(callId, auxId, result));
}
void SessionGate::onError(int& reason) { FORWARD(onError(reason)); }
void SessionGate::onCallIn(CallPtr call, cm::_CallInfo& info, cm::_MediaDesp& remote) {
    FORWARD(onCallIn(call, info, remote));
}
void SessionGate::onCallAccepted(CallPtr call, cm::_MediaDesp& remote) {
    FORWARD(onCallAccepted(call, remote));
}
void SessionGate::onCallRejected(CallPtr call, int& reason) {
    FORWARD(onCallRejected(call, reason));
}
void SessionGate::onConnectCall(CallPtr call, cm::_MediaDesp& remote) {
    FORWARD(onConnectCall(call, remote));
}
void SessionGate::onCallEnd(CallPtr call, int& reason) { FORWARD(onCallEnd(call, reason)); }
void SessionGate::onCallUpdate(CallPtr call, cm::_MediaDesp& desc) {
    FORWARD(onCallUpdate(call, desc));
}
void SessionGate::onRequestIFrame(CallPtr call) { FORWARD(onRequestIFrame(call)); }

#undef FORWARD
