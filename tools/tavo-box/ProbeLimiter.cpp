#include "ProbeLimiter.h"

#include <algorithm>

namespace box {

void ProbeLimiter::refill(Bucket& b, Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - b.last).count();
    if (seconds > 0) b.tokens = std::min(kBurst, b.tokens + seconds * kPerSecond);
    b.last = now;
}

ProbeLimiter::Verdict ProbeLimiter::take(uint32_t address, Clock::time_point now) {
    auto it = m_senders.find(address);
    if (it == m_senders.end()) {
        if (m_senders.size() >= kMaxSenders) {
            // Forget the senders that are back at a full bucket; they lose nothing.
            for (auto i = m_senders.begin(); i != m_senders.end();) {
                refill(i->second, now);
                i = i->second.tokens >= kBurst ? m_senders.erase(i) : std::next(i);
            }
            // Still full (a flood from many addresses): start afresh rather than
            // refuse every new sender.
            if (m_senders.size() >= kMaxSenders) m_senders.clear();
        }
        it = m_senders.emplace(address, Bucket{kBurst, now, false}).first;
    }
    Bucket& b = it->second;
    refill(b, now);
    if (b.tokens >= 1) {
        b.tokens -= 1;
        b.refusing = false;
        return Verdict::Take;
    }
    ++m_dropped;
    if (b.refusing) return Verdict::Drop;
    b.refusing = true;
    return Verdict::DropFirst;
}

}  // namespace box
