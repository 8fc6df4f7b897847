#include "FrameRepeater.h"

#include "CaptureClock.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>

namespace mediapump {

using namespace gstkit;

namespace {

// How often the timer looks whether the stream has been idle for long enough: a
// quarter of the idle time, so that a repeat comes at most that much late.
constexpr GstClockTime kTimerNs = 100 * GST_MSECOND;
constexpr GstClockTime kTimerMinNs = 2 * GST_MSECOND;
// Far more than the encoder takes to note a key-frame request, far less than a
// frame time.
constexpr GstClockTime kSoonNs = 5 * GST_MSECOND;

}  // namespace

std::shared_ptr<FrameRepeater> FrameRepeater::attach(GstElement* sink, GstElement* source,
                                                     GstClockTime idleNs) {
    std::shared_ptr<FrameRepeater> self(new FrameRepeater(source, idleNs));
    // The sink hands pictures on as they come: no clock wait, no preroll.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE,
                 "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
        GstSample* sample = gst_app_sink_pull_sample(appsink);
        if (!sample) return GST_FLOW_OK;
        if (auto strong = static_cast<std::weak_ptr<FrameRepeater>*>(data)->lock())
            strong->onPicture(sample);
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(
        GST_APP_SINK(sink), &callbacks, new std::weak_ptr<FrameRepeater>(self),
        [](gpointer data) { delete static_cast<std::weak_ptr<FrameRepeater>*>(data); });
    // A live source in time format whose pictures carry the times we give them.
    // Two pictures at most wait in it: the encoder's queue behind drops the oldest.
    g_object_set(source, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, "block",
                 FALSE, "max-buffers", G_GUINT64_CONSTANT(2), "max-bytes", G_GUINT64_CONSTANT(0),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");

    GstClock* clock = gst_system_clock_obtain();
    {
        threadcheck::MutexLock guard(self->m_lock);
        const GstClockTime period = std::clamp(idleNs / 4, kTimerMinNs, kTimerNs);
        self->m_timer = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + period, period);
        gst_clock_id_wait_async(
            self->m_timer,
            [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
                if (auto strong = static_cast<std::weak_ptr<FrameRepeater>*>(data)->lock())
                    strong->onTimer();
                return TRUE;
            },
            new std::weak_ptr<FrameRepeater>(self),
            [](gpointer data) { delete static_cast<std::weak_ptr<FrameRepeater>*>(data); });
    }
    gst_object_unref(clock);
    return self;
}

FrameRepeater::~FrameRepeater() {
    detach();
    if (m_last) gst_buffer_unref(m_last);
    if (m_caps) gst_caps_unref(m_caps);
}

void FrameRepeater::detach() {
    GstClockID timer = nullptr, soon = nullptr;
    {
        threadcheck::MutexLock guard(m_lock);
        std::swap(timer, m_timer);
        std::swap(soon, m_soon);
    }
    for (GstClockID id : {timer, soon}) {
        if (!id) continue;
        gst_clock_id_unschedule(id);
        gst_clock_id_unref(id);
    }
}

void FrameRepeater::repeatSoon() {
    GstClock* clock = gst_system_clock_obtain();
    GstClockID id = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock) + kSoonNs);
    gst_object_unref(clock);
    GstClockID old = nullptr;
    {
        threadcheck::MutexLock guard(m_lock);
        if (!m_timer) {  // detached
            gst_clock_id_unref(id);
            return;
        }
        old = m_soon;
        m_soon = id;
        gst_clock_id_wait_async(
            id,
            [](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
                if (auto strong = static_cast<std::weak_ptr<FrameRepeater>*>(data)->lock()) strong->repeatUnlessComing();
                return TRUE;
            },
            new std::weak_ptr<FrameRepeater>(shared_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<FrameRepeater>*>(data); });
    }
    // A request still pending is served by this one.
    if (old) {
        gst_clock_id_unschedule(old);
        gst_clock_id_unref(old);
    }
}

GstClockTime FrameRepeater::runningTimeNow() const {
    GstClock* clock = gst_element_get_clock(m_source.get());
    if (!clock) return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(m_source.get());
    return now > base ? now - base : 0;
}

void FrameRepeater::onPicture(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer) return;
    threadcheck::MutexLock guard(m_lock);
    if (caps && (!m_caps || !gst_caps_is_equal(caps, m_caps))) {
        gst_caps_replace(&m_caps, caps);
        gst_app_src_set_caps(GST_APP_SRC(m_source.get()), caps);
    }
    gst_buffer_replace(&m_last, buffer);
    push(buffer, false);
}

void FrameRepeater::repeat() {
    threadcheck::MutexLock guard(m_lock);
    if (m_last) push(m_last, true);
}

void FrameRepeater::captured() {
    threadcheck::MutexLock guard(m_lock);
    m_lastCaptureUs = g_get_monotonic_time();
}

// A key-frame request: the picture being converted carries it, if there is one.
void FrameRepeater::repeatUnlessComing() {
    threadcheck::MutexLock guard(m_lock);
    if (m_last && m_lastCaptureUs <= m_lastPushUs) push(m_last, true);
}

void FrameRepeater::onTimer() {
    threadcheck::MutexLock guard(m_lock);
    if (!m_last || !m_timer) return;
    const gint64 since = std::max(m_lastPushUs, m_lastCaptureUs);
    if (static_cast<GstClockTime>(g_get_monotonic_time() - since) * GST_USECOND < m_idleNs) return;
    push(m_last, true);
}

void FrameRepeater::push(GstBuffer* buffer, bool again) {
    GstClockTime pts = again ? runningTimeNow() : GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) pts = runningTimeNow();
    // The encoder needs rising times; a picture captured just before a repeat
    // went out comes right after it.
    if (GST_CLOCK_TIME_IS_VALID(m_lastPts) && (!GST_CLOCK_TIME_IS_VALID(pts) || pts <= m_lastPts))
        pts = m_lastPts + GST_MSECOND;
    GstBuffer* out = gst_buffer_copy(buffer);  // shares the picture's memory
    GST_BUFFER_PTS(out) = pts;
    GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(out) = GST_CLOCK_TIME_NONE;
    // A repeated picture is shown now: its latency counts from now.
    if (again) tagCaptureTime(out, wallClockNs());
    m_lastPts = pts;
    m_lastPushUs = g_get_monotonic_time();
    if (again) ++m_repeated;
    gst_app_src_push_buffer(GST_APP_SRC(m_source.get()), out);
}

}  // namespace mediapump
