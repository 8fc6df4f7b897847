// Checks of the signalling stack's thread rules, built on the project's thread
// checks (threadcheck/include: ThreadRole.h, CheckedMutex.h) and active when the
// build defines TAVO_THREAD_CHECKS (the default, see the top-level
// CMakeLists.txt).
//
// CM_ASSERT_IO_THREAD(thread): the enclosing function is "I/O thread only". It
// aborts with the function's name when it runs on another thread while the loop
// of `thread` (an IOThread, ReactorThread or ReactorThreadImp pointer) is
// running: the I/O thread holds its role (ReactorThreadImp::ioRole) from the
// loop's start to its end. An object not bound to a thread (null), or whose
// thread is not running, has nothing that could race it, so the check passes:
// that is how the framing layer is driven on its own and how objects are torn
// down after the loop has ended.
//
// CM_ASSERT_HELD(lock): the calling thread holds `lock`, a CheckedMutex.
#pragma once

#include "CheckedMutex.h"
#include "ThreadRole.h"

#include <ace/Thread_Mutex.h>

namespace cm {

class ReactorThread;
class ReactorThreadImp;

namespace iocheck {

// True unless `thread` runs its loop on another thread than the caller's.
bool onIoThreadOrIdle(const ReactorThread* thread);
bool onIoThreadOrIdle(const ReactorThreadImp* thread);

}  // namespace iocheck

// An ACE mutex that knows which thread holds it, for CM_ASSERT_HELD. Take it with
// CheckedGuard (or ACE_Guard<CheckedMutex>; a guard of the base type locks it
// without recording the holder). The holder is recorded in every build, so the
// layout does not depend on TAVO_THREAD_CHECKS.
class TC_CAPABILITY("mutex") CheckedMutex : public ACE_Thread_Mutex {
public:
    int acquire() TC_ACQUIRE() {
        const int r = ACE_Thread_Mutex::acquire();
        if (r == 0) m_holder.taken();
        return r;
    }
    int tryacquire() {
        const int r = ACE_Thread_Mutex::tryacquire();
        if (r == 0) m_holder.taken();
        return r;
    }
    int release() TC_RELEASE() {
        m_holder.released();
        return ACE_Thread_Mutex::release();
    }
    bool heldByCaller() const { return m_holder.heldByCaller(); }

private:
    ::threadcheck::HolderRecord m_holder;
};

// Holds a CheckedMutex for its scope, as ACE_Guard does, in a form the
// thread-safety analysis follows.
class TC_SCOPED_CAPABILITY CheckedGuard {
public:
    explicit CheckedGuard(CheckedMutex& lock) TC_ACQUIRE(lock) : m_lock(lock) { m_lock.acquire(); }
    ~CheckedGuard() TC_RELEASE() { m_lock.release(); }
    CheckedGuard(const CheckedGuard&) = delete;
    CheckedGuard& operator=(const CheckedGuard&) = delete;

private:
    CheckedMutex& m_lock;
};

}  // namespace cm

#if defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS
#define CM_ASSERT_IO_THREAD(thread)                                                  \
    do {                                                                             \
        if (!::cm::iocheck::onIoThreadOrIdle(thread))                                \
            ::threadcheck::fail(__FILE__, __LINE__, __func__, "not on the I/O thread"); \
    } while (0)
#else
#define CM_ASSERT_IO_THREAD(thread) ((void)0)
#endif
#define CM_ASSERT_HELD(lock) TC_ASSERT_HELD(lock)
