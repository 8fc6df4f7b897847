// "This lock is held": a mutex that knows which thread holds it, with the
// assertion TC_ASSERT_HELD, and a scoped lock the thread-safety analysis
// follows (ThreadAnnotations.h). Header-only, standard library only.
//
// HolderRecord is the bookkeeping alone, for a mutex of another library (the
// signalling stack's ACE mutex keeps one).
#pragma once

#include "ThreadAnnotations.h"
#include "ThreadRole.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace threadcheck {

// The thread that holds a lock, written by the holder right after taking it
// and before giving it up. Only the holder can see its own id here; every
// other thread sees another value, whatever it reads.
class HolderRecord {
public:
    void taken() { m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed); }
    void released() { m_holder.store(std::thread::id(), std::memory_order_relaxed); }
    bool heldByCaller() const { return m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id> m_holder{};
};

// A std::mutex that records its holder (in every build, so that the layout does
// not depend on TAVO_THREAD_CHECKS). Lockable: std::condition_variable_any
// waits on it.
class TC_CAPABILITY("mutex") CheckedMutex {
public:
    CheckedMutex() = default;
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;

    void lock() TC_ACQUIRE() {
        m_mutex.lock();
        m_holder.taken();
    }
    bool try_lock() TC_TRY_ACQUIRE(true) {
        if (!m_mutex.try_lock()) return false;
        m_holder.taken();
        return true;
    }
    void unlock() TC_RELEASE() {
        m_holder.released();
        m_mutex.unlock();
    }
    bool heldByCaller() const { return m_holder.heldByCaller(); }
    // Tells the analysis that the caller holds the lock (after TC_ASSERT_HELD
    // has checked it at run time).
    void assumeHeld() const TC_ASSERT_CAPABILITY(this) {}

private:
    std::mutex m_mutex;
    HolderRecord m_holder;
};

// Holds `mutex` for its scope; unlock()/lock() in between (a wait) are allowed.
// Lockable itself, so that std::condition_variable_any can wait on it.
class TC_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(CheckedMutex& mutex) TC_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() TC_RELEASE() {
        if (m_locked) m_mutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() TC_ACQUIRE() {
        m_mutex.lock();
        m_locked = true;
    }
    void unlock() TC_RELEASE() {
        m_locked = false;
        m_mutex.unlock();
    }

private:
    CheckedMutex& m_mutex;
    bool m_locked = true;
};

}  // namespace threadcheck

#if defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS
// The calling thread holds `lock` (a CheckedMutex, or anything with
// heldByCaller()).
#define TC_ASSERT_HELD(lock)                                                            \
    do {                                                                                \
        if (!(lock).heldByCaller()) ::threadcheck::fail(__FILE__, __LINE__, __func__, #lock " not held"); \
    } while (0)
#else
#define TC_ASSERT_HELD(lock) ((void)0)
#endif
