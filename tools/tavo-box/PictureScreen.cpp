#include "PictureScreen.h"
#include "BoxThread.h"

#include "GstPtr.h"
#include "Log.h"
#include "Pipeline.h"

#include <gst/video/videooverlay.h>

namespace box {

using gstkit::GstRef;

namespace {

void setIfPresent(GstElement* e, const char* property, gboolean value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), property)) g_object_set(e, property, value, nullptr);
}

}  // namespace

PictureScreen::PictureScreen(ScreenConfig config) : m_config(std::move(config)) {}

GstElement* PictureScreen::build(GstBin* bin, GstElement* picture, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    std::string& problem = *error;
    auto add = [&](const char* factory, const char* name) {
        return problem.empty() ? gstkit::addElement(bin, factory, name, &problem) : nullptr;
    };
    // A window shows the newest picture: a picture the window is still busy
    // with when the next one is decoded is dropped, not queued behind it.
    GstElement* display = add("queue", "video-display-queue");
    // The decoded picture (its first sink pad) or the idle screen (the second).
    GstElement* selector = add("input-selector", "video-screen");
    GstElement* convert = add("videoconvert", "video-convert");
    GstElement* sink = add(videoSinkName().c_str(), "video-sink");
    if (!problem.empty() || !gstkit::linkChain(bin, {picture, display, selector, convert, sink}, &problem))
        return nullptr;
    g_object_set(display, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
    gst_util_set_object_arg(G_OBJECT(display), "leaky", "downstream");
    // What the selector does not show is dropped at once, never held back.
    g_object_set(selector, "sync-streams", FALSE, nullptr);
    GstRef<GstPad> picturePad(gst_element_get_static_pad(selector, "sink_0"));
    m_picturePad = picturePad.get();
    m_idlePad = m_idle.build(bin, selector, &problem);
    if (!m_idlePad || !m_picturePad) return nullptr;
    m_selector = selector;
    m_sink = sink;
    {
        threadcheck::MutexLock guard(m_lock);
        show(false);
    }
    // Live input: a picture is shown when it is decoded, not when the clock says.
    setIfPresent(sink, "sync", FALSE);
    setIfPresent(sink, "qos", TRUE);
    // The decoder decodes into pictures of its own, never into the sink's: a
    // sink that hands out a few buffers of its own (the GL sink's pool) would
    // hold the decoder back to the pace it draws at, past the leaky queue.
    GstRef<GstPad> out(gst_element_get_static_pad(picture, "src"));
    gst_pad_add_probe(
        out.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_QUERY_TYPE(GST_PAD_PROBE_INFO_QUERY(info)) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_HANDLED
                                                                                        : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    // The picture reaches the element that draws it. A sink that is a bin
    // (the GL sink) draws in its last element, after upload and conversion.
    GstElement* drawer = sink;
    if (GST_IS_BIN(sink)) {
        GstIterator* it = gst_bin_iterate_sinks(GST_BIN(sink));
        GValue item = G_VALUE_INIT;
        if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            // Owned by the sink bin, which the pipeline holds.
            drawer = GST_ELEMENT(g_value_get_object(&item));
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    return drawer;
}

std::string PictureScreen::videoSinkName() const {
    if (!m_config.videoSink.empty()) return m_config.videoSink;
    // The GL sink scales the picture to the window keeping its aspect ratio;
    // the X sink, everywhere X is, shows it at its own size.
    GstElementFactory* gl = gst_element_factory_find("glimagesink");
    if (gl) gst_object_unref(gl);
    return gl ? "glimagesink" : "ximagesink";
}

void PictureScreen::giveWindow() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_sink) return;
    std::string why;
    if (!m_window.open(m_config.windowTitle, &why)) {
        logLine("the picture shows in the video sink's own window: %s", why.c_str());
        return;
    }
    GstElement* overlay = m_sink;
    GstRef<GstElement> inner;
    if (!GST_IS_VIDEO_OVERLAY(overlay) && GST_IS_BIN(overlay)) {
        inner.reset(gst_bin_get_by_interface(GST_BIN(overlay), GST_TYPE_VIDEO_OVERLAY));
        overlay = inner.get();
    }
    if (!overlay || !GST_IS_VIDEO_OVERLAY(overlay)) {
        logLine("the video sink %s cannot draw into the box's window", videoSinkName().c_str());
        m_window.close();
        return;
    }
    // Once, before the sink starts; the window stays until the sink has stopped.
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(overlay), m_window.handle());
    // The operator's keys go to the box's window, not to one the sink makes inside it.
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(overlay), FALSE);
    m_overlay = overlay;
    if (m_config.fullScreenAlways && !m_window.set(true, &why)) logLine("cannot show full screen: %s", why.c_str());
    unsigned width = 0, height = 0;
    if (m_window.size(&width, &height)) m_idle.setSize(width, height);
    logLine("the picture shows in the box's window through %s", videoSinkName().c_str());
}

void PictureScreen::forget() {
    TC_ASSERT_ON(boxLoopThread());
    m_overlay = nullptr;
    m_sink = nullptr;
    m_idle.forget();
    m_selector = nullptr;
    m_picturePad = m_idlePad = nullptr;
    // Only now: the stopped sink draws into the window no more.
    m_window.close();
}

void PictureScreen::callStarted() {
    TC_ASSERT_ON(boxLoopThread());
    // The idle screen stays until the call's first picture is decoded.
    threadcheck::MutexLock guard(m_lock);
    m_wantPicture = true;
    show(false);
}

void PictureScreen::callEnded() {
    TC_ASSERT_ON(boxLoopThread());
    threadcheck::MutexLock guard(m_lock);
    m_wantPicture = false;
    show(false);
}

void PictureScreen::pictureDecoded() {
    // This picture goes on to the selector after the caller's probe.
    if (!m_selector || m_showPicture) return;
    threadcheck::MutexLock guard(m_lock);
    if (m_wantPicture && !m_showPicture) show(true);
}

void PictureScreen::reapply() {
    TC_ASSERT_ON(boxLoopThread());
    threadcheck::MutexLock guard(m_lock);
    show(m_showPicture);
}

void PictureScreen::show(bool picture) {
    TC_ASSERT_HELD(m_lock);
    m_showPicture = picture;
    if (m_selector) g_object_set(m_selector, "active-pad", picture ? m_picturePad : m_idlePad, nullptr);
}

void PictureScreen::setIdleInfo(IdleInfo info) {
    TC_ASSERT_ON(boxLoopThread());
    m_idle.setInfo(std::move(info));
    if (m_selector) logLine("idle screen: %s", m_idle.text().c_str());
}

void PictureScreen::poll() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_selector || !m_idle.due()) return;
    unsigned width = 0, height = 0;
    if (m_window.size(&width, &height) && m_idle.setSize(width, height)) windowChanged();
    m_idle.refreshAddresses();
}

bool PictureScreen::windowSize(unsigned* width, unsigned* height) const {
    TC_ASSERT_ON(boxLoopThread());
    return m_window.size(width, height);
}

// The sink is told that its window changed: the X sink keeps the window's size
// from events it reads on a thread of its own, and until then centres the
// picture in the window's old size (off the window's middle, partly outside).
void PictureScreen::windowChanged() {
    if (m_overlay) gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_overlay));
}

}  // namespace box
