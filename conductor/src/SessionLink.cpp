/*
 * Relays session and call callbacks to a Conductor until detached. One mutex guards the owner
 * pointer and stays held through each relayed handler, so clearing the pointer cannot overlap a
 * handler on another thread.
 */
#include "SessionLink.h"

#include "Conductor.h"

void SessionLink::detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    owner_ = nullptr;
}

// A handler may call detach on its own thread: the recursive lock lets it in, and the macro does
// not read owner_ again after the handler returns.
#define FORWARD(call)                                          \
    do {                                                       \
        std::lock_guard<std::recursive_mutex> lock(mutex_);    \
        if (owner_) owner_->call;                              \
    } while (0)

void SessionLink::onLogin(int callId, int auxId, int& result) { FORWARD(onLogin(callId, auxId, result)); }
void SessionLink::onError(int& reason) { FORWARD(onError(reason)); }
void SessionLink::onCallIn(CallPtr call, cm::_CallInfo& info, cm::_MediaDesp& remote) {
    FORWARD(onCallIn(call, info, remote));
}
void SessionLink::onCallAccepted(CallPtr call, cm::_MediaDesp& remote) {
    FORWARD(onCallAccepted(call, remote));
}
void SessionLink::onCallRejected(CallPtr call, int& reason) { FORWARD(onCallRejected(call, reason)); }
void SessionLink::onConnectCall(CallPtr call, cm::_MediaDesp& remote) {
    FORWARD(onConnectCall(call, remote));
}
void SessionLink::onCallEnd(CallPtr call, int& reason) { FORWARD(onCallEnd(call, reason)); }
void SessionLink::onCallUpdate(CallPtr call, cm::_MediaDesp& desc) { FORWARD(onCallUpdate(call, desc)); }
void SessionLink::onRequestIFrame(CallPtr call) { FORWARD(onRequestIFrame(call)); }

#undef FORWARD
