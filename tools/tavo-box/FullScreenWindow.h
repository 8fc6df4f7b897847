// The box's own X window, which the video sink draws into for the box's whole
// life: in a window of its own size, or covering the screen when the box's
// operator says so (--fullscreen); and the keys the operator presses in it. The sink is given the window once,
// before it starts, and the window goes only after the sink has stopped; going
// full screen and back only changes the window's size and state, so the sink
// never draws into a window that is gone.
// Used from the box's main thread only (the sink's threads use their own X
// connections and only the window's id).
#pragma once

#include <string>

struct _XDisplay;  // Xlib's Display, without Xlib's macros in every includer

namespace box {

class FullScreenWindow {
public:
    FullScreenWindow() = default;
    ~FullScreenWindow();
    FullScreenWindow(const FullScreenWindow&) = delete;
    FullScreenWindow& operator=(const FullScreenWindow&) = delete;

    // Makes the window (not yet full screen), titled `title`. False with *error
    // without an X display (on Wayland the sink then keeps a window of its own).
    // Also installs an X error handler that logs the error instead of ending
    // the program.
    bool open(const std::string& title, std::string* error);
    bool isOpen() const { return m_window != 0; }
    unsigned long handle() const { return m_window; }

    // Full screen or back to the window's own size. False with *error when
    // there is no window.
    bool set(bool on, std::string* error);
    bool on() const { return m_on; }
    // The window's size as the X server has it now (a window manager may have
    // changed it); false without a window.
    bool size(unsigned* width, unsigned* height) const;

    // The keys pressed in the window since the last call: digits as they are,
    // Escape as '\x1b'; other keys are passed over.
    std::string takeKeys();

    // Removes the window; only once the sink no longer draws into it.
    void close();

private:
    _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;  // X window id; 0: none
    bool m_on = false;
    int m_x = 0, m_y = 0;  // the window's place and size while not full screen
    unsigned m_width = 0, m_height = 0;
};

}  // namespace box
