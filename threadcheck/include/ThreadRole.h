// Thread rules that check themselves: a thread role ("the loop thread", "the
// GUI thread") and the assertions "on this thread" and "not on this thread".
// Header-only, no library but the C++ standard one, so that every module can
// state its rules the same way (the signalling stack's CM_ASSERT_IO_THREAD is
// built on it). The checks are compiled in with TAVO_THREAD_CHECKS (on by
// default, see the top-level CMakeLists.txt); a broken rule aborts with
// "<file>:<line> <function>: <what>" on standard error.
//
// A role is taken by the thread that owns it (bind) and given up when that
// thread ends (unbind). While no thread holds it nothing can race the state
// it guards, so "on this thread" passes then: objects are built before their
// thread starts and torn down after it has ended.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace threadcheck {

[[noreturn]] inline void fail(const char* file, int line, const char* function, const char* what,
                              const char* detail = "") {
    std::fprintf(stderr, "%s:%d %s: %s%s\n", file, line, function, what, detail);
    std::fflush(stderr);
    std::abort();
}

class ThreadRole {
public:
    // `name` names the thread in a failed check ("not on the <name>"); a literal.
    explicit ThreadRole(const char* name) : m_name(name) {}
    ThreadRole(const ThreadRole&) = delete;
    ThreadRole& operator=(const ThreadRole&) = delete;

    // The calling thread takes the role, from now until unbind.
    void bind() { m_owner.store(std::this_thread::get_id(), std::memory_order_release); }
    void unbind() { m_owner.store(std::thread::id(), std::memory_order_release); }
    bool bound() const { return m_owner.load(std::memory_order_acquire) != std::thread::id(); }

    // The caller is the role's thread.
    bool isCurrent() const { return m_owner.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    // The caller is the role's thread, or no thread has the role.
    bool currentOrUnbound() const {
        const std::thread::id owner = m_owner.load(std::memory_order_acquire);
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }
    const char* name() const { return m_name; }

private:
    const char* m_name;
    std::atomic<std::thread::id> m_owner{};
};

}  // namespace threadcheck

#if defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS
// The enclosing function runs on `role`'s thread (or no thread has the role).
#define TC_ASSERT_ON(role)                                                                      \
    do {                                                                                        \
        if (!(role).currentOrUnbound())                                                         \
            ::threadcheck::fail(__FILE__, __LINE__, __func__, "not on the ", (role).name());   \
    } while (0)
// The enclosing function must not run on `role`'s thread: it waits for work
// that thread does.
#define TC_ASSERT_NOT_ON(role)                                                                  \
    do {                                                                                        \
        if ((role).isCurrent())                                                                 \
            ::threadcheck::fail(__FILE__, __LINE__, __func__, "must not run on the ", (role).name()); \
    } while (0)
#else
#define TC_ASSERT_ON(role) ((void)0)
#define TC_ASSERT_NOT_ON(role) ((void)0)
#endif
