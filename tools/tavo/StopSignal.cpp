#include "StopSignal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_stopsCleanly{false};
bool g_terminal = false;

void onSignal(int) {
    g_interrupted = true;
    if (!g_stopsCleanly) {
        // Only async-signal-safe calls here; \r\033[K clears the progress line.
        static const char kPlain[] = "tavo: stopped\n";
        static const char kTerminal[] = "\r\033[Ktavo: stopped\n";
        if (g_terminal) {
            (void)!::write(STDERR_FILENO, kTerminal, sizeof kTerminal - 1);
        } else {
            (void)!::write(STDERR_FILENO, kPlain, sizeof kPlain - 1);
        }
        ::_exit(0);
    }
}

}  // namespace

void StopSignal::install(bool terminal) {
    g_terminal = terminal;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool StopSignal::requested() { return g_interrupted; }

bool StopSignal::terminal() { return g_terminal; }

StopsCleanly::StopsCleanly() { g_stopsCleanly = true; }

StopsCleanly::~StopsCleanly() { g_stopsCleanly = false; }
