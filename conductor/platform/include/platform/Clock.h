// The control library's one time source: a monotonic millisecond tick count, so
// that timers and waits do not jump when the wall clock is set. Any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Milliseconds of the monotonic clock.
inline uint64_t tickCountMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The same clock as a 32-bit tick count that wraps; differences of two readings
// taken less than 49 days apart are exact in unsigned arithmetic.
inline uint32_t tickCount() { return static_cast<uint32_t>(tickCountMs()); }

}  // namespace platform
