// The progress line `tavo` shows on standard error while the main thread blocks
// in the control library (connectServer, startMirror wait for the box). On a
// terminal one line is rewritten with the step and its elapsed time by a ticker
// thread, which touches nothing but standard error and this object's state;
// elsewhere (a pipe, a log file) every step is one plain line. Owned and called
// by the main thread (checked).
#pragma once

#include "CheckedMutex.h"
#include "ThreadRole.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

class ProgressLine {
public:
    explicit ProgressLine(bool terminal);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A new step: "tavo: <text>..." with its elapsed time on a terminal.
    void step(const std::string& text) TC_EXCLUDES(m_lock);
    // Ends the current step: the line is left as "tavo: <text>" (or cleared when
    // text is empty, so that an error line can take its place).
    void done(const std::string& text = "") TC_EXCLUDES(m_lock);

private:
    void tick() TC_EXCLUDES(m_lock);
    void draw() TC_REQUIRES(m_lock);

    const bool m_terminal;
    // The thread that made the line, and the ticker (held while it runs).
    threadcheck::ThreadRole m_mainThread{"main thread"};
    threadcheck::ThreadRole m_tickerThread{"progress ticker thread"};
    threadcheck::CheckedMutex m_lock;  // guards everything below
    std::condition_variable_any m_wake;
    std::string m_text TC_GUARDED_BY(m_lock);
    bool m_active TC_GUARDED_BY(m_lock) = false;
    bool m_quit TC_GUARDED_BY(m_lock) = false;
    std::chrono::steady_clock::time_point m_since TC_GUARDED_BY(m_lock);
    std::thread m_ticker;  // only on a terminal
};
