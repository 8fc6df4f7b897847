/*
 * Compares the calling thread with the one running a loop, and ends the process through abort when
 * a check has failed.
 */
#include "ThreadCheck.h"

#include "ReactorThread.h"

#include <cstdio>
#include <cstdlib>

namespace cm::threadcheck {

void fail(const char* file, int line, const char* function, const char* what) {
    std::fprintf(stderr, "%s:%d %s: %s\n", file, line, function, what);
    std::fflush(stderr);
    std::abort();
}

bool onIoThreadOrIdle(const ReactorThreadImp* thread) {
    // Tested first, so the thread id is compared only while the loop is running.
    if (!thread || !thread->running()) return true;
    return ACE_OS::thr_equal(ACE_Thread::self(), thread->threadId());
}

bool onIoThreadOrIdle(const ReactorThread* thread) { return onIoThreadOrIdle(thread ? thread->imp() : nullptr); }

}  // namespace cm::threadcheck
