// The progress line `tavo` shows on standard error while the main thread blocks
// in the control library (connectServer, startMirror wait for the box). On a
// terminal one line is rewritten with the step and its elapsed time by a ticker
// thread, which touches nothing but standard error and this object's state;
// elsewhere (a pipe, a log file) every step is one plain line. Owned and called
// by the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class ProgressLine {
public:
    explicit ProgressLine(bool terminal);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // A new step: "tavo: <text>..." with its elapsed time on a terminal.
    void step(const std::string& text);
    // Ends the current step: the line is left as "tavo: <text>" (or cleared when
    // text is empty, so that an error line can take its place).
    void done(const std::string& text = "");

private:
    void tick();
    void draw(std::unique_lock<std::mutex>&);  // with m_lock held

    const bool m_terminal;
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_wake;
    std::string m_text;
    bool m_active = false;
    bool m_quit = false;
    std::chrono::steady_clock::time_point m_since;
    std::thread m_ticker;  // only on a terminal
};
