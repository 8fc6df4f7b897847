// The facade's way in for one session's callbacks. The session co-owns the link,
// so a callback that comes late (from a session the facade has replaced or given
// up, or after the facade was destroyed) meets a detached link and goes nowhere,
// instead of reaching the wrong session's state or freed memory.
//
// Threads: callbacks on the I/O thread; detach from any thread, also from inside
// a callback of this link. detach returns only once no callback runs through it.
#pragma once

#include "CallAgent.h"
#include "ClientSessionImp.h"

#include <boost/shared_ptr.hpp>

#include <mutex>

using CallPtr = boost::shared_ptr<cm::Call>;

class Conductor;

class SessionLink final : public cm::IClientSessionUser, public cm::ICallUser {
public:
    explicit SessionLink(Conductor& owner) : owner_(&owner) {}
    void detach();

    // IClientSessionUser
    void onLogin(int callId, int auxId, int& result) override;
    void onError(int& reason) override;

    // ICallUser
    void onCallIn(CallPtr call, cm::_CallInfo& info, cm::_MediaDesp& remote) override;
    void onCallAccepted(CallPtr call, cm::_MediaDesp& remote) override;
    void onCallRejected(CallPtr call, int& reason) override;
    void onConnectCall(CallPtr call, cm::_MediaDesp& remote) override;
    void onCallEnd(CallPtr call, int& reason) override;
    void onCallUpdate(CallPtr call, cm::_MediaDesp& desc) override;
    void onRequestIFrame(CallPtr call) override;

private:
    // Held while a callback runs; recursive so that a callback may detach.
    std::recursive_mutex mutex_;
    Conductor* owner_;
};
