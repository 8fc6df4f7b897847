#include "DisplaySignal.h"

#include <signal.h>

#include <atomic>

namespace {

// An Ask, as an int: the handler may only store a lock-free atomic.
std::atomic<int> g_ask{int(DisplaySignal::Ask::None)};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int sig) {
    g_ask = int(sig == SIGUSR1 ? DisplaySignal::Ask::FullScreen : DisplaySignal::Ask::Normal);
}

}  // namespace

void DisplaySignal::install() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;  // a read or wait of the main thread goes on
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
}

DisplaySignal::Ask DisplaySignal::take() { return Ask(g_ask.exchange(int(Ask::None))); }
