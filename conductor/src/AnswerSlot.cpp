/*
 * Holds one answer and the flags of the wait it belongs to under one mutex, with a condition
 * variable to wake the waiter. Call arm before sending the request: an answer offered to an
 * unarmed slot is refused, not kept for later.
 */
#include "AnswerSlot.h"

void AnswerSlot::arm(Kind kind, const MirrorParams& profile) {
    threadcheck::MutexLock lock(m_mutex);
    m_armed = true;
    m_hasAnswer = false;
    m_kind = kind;
    m_profile = profile;
    m_answer = Answer{};
}

std::optional<MirrorParams> AnswerSlot::pendingSetup() const {
    threadcheck::MutexLock lock(m_mutex);
    if (!m_armed || m_hasAnswer || m_kind != Kind::Setup) return std::nullopt;
    return m_profile;
}

bool AnswerSlot::takeLocked(const Answer& answer) {
    TC_ASSERT_HELD(m_mutex);
    if (!m_armed || m_hasAnswer) return false;
    m_answer = answer;
    m_hasAnswer = true;
    m_answered.notify_all();
    return true;
}

bool AnswerSlot::offer(Kind kind, const Answer& answer) {
    threadcheck::MutexLock lock(m_mutex);
    return m_kind == kind && takeLocked(answer);
}

bool AnswerSlot::offerAny(int result) {
    Answer a;
    a.result = result;
    threadcheck::MutexLock lock(m_mutex);
    return takeLocked(a);
}

std::optional<AnswerSlot::Answer> AnswerSlot::wait(std::chrono::milliseconds timeout) {
    threadcheck::MutexLock lock(m_mutex);
    // The predicate is tested before sleeping, so an answer that came between arm and wait returns
    // at once.
    const bool answered =
        m_answered.wait_for(lock, timeout, [this]() TC_REQUIRES(m_mutex) { return m_hasAnswer || m_cancelled || m_interrupted; });
    m_armed = false;
    m_hasAnswer = false;
    // Checked before the answer: with result 0 already stored, a cancel still yields
    // CONDUCTOR_CANCELLED, and it outranks an interrupt too.
    if (m_cancelled || m_interrupted) {
        Answer a;
        a.result = m_cancelled ? CONDUCTOR_CANCELLED : m_interruptResult;
        return a;
    }
    if (!answered) return std::nullopt;
    return m_answer;
}

void AnswerSlot::cancel() {
    threadcheck::MutexLock lock(m_mutex);
    m_cancelled = true;
    m_answered.notify_all();
}

bool AnswerSlot::cancelled() const {
    threadcheck::MutexLock lock(m_mutex);
    return m_cancelled;
}

void AnswerSlot::interrupt(int result) {
    threadcheck::MutexLock lock(m_mutex);
    m_interrupted = true;
    m_interruptResult = result;
    m_answered.notify_all();
}

void AnswerSlot::endInterrupt() {
    threadcheck::MutexLock lock(m_mutex);
    // Call this only once the interrupted wait has returned; a waiter that wakes to find the flag
    // cleared would sleep on until its timeout.
    m_interrupted = false;
}
