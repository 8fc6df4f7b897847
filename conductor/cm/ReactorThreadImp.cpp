#include "ReactorThreadImp.h"

#include "CmResult.h"
#include "Nimlog.h"
#include "ReactorThread.h"
#include "ThreadCheck.h"
#include "ThreadProxy.h"
#include "platform/Clock.h"

#include <ace/Init_ACE.h>
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Timer_Queue.h>

#include <cstring>

namespace cm {

namespace {

ACE_Time_Value tickCountTime() {
    unsigned long long ticks = platform::tickCountMs();
    return ACE_Time_Value(static_cast<time_t>(ticks / 1000), static_cast<suseconds_t>((ticks % 1000) * 1000));
}

// Thread ids are pthread_t values here, printed as unsigned numbers.
unsigned long printableId(ACE_thread_t id) { return static_cast<unsigned long>(id); }

}  // namespace

ReactorThreadImp::QueueEventHandle::QueueEventHandle(ReactorThreadImp* owner)
    : ACE_Event_Handler(nullptr, 0), m_owner(owner) {}

ReactorThreadImp::QueueEventHandle::~QueueEventHandle() = default;

int ReactorThreadImp::QueueEventHandle::handle_input(ACE_HANDLE) {
    EventList events;
    m_owner->takeEvents(events);
    m_owner->processEvents(events);
    return 0;
}

ReactorThreadImp::ReactorThreadImp() : m_name("cm.iothread"), m_threadId(0), m_stoppedEvent(0), m_startedEvent(0) {
    auto* select = new ACE_Select_Reactor();
    select->max_notify_iterations(128);
    m_reactor = new ACE_Reactor(select, true);
    if (m_reactor->timer_queue()) m_reactor->timer_queue()->gettimeofday(&tickCountTime);
    m_queueHandle = new QueueEventHandle(this);
    m_stoppedEvent.reset();
    m_startedEvent.reset();
}

ReactorThreadImp::~ReactorThreadImp() {
    stop();
    // A thread told to stop before it entered its loop leaves at once; it must be
    // gone before the reactor it uses is deleted.
    if (m_spawned) {
        ACE_Thread::join(m_threadHandle);
        m_spawned = false;
    }
    // The list owns what is still pending: released, not run — before the reactor
    // goes, because releasing may delete a connection that still unregisters
    // itself from it (a session let go just before the process ends).
    for (IEvent* e : m_events) {
        if (e) e->release();
    }
    m_events.clear();
    if (m_reactor) {
        m_reactor->close();
        delete m_reactor;
        m_reactor = nullptr;
    }
    delete m_queueHandle;
}

ACE_THR_FUNC_RETURN ReactorThreadImp::threadMain(void* arg) {
    auto* self = static_cast<ReactorThreadImp*>(arg);
    self->onThreadStart();
    int result = self->runEventLoop();
    self->onThreadStop();
    return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<intptr_t>(result));
}

int ReactorThreadImp::start(bool wait) {
    m_stoppedEvent.reset();
    char name[256] = {};
    std::strncpy(name, m_name.c_str(), sizeof(name) - 1);
    const char* namePtr = name;
    ACE_thread_t id = 0;
    ACE_hthread_t handle{};
    if (ACE_Thread::spawn(&ReactorThreadImp::threadMain, this, 0, &id, &handle, 0, nullptr, 0, nullptr,
                          &namePtr) == -1) {
        m_threadId = 0;
        return CM_FAILED;
    }
    m_threadId = id;
    m_threadHandle = handle;
    m_spawned = true;
    // The new thread already reads m_name: write it only if spawning changed it.
    if (m_name != namePtr) m_name = namePtr;
    if (wait) {
        bool running;
        {
            ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
            running = m_running;
        }
        if (!running) m_startedEvent.wait();
    }
    return 0;
}

int ReactorThreadImp::stop() {
    bool running;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
        running = m_running;
    }
    m_endRequested = true;
    const bool onIoThread = ACE_OS::thr_equal(ACE_Thread::self(), m_threadId.load());
    // The reactor's own end flag is a plain field its loop reads: only the I/O
    // thread sets it. Another thread wakes the loop instead, which then finds
    // m_endRequested at the end of its slice.
    if (m_reactor) {
        if (onIoThread)
            m_reactor->end_reactor_event_loop();
        else
            m_reactor->notify();
    }
    // On the I/O thread itself the loop ends once this event returns; waiting here
    // would never end.
    if (running && !onIoThread) {
        m_stoppedEvent.wait();
        NIM_TRACE(NIM_EVENT, "Thread '%s', id(%lu) stop success.\n ", m_name.c_str(), printableId(m_threadId));
    }
    return 0;
}

long ReactorThreadImp::scheduleTimer(ACE_Event_Handler* handler, const void* act, const ACE_Time_Value& delay,
                                     bool repeat) {
    CM_ASSERT_IO_THREAD(this);
    if (!m_reactor) return CM_NO_OBJECT;
    return m_reactor->schedule_timer(handler, act, delay, repeat ? delay : ACE_Time_Value::zero);
}

int ReactorThreadImp::cancelTimer(long timerId) {
    CM_ASSERT_IO_THREAD(this);
    if (!m_reactor) return CM_NO_OBJECT;
    return m_reactor->cancel_timer(timerId, nullptr, 1);
}

