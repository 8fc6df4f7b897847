// The I/O thread as the rest of the signalling stack sees it. ReactorThread owns
// its ReactorThreadImp; IOThread adds the receive buffer that every connection of
// the thread reads into. Owned by the session manager; lives until the process
// ends. Thread rules as ReactorThreadImp; recvBuffer on the I/O thread only.
#pragma once

#include "ReactorThreadImp.h"

#include <memory>

namespace cm {

class ReactorThread {
public:
    ReactorThread();
    virtual ~ReactorThread();
    ReactorThread(const ReactorThread&) = delete;
    ReactorThread& operator=(const ReactorThread&) = delete;

    // Each forwards to the implementation; -2 when there is none.
    virtual int start(bool wait);
    virtual int stop();
    virtual long scheduleTimer(ACE_Event_Handler* handler, const void* act, const ACE_Time_Value& delay,
                               bool repeat);
    virtual int cancelTimer(long timerId);
    virtual int runEventLoop();
    virtual int postEvent(IEvent* event);

    ReactorThreadImp* imp() const { return m_imp; }
    ACE_Reactor* reactor() const { return m_imp ? m_imp->reactor() : nullptr; }

private:
    ReactorThreadImp* m_imp;
};

class IOThread : public ReactorThread {
public:
    static constexpr unsigned kRecvBufferSize = 0x200000;  // 2 MiB
    IOThread() = default;
    ~IOThread() override;
    // The shared receive buffer (kRecvBufferSize bytes), allocated on first use.
    char* recvBuffer();

private:
    std::unique_ptr<char[]> m_recvBuffer;
};

// True on the thread that runs the loop of `thread`.
inline bool isIoThread(const ReactorThread* thread) {
    return thread && thread->imp() && ACE_OS::thr_equal(ACE_Thread::self(), thread->imp()->threadId());
}

}  // namespace cm
