// A GLib main loop on a thread of its own ("mediapump.loop"): the pipelines' bus
// watches and the statistics timer run there, so the pump needs no main loop of
// the program's. Owned by the pump; created and destroyed on the program's thread.
#pragma once

#include "ThreadRole.h"

#include <gst/gst.h>

#include <functional>
#include <thread>

namespace mediapump {

// A source attached to the loop; destroying the handle detaches it (a callback
// already running finishes; no new one starts).
class LoopSource {
public:
    LoopSource() = default;
    explicit LoopSource(GSource* source) : m_source(source) {}
    LoopSource(LoopSource&& o) noexcept : m_source(o.m_source) { o.m_source = nullptr; }
    LoopSource& operator=(LoopSource&& o) noexcept;
    LoopSource(const LoopSource&) = delete;
    LoopSource& operator=(const LoopSource&) = delete;
    ~LoopSource() { reset(); }
    void reset();

private:
    GSource* m_source = nullptr;
};

class PumpLoop {
public:
    PumpLoop();
    ~PumpLoop();
    PumpLoop(const PumpLoop&) = delete;
    PumpLoop& operator=(const PumpLoop&) = delete;

    // `func` runs on the loop thread for every message of `bus`.
    LoopSource watchBus(GstBus* bus, GstBusFunc func, gpointer data);
    // `func` runs on the loop thread every `ms` milliseconds while it returns TRUE.
    LoopSource addTimer(unsigned ms, GSourceFunc func, gpointer data);
    // `func` runs once on the loop thread, soon; any thread may post. What is
    // still waiting when the loop ends runs on the destroying thread.
    void post(std::function<void()> func);
    // The loop thread's context (its thread-default context, where D-Bus
    // signals subscribed on that thread arrive).
    GMainContext* context() const { return m_context; }
    // Held by the loop thread while its loop runs: what runs there checks it
    // (TC_ASSERT_ON), what waits for the loop must not run there (TC_ASSERT_NOT_ON).
    const threadcheck::ThreadRole& role() const { return m_role; }

private:
    LoopSource attach(GSource* source);

    threadcheck::ThreadRole m_role{"pump's loop thread"};
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
};

}  // namespace mediapump
