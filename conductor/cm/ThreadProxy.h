// Posts bound function calls to the I/O thread as events. Shared (boost::shared_ptr)
// by a client session and each of its calls; the IOThread is not owned and
// outlives every proxy. post may be called from any thread.
#pragma once

#include "IEvent.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace cm {

class IOThread;

class ThreadProxy {
public:
    class ProxyEvent : public IEvent {
    public:
        explicit ProxyEvent(const boost::function<void()>& f) : m_function(f) {}
        // An empty function throws boost::bad_function_call, which the I/O thread
        // catches and logs.
        int run() override;

    private:
        boost::function<void()> m_function;
    };

    explicit ThreadProxy(IOThread* thread) : m_thread(thread) {}
    // Runs f later on the I/O thread, after everything posted before it. Dropped
    // (and freed) when the thread was never started.
    void post(boost::function<void()> f);

private:
    IOThread* m_thread;
};

}  // namespace cm
