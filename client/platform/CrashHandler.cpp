#include "CrashHandler.h"

#include "AltSignalStack.h"

#include <boost/stacktrace/safe_dump_to.hpp>

#include <array>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Fixed storage: nothing may be allocated once a crash is under way.
char g_dumpPath[4096];

void onFatalSignal(int sig) {
    // A symlink planted in the folder must not redirect the dump, and a FIFO or a
    // device in its place must neither block the crash for ever in open() nor take
    // the dump: non-blocking open, and only a regular file is written. It is
    // emptied only once it is known to be one; an older dump is replaced, and with
    // it any mode it had.
    const int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
            ::fchmod(fd, S_IRUSR | S_IWUSR);
            boost::stacktrace::safe_dump_to(fd);
        }
        ::close(fd);
    }
    // SA_RESETHAND has already restored the default action; the signal is
    // blocked while this handler runs and is delivered again on return.
    ::raise(sig);
}

}  // namespace

bool installCrashHandler(const char* dumpPath) {
    if (std::strlen(dumpPath) >= sizeof g_dumpPath) return false;
    std::strcpy(g_dumpPath, dumpPath);

    // On every thread, this one and all made later: an overflow on the
    // discovery, I/O or media threads is dumped too.
    bool ok = enableAltSignalStacks();

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kFatalSignals) ok = ::sigaction(sig, &action, nullptr) == 0 && ok;
    return ok;
}
