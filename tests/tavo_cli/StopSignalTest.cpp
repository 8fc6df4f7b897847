// Ctrl-C and SIGTERM in `tavo`, with real signals in a child process: outside
// the stretches that stop cleanly a signal ends the program at once (whatever
// the main thread is stuck in); inside one it asks for the stop, and a second
// signal still ends the program.
#include "StopSignal.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

struct Ended {
    int status = 0;
    std::string err;
};

// Runs `body` in a child with the signals installed; how it ended, and what it
// wrote on standard error.
Ended inChild(const std::function<void()>& body) {
    int pipeFds[2];
    EXPECT_EQ(0, ::pipe(pipeFds));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        StopSignal::install(false);
        body();
        ::_exit(99);  // the body came back
    }
    ::close(pipeFds[1]);
    Ended ended;
    char chunk[256];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) ended.err.append(chunk, size_t(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, &ended.status, 0);
    return ended;
}

TEST(StopSignal, ASignalOutsideACleanStretchEndsTheProgramAtOnce) {
    for (int sig : {SIGINT, SIGTERM}) {
        // As a main thread that waits in an open() that never returns would.
        const Ended e = inChild([sig] {
            ::raise(sig);
            ::_exit(98);  // went on after the signal
        });
        ASSERT_TRUE(WIFEXITED(e.status)) << sig;
        EXPECT_EQ(0, WEXITSTATUS(e.status)) << sig;
        EXPECT_EQ("tavo: stopped\n", e.err) << sig;
    }
}

TEST(StopSignal, WithinACleanStretchASignalAsksAndASecondOneEnds) {
    const Ended asked = inChild([] {
        const StopsCleanly watched;
        ::raise(SIGINT);
        ::_exit(StopSignal::requested() ? 42 : 43);
    });
    ASSERT_TRUE(WIFEXITED(asked.status));
    EXPECT_EQ(42, WEXITSTATUS(asked.status));
    EXPECT_EQ("", asked.err);

    const Ended twice = inChild([] {
        const StopsCleanly watched;
        ::raise(SIGINT);
        ::raise(SIGINT);  // a stop that hangs: the user presses Ctrl-C again
        ::_exit(43);
    });
    ASSERT_TRUE(WIFSIGNALED(twice.status));
    EXPECT_EQ(SIGINT, WTERMSIG(twice.status));
}

}  // namespace
