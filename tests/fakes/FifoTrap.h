// A FIFO in a program file's place, as a stray mkfifo or another user of a shared
// folder can leave one: a reader that opens it blocking waits for a writer for
// good. The trap makes the FIFO; should a reader still wait in open() after
// `patience`, it opens the write end itself (the reader then reads an empty
// file), so that a test of a program that blocks fails instead of hanging, and
// says so through released(). Header-only; owned by the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class FifoTrap {
public:
    explicit FifoTrap(std::string path, std::chrono::milliseconds patience = std::chrono::seconds(3))
        : m_path(std::move(path)) {
        ::unlink(m_path.c_str());
        m_made = ::mkfifo(m_path.c_str(), 0600) == 0;
        if (m_made) m_watch = std::thread([this, patience] { watch(patience); });
    }
    ~FifoTrap() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_watch.joinable()) m_watch.join();
        ::unlink(m_path.c_str());
    }
    FifoTrap(const FifoTrap&) = delete;
    FifoTrap& operator=(const FifoTrap&) = delete;

    bool made() const { return m_made; }
    // A reader blocked in open() and had to be let go.
    bool released() const { return m_released; }

private:
    void watch(std::chrono::milliseconds patience) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_wake.wait_for(lock, patience, [this] { return m_stop; })) return;
        // From now on, every 100 ms until the test ends: a writer that opens
        // without blocking succeeds only while a reader has it open.
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; })) {
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                m_released = true;
                ::close(fd);
            }
        }
    }

    const std::string m_path;
    bool m_made = false;
    std::atomic<bool> m_released{false};
    std::mutex m_lock;  // guards m_stop
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_watch;
};
