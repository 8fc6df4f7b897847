/*
 * Spaces out key-frame requests: one arriving under 500 ms after the last one let through is only
 * marked pending, and takeDue later releases a single one.
 */
#include "KeyFrameGate.h"

namespace mediapump {

bool KeyFrameGate::request(int64_t nowMs) {
    ++m_asked;
    if (!m_any || nowMs - m_lastMs >= kMinGapMs) {
        m_any = true;
        m_lastMs = nowMs;
        m_pending = false;
        ++m_sent;
        return true;
    }
    ++m_folded;
    m_pending = true;
    return false;
}

bool KeyFrameGate::takeDue(int64_t nowMs) {
    if (!m_pending || nowMs - m_lastMs < kMinGapMs) return false;
    m_pending = false;
    m_lastMs = nowMs;
    ++m_sent;
    return true;
}

}  // namespace mediapump
