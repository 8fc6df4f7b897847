// Keeps the encoder fed while the screen is still. A screen-cast stream sends a
// picture only when something on the screen changes, so on a still screen the
// encoder would get nothing: no key frame for a box that asks for one, and no
// picture at all for a box that joins late. The repeater sits between
// conversion and encoding (an appsink "stillsink" takes each converted picture,
// an appsrc "stillsource" passes it on) and sends the last picture again at once
// when a key frame is asked for, and whenever no picture went on for the idle
// time given (the video branch gives one frame interval, so that the stream
// keeps the profile's pace). The capture tells it of each picture as it is
// taken (`captured`): a picture still being converted is the next one, so no
// repeat goes out in front of it. A repeat sent just before it would have left
// two pictures a millisecond apart, and a receiver's jitter buffer that learnt
// that pace gave up on the next packet long before a frame interval was over.
//
// Shared (shared_ptr) by the video branch and the system clock's timer; every
// entry point may be called from any thread (GStreamer's conversion thread,
// the signalling thread asking for a key frame, the clock's thread) and takes
// the repeater's own lock only.
#pragma once

#include "CheckedMutex.h"
#include "GstPtr.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace mediapump {

struct VideoStats;

class FrameRepeater : public std::enable_shared_from_this<FrameRepeater> {
public:
    // `sink` and `source` are elements of one pipeline, made by the caller.
    static std::shared_ptr<FrameRepeater> attach(GstElement* sink, GstElement* source,
                                                 GstClockTime idleNs);
    ~FrameRepeater();
    FrameRepeater(const FrameRepeater&) = delete;
    FrameRepeater& operator=(const FrameRepeater&) = delete;

    // Sends the last picture again now (nothing before the first picture).
    void repeat();
    // The same, a few milliseconds from now (on the clock's thread): for a
    // key-frame request on its way to the encoder, which must get there first.
    void repeatSoon();
    // A picture was captured and is on its way here: no repeat before it, and
    // the idle time counts from now.
    void captured();
    // Stops the timer; the pictures already passed on stay passed on.
    void detach();
    uint64_t repeated() const { return m_repeated; }

private:
    FrameRepeater(GstElement* source, GstClockTime idleNs)
        : m_source(GST_ELEMENT(gst_object_ref(source))), m_idleNs(idleNs) {}
    void onPicture(GstSample* sample);
    void onTimer();
    void repeatUnlessComing();
    void push(GstBuffer* buffer, bool again) TC_REQUIRES(m_lock);
    GstClockTime runningTimeNow() const;

    gstkit::GstRef<GstElement> m_source;
    const GstClockTime m_idleNs;
    threadcheck::CheckedMutex m_lock;
    GstBuffer* m_last TC_GUARDED_BY(m_lock) = nullptr;  // owned
    GstCaps* m_caps TC_GUARDED_BY(m_lock) = nullptr;    // owned: the caps set on the source
    GstClockTime m_lastPts TC_GUARDED_BY(m_lock) = GST_CLOCK_TIME_NONE;
    gint64 m_lastPushUs TC_GUARDED_BY(m_lock) = 0;  // monotonic
    gint64 m_lastCaptureUs TC_GUARDED_BY(m_lock) = 0;  // monotonic
    GstClockID m_timer TC_GUARDED_BY(m_lock) = nullptr;
    GstClockID m_soon TC_GUARDED_BY(m_lock) = nullptr;  // the pending repeatSoon
    std::atomic<uint64_t> m_repeated{0};
};

}  // namespace mediapump
