// One X11 window to share instead of the whole screen: found by its id, by its
// name or by the user's click on it, then watched until it closes. The capture
// itself is ximagesrc's (xid=…), which follows the window's size.
//
// Owned by the stream (MirrorStream) from its start to its end, with an X
// connection of its own (closed with it). find() runs on the pump's calling
// thread under the pump's lock and may wait for the user's click (bounded);
// closed() runs under the same lock on the loop thread (the capture watch).
// absorbs() is for the process's X error handler, on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

// Xlib's display, without Xlib's macros in every file that includes this one.
struct _XDisplay;

namespace mediapump {

class X11Window {
public:
    // The user picks the window with a click (the setting's word).
    static constexpr const char* kPick = "pick";
    enum class Outcome { Found, Cancelled, TimedOut, Failed };

    // `what`: kPick, a window id ("0x3a00007" or decimal) or a window's name
    // (the whole name, or a part of it that exactly one window's name holds).
    // Null with the reason in `error`, and `outcome` Cancelled when the user
    // pressed Escape or another button or clicked on no window, or `abandon`
    // was set by another thread (the program is ending); TimedOut when no
    // click came before `deadline`.
    static std::unique_ptr<X11Window> find(const std::string& what, std::chrono::steady_clock::time_point deadline,
                                           const std::atomic<bool>& abandon, Outcome& outcome, std::string* error);
    ~X11Window();
    X11Window(const X11Window&) = delete;
    X11Window& operator=(const X11Window&) = delete;

    unsigned long id() const { return m_id; }
    const std::string& name() const { return m_name; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // True once the window is destroyed (reads what the server sent; never waits).
    bool closed();

    // An X error about the shared window (the capture's requests fail between
    // its closing and the watch's next look), or any once it has closed (the
    // capture's teardown): counted, not logged, so that a closed window ends
    // the stream with one line, not an error a frame.
    // `resourceId`: the XErrorEvent's.
    static bool absorbs(unsigned long resourceId);
    static uint64_t absorbed() { return s_absorbed; }

    static constexpr auto kPollSlice = std::chrono::milliseconds(100);

private:
    X11Window(_XDisplay* display, unsigned long id);
    bool describe(std::string* error);

    _XDisplay* m_display;  // owned
    unsigned long m_id;
    std::string m_name;
    int m_width = 0;
    int m_height = 0;
    bool m_closed = false;

    // The window whose errors absorbs() takes (0: none), and whether it has
    // closed: then every error until its stream is gone is the capture's
    // teardown (its damage object, say).
    static std::atomic<unsigned long> s_shared;
    static std::atomic<bool> s_gone;
    static std::atomic<uint64_t> s_absorbed;
};

}  // namespace mediapump
