// The hand-off of one answer from the signalling I/O thread to the program's
// thread waiting in connectServer (login) or startMirror (call setup).
//
// An answer is taken only while a wait of its kind is armed and not yet
// answered; the wait disarms the slot whatever its outcome. So a late answer (one
// that comes after its wait timed out) or a repeated one (a box that answers the
// setup twice) can never end a later wait.
//
// Threads: arm and wait from one thread at a time (the program's, or the stream
// watch while it gets a lost call back); offer from the I/O thread; cancel
// and interrupt from any thread.
#pragma once

#include "CheckedMutex.h"
#include "ConductorIntf.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

class AnswerSlot {
public:
    enum class Kind { Login, Setup };
    struct Answer {
        int result = 0;
        char ip[16] = {};  // accepted setup: where the box wants the media
        uint16_t videoPort = 0;
        uint16_t audioPort = 0;
    };

    // Opens a wait for an answer of `kind`. `profile`: what the connect request
    // of an accepted setup carries.
    void arm(Kind kind, const MirrorParams& profile = MirrorParams{});
    // The profile of the armed, unanswered setup wait; nothing otherwise.
    std::optional<MirrorParams> pendingSetup() const;
    // Hands `answer` to an armed, unanswered wait of `kind`; true when taken.
    bool offer(Kind kind, const Answer& answer);
    // Hands a failure to whichever wait is armed and unanswered.
    bool offerAny(int result);
    // The answer, or nothing after `timeout`. Disarms. After cancel() every
    // wait answers CONDUCTOR_CANCELLED at once.
    std::optional<Answer> wait(std::chrono::milliseconds timeout);
    // Ends the wait under way, and every later one, with CONDUCTOR_CANCELLED:
    // for a program that is ending and must not sit out a box's time-out.
    void cancel();
    bool cancelled() const;
    // Ends the wait under way, and every later one until endInterrupt, at
    // once with `result`: a resume on another thread is being stopped.
    void interrupt(int result);
    void endInterrupt();

private:
    // Gives `answer` to the armed, unanswered wait.
    bool takeLocked(const Answer& answer) TC_REQUIRES(m_mutex);

    mutable threadcheck::CheckedMutex m_mutex;  // guards everything below
    std::condition_variable_any m_answered;
    bool m_armed TC_GUARDED_BY(m_mutex) = false;
    bool m_hasAnswer TC_GUARDED_BY(m_mutex) = false;
    bool m_cancelled TC_GUARDED_BY(m_mutex) = false;
    bool m_interrupted TC_GUARDED_BY(m_mutex) = false;
    int m_interruptResult TC_GUARDED_BY(m_mutex) = 0;
    Kind m_kind TC_GUARDED_BY(m_mutex) = Kind::Login;
    MirrorParams m_profile TC_GUARDED_BY(m_mutex){};
    Answer m_answer TC_GUARDED_BY(m_mutex);
};
