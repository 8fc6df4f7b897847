// A window that covers the whole X screen, for the box's picture while the
// sender or the box's operator asks for full screen. The video sink draws into
// it instead of its own window; without it the sink keeps its own window.
// Used from the box's main thread only.
#pragma once

#include <gst/gst.h>

#include <string>

struct _XDisplay;  // Xlib's Display, without Xlib's macros in every includer

namespace box {

class FullScreenWindow {
public:
    FullScreenWindow() = default;
    ~FullScreenWindow();
    FullScreenWindow(const FullScreenWindow&) = delete;
    FullScreenWindow& operator=(const FullScreenWindow&) = delete;

    // Shows the picture of `sink` (a video sink or a bin holding one) full screen,
    // or back in the sink's own window. False with *error when it cannot.
    bool set(GstElement* sink, bool on, std::string* error);
    bool on() const { return m_window != 0; }
    // Removes the window; only once the sink no longer draws into it.
    void close();

private:

    _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;  // X window id; 0: not full screen
};

}  // namespace box
