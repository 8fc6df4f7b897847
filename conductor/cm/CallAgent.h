// Calls: the signalling context of one mirroring run. The session creates them
// (ClientSession::createCall); its call table, the facade and every callback share
// them. Operations may be called from any thread: off the I/O thread they post
// themselves (with copies of their records) and return 0; on it they build the
// message and send it through the session. A call that outlived its session
// returns -2 from every operation and sends nothing.
#pragma once

#include "TesselPdu.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

namespace cm {

class IOThread;
class SessionBase;
class ThreadProxy;

class Call {
public:
    virtual CallBase getCallBase() = 0;
    virtual int setup(const _CallInfo& info, const _MediaDesp& desp, const UserEquipmentInfo& equipment) = 0;
    virtual int connect(const _MediaDesp& desp) = 0;
    virtual int update(const _MediaDesp& desp) = 0;
    virtual int hangUp() = 0;
    virtual int requestIFrame() = 0;
    virtual ~Call() = default;
};

// Raised on the I/O thread, on the call user given to createSession.
class ICallUser {
public:
    virtual void onCallIn(boost::shared_ptr<Call> call, _CallInfo& info, _MediaDesp& desp) = 0;  // never raised
    virtual void onCallAccepted(boost::shared_ptr<Call> call, _MediaDesp& desp) = 0;
    virtual void onCallRejected(boost::shared_ptr<Call> call, int& result) = 0;
    virtual void onConnectCall(boost::shared_ptr<Call> call, _MediaDesp& desp) = 0;  // never raised
    // 2: the box hung up; otherwise the session's close reason (-6 connection lost).
    virtual void onCallEnd(boost::shared_ptr<Call> call, int& reason) = 0;
    virtual void onCallUpdate(boost::shared_ptr<Call> call, _MediaDesp& desp) = 0;
    virtual void onRequestIFrame(boost::shared_ptr<Call> call) = 0;
    virtual ~ICallUser() = default;
};

// The call's way to its session. The session clears `session` when it is deleted
// (on the I/O thread); calls read it only on the I/O thread.
struct SessionLink {
    SessionBase* session = nullptr;
};

class CallAgent : public Call, public boost::enable_shared_from_this<CallAgent> {
public:
    CallAgent(ICallUser* user, const CallBase& callBase, boost::shared_ptr<SessionLink> sender, IOThread* ioThread,
              boost::shared_ptr<ThreadProxy> proxy);

    CallBase getCallBase() override { return m_callBase; }
    int setup(const _CallInfo& info, const _MediaDesp& desp, const UserEquipmentInfo& equipment) override;
    int connect(const _MediaDesp& desp) override;
    int update(const _MediaDesp& desp) override;
    int hangUp() override;
    int requestIFrame() override;

private:
    bool onIoThread() const;
    // Header and CallBase in front of `body` (of bodyLen bytes after the CallBase
    // the caller wrote), then one send. The session's code, -2 without session.
    int sendMessage(uint8_t* message, size_t length);

    ICallUser* m_user;  // kept, not used for events
    const CallBase m_callBase;
    const boost::shared_ptr<SessionLink> m_sender;
    IOThread* const m_ioThread;
    const boost::shared_ptr<ThreadProxy> m_proxy;
};

}  // namespace cm
