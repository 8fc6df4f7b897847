// The signalling stack's time source: a monotonic millisecond tick count, so that
// its timers do not jump when the wall clock is set. Any thread.
#pragma once

#include <ctime>

namespace cm {

inline unsigned long long tickCountMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
}

}  // namespace cm
