// A unit of work for the I/O thread. Owned by whoever holds it: the poster hands
// it to ReactorThreadImp::postEvent, which owns it until the I/O thread has run it
// and called release().
#pragma once

namespace cm {

class IEvent {
public:
    // Runs once, on the I/O thread. The result is not used.
    virtual int run() = 0;
    // Gives the event up after run(); the default deletes it. Safe on null.
    virtual void release() { delete this; }
    virtual ~IEvent() = default;
};

}  // namespace cm
