// How many discovery datagrams the box takes from one sender: a token bucket per
// IPv4 address (a burst, then a steady rate), so that a flood of probes, forged or
// not, cannot turn the box into an amplifier of 380-byte replies (or of log lines
// about bad ones). A real client sweeps a few times a second at most.
//
// Owned by the box's loop; loop thread only. Times come from the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace box {

class ProbeLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kBurst = 10;
    static constexpr double kPerSecond = 5;
    static constexpr size_t kMaxSenders = 4096;  // the table's bound

    enum class Verdict { Take, DropFirst, Drop };  // DropFirst: the first refusal of a run

    Verdict take(uint32_t address, Clock::time_point now);
    uint64_t dropped() const { return m_dropped; }

private:
    struct Bucket {
        double tokens = kBurst;
        Clock::time_point last;
        bool refusing = false;
    };
    void refill(Bucket& b, Clock::time_point now) const;

    std::unordered_map<uint32_t, Bucket> m_senders;
    uint64_t m_dropped = 0;
};

}  // namespace box
