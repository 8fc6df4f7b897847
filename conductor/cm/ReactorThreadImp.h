// The signalling stack's I/O thread: one spawned thread running an ACE select
// reactor in 20 ms slices and, between slices and on notification, the events
// other threads post to it. Owned by ReactorThread (in practice by the process's
// session manager, for the whole life of the process).
//
// Thread rules: postEvent may be called from any thread; start, stop and the
// destructor from a controlling thread (never the I/O thread itself for a waiting
// stop); scheduleTimer and cancelTimer on the I/O thread. The reactor is owned by
// the I/O thread.
#pragma once

#include "IEvent.h"
#include "ThreadRole.h"

#include <ace/Event_Handler.h>
#include <ace/Manual_Event.h>
#include <ace/Thread.h>
#include <ace/Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <list>
#include <string>

class ACE_Reactor;

namespace cm {

class ReactorThreadImp {
public:
    // The target of the reactor notifications that wake the thread for queued
    // events; never registered for a handle.
    class QueueEventHandle : public ACE_Event_Handler {
    public:
        explicit QueueEventHandle(ReactorThreadImp* owner);
        ~QueueEventHandle() override;
        int handle_input(ACE_HANDLE) override;

    private:
        ReactorThreadImp* m_owner;
    };

    ReactorThreadImp();
    virtual ~ReactorThreadImp();
    ReactorThreadImp(const ReactorThreadImp&) = delete;
    ReactorThreadImp& operator=(const ReactorThreadImp&) = delete;

    // -1 when the thread cannot be spawned, else 0. With wait the call returns only
    // once the new thread runs (m_running set).
    virtual int start(bool wait);
    // Ends the event loop and, when the thread runs, waits until it has left it.
    virtual int stop();
    // Timer id, -1 on failure, -2 without reactor. repeat: interval = delay.
    virtual long scheduleTimer(ACE_Event_Handler* handler, const void* act, const ACE_Time_Value& delay,
                               bool repeat);
    // Cancels without calling the handler's handle_close; -2 without reactor.
    virtual int cancelTimer(long timerId);
    // The thread's body: -2 without reactor, -3 without thread id, 0 when ended.
    virtual int runEventLoop();
    // Takes ownership of the event in every case. 0: queued; -3: the thread was
    // never started or there is no reactor, and the event was released unrun.
    virtual int postEvent(IEvent* event);
    virtual void onThreadStart();
    virtual void onThreadStop();
    virtual void onThreadAttached();
    virtual void onThreadDeattached();

    ACE_thread_t threadId() const { return m_threadId.load(); }
    ACE_Reactor* reactor() const { return m_reactor; }
    bool running() const;
    // Held by the thread while its event loop runs (see ThreadCheck.h).
    const ::threadcheck::ThreadRole& ioRole() const { return m_ioRole; }
    // Reactor notifications sent so far (one per empty-to-non-empty transition of
    // the queue); for tests and benchmarks.
    unsigned long notifyCount() const { return m_notifyCount.load(); }

private:
    using EventList = std::list<IEvent*>;
    static ACE_THR_FUNC_RETURN threadMain(void* arg);
    void takeEvents(EventList& out);
    void processEvents(EventList& events);

    std::string m_name;
    // Written by start and, with the same value, by the new thread itself, which
    // may run before the spawning call has stored it.
    std::atomic<ACE_thread_t> m_threadId;
    ACE_Manual_Event m_stoppedEvent;
    ACE_hthread_t m_threadHandle{};
    ACE_Reactor* m_reactor = nullptr;
    ACE_Manual_Event m_startedEvent;
    EventList m_events;  // guarded by m_eventsLock; owns the events
    ACE_Thread_Mutex m_eventsLock;
    QueueEventHandle* m_queueHandle = nullptr;
    bool m_running = false;  // guarded by m_stateLock
    mutable ACE_Thread_Mutex m_stateLock;
    bool m_spawned = false;  // controlling thread only; the thread is joined once
    std::atomic<unsigned long> m_notifyCount{0};
    std::atomic<bool> m_endRequested{false};  // set by stop(), ends runEventLoop
    ::threadcheck::ThreadRole m_ioRole{"I/O thread"};
};

}  // namespace cm
