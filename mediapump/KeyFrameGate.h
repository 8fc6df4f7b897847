// How often a key frame may be asked of the encoder: at most once every
// kMinGapMs, whoever asks (the box's PLI or FIR, the signalling's request, the
// repeater of a still screen). A request in between is not lost: it is folded
// into one that goes out when the gap has passed, however many came. A flood
// of requests then costs at most two key frames a second.
//
// Pure: the clock comes in as milliseconds on a monotonic clock. Owned by the
// video branch, which serializes the calls (its own lock).
#pragma once

#include <cstdint>

namespace mediapump {

class KeyFrameGate {
public:
    static constexpr int64_t kMinGapMs = 500;

    // A request at `nowMs`: true when the encoder is to be asked now; false
    // when it is folded into the next one (due at dueMs()).
    bool request(int64_t nowMs);
    // When the folded request is due; -1 while none waits.
    int64_t dueMs() const { return m_pending ? m_lastMs + kMinGapMs : -1; }
    // At (or after) dueMs(): true when the folded request is to go out now.
    bool takeDue(int64_t nowMs);

    uint64_t asked() const { return m_asked; }
    uint64_t sent() const { return m_sent; }    // key frames asked of the encoder
    uint64_t folded() const { return m_folded; }

private:
    bool m_any = false;  // a key frame was asked of the encoder
    int64_t m_lastMs = 0;
    bool m_pending = false;
    uint64_t m_asked = 0;
    uint64_t m_sent = 0;
    uint64_t m_folded = 0;
};

}  // namespace mediapump
