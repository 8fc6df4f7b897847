#include "FullScreenWindow.h"

#include <gst/video/videooverlay.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace box {

namespace {

// The element that draws the picture: the sink itself or, for autovideosink,
// the sink it picked.
GstVideoOverlay* overlayOf(GstElement* sink) {
    if (GST_IS_VIDEO_OVERLAY(sink)) return GST_VIDEO_OVERLAY(gst_object_ref(sink));
    if (!GST_IS_BIN(sink)) return nullptr;
    GstElement* inner = gst_bin_get_by_interface(GST_BIN(sink), GST_TYPE_VIDEO_OVERLAY);
    return inner ? GST_VIDEO_OVERLAY(inner) : nullptr;
}

}  // namespace

FullScreenWindow::~FullScreenWindow() { close(); }

void FullScreenWindow::close() {
    if (!m_display) return;
    if (m_window) XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_window = 0;
}

bool FullScreenWindow::set(GstElement* sink, bool on, std::string* error) {
    if (on == this->on()) return true;
    GstVideoOverlay* overlay = sink ? overlayOf(sink) : nullptr;
    if (!overlay) {
        *error = "the video sink cannot draw into another window";
        return false;
    }
    if (!on) {
        // The sink makes a window of its own again.
        gst_video_overlay_set_window_handle(overlay, 0);
        gst_object_unref(overlay);
        close();
        return true;
    }
    m_display = XOpenDisplay(nullptr);
    if (!m_display) {
        gst_object_unref(overlay);
        *error = "cannot open the X display";
        return false;
    }
    const int screen = DefaultScreen(m_display);
    const unsigned width = unsigned(DisplayWidth(m_display, screen));
    const unsigned height = unsigned(DisplayHeight(m_display, screen));
    m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, width, height, 0, 0,
                                   BlackPixel(m_display, screen));
    XStoreName(m_display, m_window, "tavo-box");
    // A window manager shows a window full screen that has this state when it
    // is mapped; without one the window covers the screen by its size.
    Atom state = XInternAtom(m_display, "_NET_WM_STATE", False);
    Atom full = XInternAtom(m_display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(m_display, m_window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&full), 1);
    XMapRaised(m_display, m_window);
    XSync(m_display, False);
    gst_video_overlay_set_window_handle(overlay, m_window);
    gst_video_overlay_expose(overlay);
    gst_object_unref(overlay);
    return true;
}

}  // namespace box
