// Checks of the signalling stack's thread rules, active when the build defines
// TAVO_THREAD_CHECKS (the default, see the top-level CMakeLists.txt).
//
// CM_ASSERT_IO_THREAD(thread): the enclosing function is "I/O thread only". It
// aborts with the function's name when it runs on another thread while the loop
// of `thread` (an IOThread, ReactorThread or ReactorThreadImp pointer) is
// running. An object not bound to a thread (null), or whose thread is not
// running, has nothing that could race it, so the check passes: that is how the
// framing layer is driven on its own and how objects are torn down after the
// loop has ended.
//
// CM_ASSERT_HELD(lock): the calling thread holds `lock`, a CheckedMutex.
#pragma once

#include <ace/Thread.h>
#include <ace/Thread_Mutex.h>

#include <atomic>

namespace cm {

class ReactorThread;
class ReactorThreadImp;

namespace threadcheck {

// Abort with "<file>:<line> <function>: <what>" on standard error.
[[noreturn]] void fail(const char* file, int line, const char* function, const char* what);
// True unless `thread` runs its loop on another thread than the caller's.
bool onIoThreadOrIdle(const ReactorThread* thread);
bool onIoThreadOrIdle(const ReactorThreadImp* thread);

}  // namespace threadcheck

// A mutex that knows which thread holds it, for CM_ASSERT_HELD. Take it with
// ACE_Guard<CheckedMutex>: a guard of the base type locks it without recording
// the holder. The holder is recorded in every build, so the layout does not
// depend on TAVO_THREAD_CHECKS.
class CheckedMutex : public ACE_Thread_Mutex {
public:
    int acquire() {
        const int r = ACE_Thread_Mutex::acquire();
        if (r == 0) m_owner.store(ACE_Thread::self(), std::memory_order_relaxed);
        return r;
    }
    int tryacquire() {
        const int r = ACE_Thread_Mutex::tryacquire();
        if (r == 0) m_owner.store(ACE_Thread::self(), std::memory_order_relaxed);
        return r;
    }
    int release() {
        m_owner.store(ACE_thread_t{}, std::memory_order_relaxed);
        return ACE_Thread_Mutex::release();
    }
    // Only the holder can see its own id here; every other thread sees another
    // value, whatever it reads.
    bool heldByCaller() const {
        return ACE_OS::thr_equal(m_owner.load(std::memory_order_relaxed), ACE_Thread::self());
    }

private:
    std::atomic<ACE_thread_t> m_owner{};
};

}  // namespace cm

#if defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS
#define CM_ASSERT_IO_THREAD(thread)                                                  \
    do {                                                                             \
        if (!::cm::threadcheck::onIoThreadOrIdle(thread))                            \
            ::cm::threadcheck::fail(__FILE__, __LINE__, __func__, "not on the I/O thread"); \
    } while (0)
#define CM_ASSERT_HELD(lock)                                                         \
    do {                                                                             \
        if (!(lock).heldByCaller())                                                  \
            ::cm::threadcheck::fail(__FILE__, __LINE__, __func__, #lock " not held"); \
    } while (0)
#else
#define CM_ASSERT_IO_THREAD(thread) ((void)0)
#define CM_ASSERT_HELD(lock) ((void)0)
#endif
