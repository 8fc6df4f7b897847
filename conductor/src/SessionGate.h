// The facade's way in for one session's callbacks. The session co-owns the gate,
// so a callback that comes late (from a session the facade has replaced or given
// up, or after the facade was destroyed) meets a detached gate and goes nowhere,
// instead of reaching the wrong session's state or freed memory. The gate is the
// only session and call user the facade registers; it forwards to the facade's
// handlers of the same names.
//
// Threads: callbacks on the I/O thread; detach from any thread, also from inside
// a callback of this gate. detach returns only once no callback runs through it.
#pragma once

#include "Conductor.h"

#include <mutex>

class SessionGate final : public cm::IClientSessionUser, public cm::ICallUser {
public:
    explicit SessionGate(Conductor& owner) : m_owner(&owner) {}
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
    std::recursive_mutex m_mutex;
    Conductor* m_owner;
};
