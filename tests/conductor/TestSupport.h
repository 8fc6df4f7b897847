// Helpers of the control library's tests: a ConductorNotify that records its
// callbacks, and a scratch working directory (the facade reads "TavoClient.ini"
// and "log.properties" from the working directory) whose log can be read back.
#pragma once

#include "ConductorIntf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;  // generous: a slow machine must not fail a test

// Four profiles with values that differ per mode and field.
constexpr const char* kTestProfiles = R"([General]
framerate=25
preset=veryfast
rf=23
maxbitrate=6000
width=1920
height=1080

[Screensharing]
framerate=15
preset=faster
rf=20
maxbitrate=4000
width=1280
height=720

[RealtimeVideo]
framerate=30
preset=superfast
rf=24
maxbitrate=8000
width=1600
height=900

[Performance]
framerate=60
preset=ultrafast
rf=26
maxbitrate=12000
width=1920
height=1200
)";

// Records every callback; any thread.
class RecordingNotify : public ConductorNotify {
public:
    void serverFound(const ServerRecord* record) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_servers.push_back(*record);
        m_changed.notify_all();
    }
    void callEnd(const Reason& reason) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callEnds.push_back(reason);
        m_changed.notify_all();
    }
    void callUpdate(bool fullscreen) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_updates.push_back(fullscreen);
        m_changed.notify_all();
    }

    std::vector<ServerRecord> servers() const { return copy(m_servers); }
    std::vector<Reason> callEnds() const { return copy(m_callEnds); }
    std::vector<bool> updates() const { return copy(m_updates); }

    bool waitServers(size_t n) const { return waitSize(m_servers, n); }
    bool waitCallEnds(size_t n) const { return waitSize(m_callEnds, n); }
    bool waitUpdates(size_t n) const { return waitSize(m_updates, n); }
    bool waitUpdatesFor(size_t n, std::chrono::milliseconds limit) const { return waitSize(m_updates, n, limit); }

private:
    template <class T>
    std::vector<T> copy(const std::vector<T>& v) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return v;
    }
    template <class T>
    bool waitSize(const std::vector<T>& v, size_t n, std::chrono::milliseconds limit = kWait) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return v.size() >= n; });
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ServerRecord> m_servers;
    std::vector<Reason> m_callEnds;
    std::vector<bool> m_updates;
};

// Records what the stream watch reports while it gets a lost call back; any
// thread. `onState` (set before the facade may call) runs first, on the
// watch's thread.
class RecordingResume : public ConductorResumeNotify {
public:
    using State = std::pair<int32_t, int32_t>;  // state, reason
    void mirrorState(int32_t state, int32_t reason) override {
        if (onState) onState(state);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.emplace_back(state, reason);
        m_changed.notify_all();
    }
    std::vector<State> states() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }
    bool waitStates(size_t n, std::chrono::milliseconds limit = kWait) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_states.size() >= n; });
    }
    std::function<void(int32_t)> onState;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<State> m_states;
};

// A fresh directory that is the working directory while the object lives, with
// a log.properties that sends every line up to level 6 to "test.log" there.
class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        m_dir = fs::temp_directory_path() / ("conductor-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_old = fs::current_path();
        fs::current_path(m_dir);
        write("log.properties", "level=6\nfile=" + (m_dir / "test.log").string() + "\n");
    }
    ~ScratchDir() {
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    void write(const std::string& name, const std::string& text) const { std::ofstream(m_dir / name) << text; }
    void remove(const std::string& name) const { std::filesystem::remove(m_dir / name); }
    // Polls the log until it holds `text`; false after kWait.
    bool waitLog(const std::string& text) const {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::string log() const {
        std::ifstream in(m_dir / "test.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path m_dir, m_old;
};

}  // namespace testing_support