int ReactorThreadImp::runEventLoop() {
    if (!m_reactor) return CM_NO_OBJECT;
    if (m_threadId.load() == 0) return CM_NOT_STARTED;
    NIM_TRACE(NIM_EVENT, "Thread '%s', id(%lu) start run event loop.", m_name.c_str(), printableId(m_threadId));
    // m_endRequested mirrors the reactor's own done flag, which the reactor keeps
    // without synchronisation and which stop() sets from another thread.
    while (!m_endRequested.load()) {
        ACE_Time_Value slice(0, 20 * 1000);
        m_reactor->run_reactor_event_loop(slice, nullptr);
        // A glance without the lock: a miss is harmless because the first event of
        // every batch also sends a notification.
        bool pending;
        {
            ACE_Guard<ACE_Thread_Mutex> guard(m_eventsLock);
            pending = !m_events.empty();
        }
        if (pending) {
            EventList events;
            takeEvents(events);
            processEvents(events);
        }
    }
    NIM_TRACE(NIM_EVENT, "Thread '%s', id(%lu) exit.", m_name.c_str(), printableId(m_threadId));
    return 0;
}

int ReactorThreadImp::postEvent(IEvent* event) {
    if (m_threadId.load() == 0 || !m_reactor) {
        if (event) event->release();
        return CM_NOT_STARTED;
    }
    bool wasEmpty;
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_eventsLock);
        wasEmpty = m_events.empty();
        m_events.push_back(event);
    }
    if (wasEmpty) {
        ++m_notifyCount;
        m_reactor->notify(m_queueHandle, ACE_Event_Handler::READ_MASK, nullptr);
    }
    return 0;
}

void ReactorThreadImp::takeEvents(EventList& out) {
    out.clear();
    ACE_Guard<ACE_Thread_Mutex> guard(m_eventsLock);
    out.swap(m_events);
}

void ReactorThreadImp::processEvents(EventList& events) {
    CM_ASSERT_IO_THREAD(this);
    for (IEvent* e : events) {
        if (!e) continue;
        // run and release are guarded apart so that an event whose run throws is
        // still released.
        try {
            e->run();
        } catch (...) {
            NIM_TRACE(NIM_FAILURE, "Run event %p error.", static_cast<void*>(e));
        }
        try {
            e->release();
        } catch (...) {
            NIM_TRACE(NIM_FAILURE, "Run event %p error.", static_cast<void*>(e));
        }
    }
    events.clear();
}

void ReactorThreadImp::onThreadStart() {
    // The spawning call may not have stored the id yet: take it from the thread.
    m_threadId = ACE_Thread::self();
    m_reactor->owner(m_threadId);
    ACE_Log_Msg::instance()->open(ACE_TEXT("AceTP Test"), ACE_Log_Msg::STDERR);
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
        m_running = true;
        m_ioRole.bind();
    }
    m_startedEvent.signal();
    NIM_TRACE(NIM_DETAIL, "Thread %lu started.", printableId(m_threadId));
}

void ReactorThreadImp::onThreadStop() {
    NIM_TRACE(NIM_DETAIL, "Thread %lu stopped.", printableId(m_threadId));
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
        m_ioRole.unbind();
        m_running = false;
    }
    m_stoppedEvent.signal();
}

void ReactorThreadImp::onThreadAttached() {
    ACE::init();
    m_threadId = ACE_Thread::self();
    if (m_reactor) m_reactor->owner(m_threadId);
    ACE_Log_Msg::instance()->open(ACE_TEXT("AceTP Test"), ACE_Log_Msg::STDERR);
    {
        ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
        m_running = true;
        m_ioRole.bind();
    }
    NIM_TRACE(NIM_DETAIL, "Thread %lu attached.", printableId(m_threadId));
}

void ReactorThreadImp::onThreadDeattached() {
    NIM_TRACE(NIM_DETAIL, "Thread %lu deattached.", printableId(m_threadId));
    ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
    m_ioRole.unbind();
    m_running = false;
}

bool ReactorThreadImp::running() const {
    ACE_Guard<ACE_Thread_Mutex> guard(m_stateLock);
    return m_running;
}

// ReactorThread, IOThread, ThreadProxy: thin layers over the implementation.

ReactorThread::ReactorThread() : m_imp(new ReactorThreadImp()) {}

ReactorThread::~ReactorThread() {
    delete m_imp;
    m_imp = nullptr;
}

int ReactorThread::start(bool wait) { return m_imp ? m_imp->start(wait) : CM_NO_OBJECT; }
int ReactorThread::stop() { return m_imp ? m_imp->stop() : CM_NO_OBJECT; }
long ReactorThread::scheduleTimer(ACE_Event_Handler* handler, const void* act, const ACE_Time_Value& delay,
                                  bool repeat) {
    return m_imp ? m_imp->scheduleTimer(handler, act, delay, repeat) : CM_NO_OBJECT;
}
int ReactorThread::cancelTimer(long timerId) { return m_imp ? m_imp->cancelTimer(timerId) : CM_NO_OBJECT; }
int ReactorThread::runEventLoop() { return m_imp ? m_imp->runEventLoop() : CM_NO_OBJECT; }
int ReactorThread::postEvent(IEvent* event) {
    if (!m_imp) {
        if (event) event->release();
        return CM_NO_OBJECT;
    }
    return m_imp->postEvent(event);
}

IOThread::~IOThread() {
    // The thread reads into the buffer: it must have left its loop first.
    stop();
    m_recvBuffer.reset();
}

char* IOThread::recvBuffer() {
    CM_ASSERT_IO_THREAD(this);
    if (!m_recvBuffer) m_recvBuffer.reset(new char[kRecvBufferSize]);
    return m_recvBuffer.get();
}

int ThreadProxy::ProxyEvent::run() {
    m_function();
    return 0;
}

void ThreadProxy::post(boost::function<void()> f) {
    if (m_thread) m_thread->postEvent(new ProxyEvent(f));
}

}  // namespace cm
