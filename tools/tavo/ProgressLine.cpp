/*
 * Shows on standard error what the command is waiting for. On a terminal a ticker thread redraws
 * one line with the seconds since step(); elsewhere each step is a plain line and no thread runs.
 * step() and done() belong to the main thread, and m_lock guards the text, the start time and the
 * flags they share with the ticker.
 */
#include "ProgressLine.h"

#include <cstdio>

using namespace std::chrono_literals;

ProgressLine::ProgressLine(bool terminal) : m_terminal(terminal) {
    m_mainThread.bind();
    if (m_terminal)
        m_ticker = std::thread([this] {
            m_tickerThread.bind();
            tick();
            m_tickerThread.unbind();
        });
}

ProgressLine::~ProgressLine() {
    TC_ASSERT_ON(m_mainThread);
    bool active = false;
    {
        threadcheck::MutexLock guard(m_lock);
        m_quit = true;
        active = m_active;  // only this thread changes it
    }
    m_wake.notify_all();
    // Joined with the lock released: the ticker needs it to wake and see m_quit.
    if (m_ticker.joinable()) m_ticker.join();
    // A step that never got its done() leaves the cursor on its line.
    if (active && m_terminal) std::fputs("\n", stderr);
}

void ProgressLine::step(const std::string& text) {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock lock(m_lock);
    m_text = text;
    m_since = std::chrono::steady_clock::now();
    m_active = true;
    if (m_terminal) {
        draw();
    } else {
        std::fprintf(stderr, "tavo: %s...\n", text.c_str());
    }
    m_wake.notify_all();
}

void ProgressLine::done(const std::string& text) {
    TC_ASSERT_ON(m_mainThread);
    // Held while printing, so the ticker cannot redraw in between.
    threadcheck::MutexLock guard(m_lock);
    if (m_terminal && m_active) {
        // \033[K clears what was left of the longer progress text.
        if (text.empty()) {
            std::fputs("\r\033[K", stderr);
        } else {
            std::fprintf(stderr, "\r\033[Ktavo: %s\n", text.c_str());
        }
    } else if (!text.empty()) {
        std::fprintf(stderr, "tavo: %s\n", text.c_str());
    }
    std::fflush(stderr);
    m_active = false;
}

void ProgressLine::draw() {
    TC_ASSERT_HELD(m_lock);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_since).count();
    std::fprintf(stderr, "\r\033[Ktavo: %s... %.1f s", m_text.c_str(), seconds);
    std::fflush(stderr);
}

void ProgressLine::tick() {
    TC_ASSERT_ON(m_tickerThread);
    threadcheck::MutexLock lock(m_lock);
    while (!m_quit) {
        m_wake.wait_for(lock, 100ms);
        // The wait releases the lock, so both flags may have changed meanwhile.
        if (m_active && !m_quit) draw();
    }
}
