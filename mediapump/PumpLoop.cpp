/*
 * Runs a GLib main loop on its own thread and attaches sources to its private context. Timers and
 * bus watches come back as LoopSource handles that detach them; post() leaves its one-shot source
 * to the context. Teardown queues a quit, joins the thread, then drains and frees the context.
 */
#include "PumpLoop.h"

#include <pthread.h>

namespace mediapump {

LoopSource& LoopSource::operator=(LoopSource&& o) noexcept {
    if (this != &o) {
        // Detach the source held so far first; overwriting the pointer would leave it attached
        // with no handle to stop it.
        reset();
        m_source = o.m_source;
        o.m_source = nullptr;
    }
    return *this;
}

void LoopSource::reset() {
    if (!m_source) return;
    g_source_destroy(m_source);
    g_source_unref(m_source);
    m_source = nullptr;
}

PumpLoop::PumpLoop() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "mediapump.loop");
        m_role.bind();
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        g_main_context_pop_thread_default(m_context);
        m_role.unbind();
    });
}

PumpLoop::~PumpLoop() {
    // quit() from another thread wakes the context; a loop not yet running quits
    // as soon as it starts, because quit marks it as not running.
    GSource* quit = g_idle_source_new();
    // The quit is dispatched by the loop itself, so one queued before g_main_loop_run() starts
    // waits in the context.
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop, nullptr);
    g_source_attach(quit, m_context);
    g_source_unref(quit);
    // Join before iterating below: the loop thread owns the context while it runs.
    m_thread.join();
    // Work posted late (a portal session's farewell, say) still runs, so that
    // nothing it owns is left behind.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

LoopSource PumpLoop::attach(GSource* source) {
    g_source_attach(source, m_context);
    // The handle takes over the creation reference; the context holds its own.
    return LoopSource(source);
}

LoopSource PumpLoop::watchBus(GstBus* bus, GstBusFunc func, gpointer data) {
    GSource* source = gst_bus_create_watch(bus);
    // The bus source casts the pointer back to GstBusFunc before calling it.
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func)), data, nullptr);
    return attach(source);
}

LoopSource PumpLoop::addTimer(unsigned ms, GSourceFunc func, gpointer data) {
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(source, func, data, nullptr);
    return attach(source);
}

void PumpLoop::post(std::function<void()> func) {
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority; this puts posted work level with timers and ahead
    // of the destructor's quit.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(func)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, m_context);
    // The context now holds the last reference; removal after the run deletes the copied function.
    g_source_unref(source);
}

}  // namespace mediapump
