/*
 * Finds one X window by a pointer click, by id or by title, then watches it until it is destroyed.
 * find() opens a connection of its own, turns the request into a window id and hands both to a new
 * X11Window, whose describe() subscribes to the window's events and reads its size and title.
 * After that closed() has to be polled, since it alone reads the connection's events. The static
 * atomics tell absorbs() which window is shared and whether it is gone; they hold one window's
 * state at a time for the whole process.
 */
#include "X11Window.h"

#include "PumpTrace.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mediapump {

// 0 means no window is shared, and absorbs() then refuses every id.
std::atomic<unsigned long> X11Window::s_shared{0};
std::atomic<uint64_t> X11Window::s_absorbed{0};
std::atomic<bool> X11Window::s_gone{false};

namespace {

// Closes the connection on each early return of find(), until release() hands it to the X11Window.
struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayRef = std::unique_ptr<Display, DisplayClose>;

// The window's title: _NET_WM_NAME (UTF-8) where set, else WM_NAME.
std::string windowName(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    // The length counts 32-bit units, so at most 4096 bytes of title are read. A property of
    // another type still returns Success, hence the checks of type and format.
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data && type == utf8 && format == 8)
        name.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (!name.empty()) return name;
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) {
        name = plain;
        XFree(plain);
    }
    return name;
}

bool hasWmState(Display* d, Window w) {
    // True asks only for an existing atom: if nobody has created WM_STATE yet, no window can carry
    // it and the property request is spared.
    Atom wmState = XInternAtom(d, "WM_STATE", True);
    if (wmState == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads zero bytes, as only the property's presence matters. A missing property also returns
    // Success, but with type None.
    const bool has = XGetWindowProperty(d, w, wmState, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                                        &data) == Success &&
                     type != None;
    if (data) XFree(data);
    return has;
}

std::vector<Window> children(Display* d, Window w) {
    Window root = 0, parent = 0;
    Window* list = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d, w, &root, &parent, &list, &n) && list) out.assign(list, list + n);
    if (list) XFree(list);
    return out;
}

// A window manager puts each program's window into a frame of its own: the
// program's window is the one under the frame with WM_STATE (what xwininfo and
// xprop find for a click too). Without a window manager the top-level window
// is the program's.
Window clientWindow(Display* d, Window top) {
    // Searches breadth first, down to four levels below `top`, so the shallowest window with
    // WM_STATE wins. With frame > wrapper > program, the first round checks the wrapper and the
    // second returns the program.
    if (hasWmState(d, top)) return top;
    std::vector<Window> level{top};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window w : level)
            for (Window c : children(d, w)) {
                if (hasWmState(d, c)) return c;
                next.push_back(c);
            }
        level.swap(next);
    }
    return top;
}

// IsViewable also requires every ancestor to be mapped, so a mapped window inside an unmapped one
// does not count.
bool viewable(Display* d, Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// "0x3a00007" or "61865991": the window id; false for anything else (a name).
bool parseId(const std::string& text, unsigned long& id) {
    // A bare "0x" is too short to count as hex and then fails the decimal check on its 'x', so
    // find() takes it as a name. A text of digits such as "2024" is taken as an id and not looked
    // up as a title.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return false;
    if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) return false;
    id = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    return id != 0;
}

std::string hexId(unsigned long id) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", id);
    return text;
}

}  // namespace

// Takes over the connection, which the destructor closes.
X11Window::X11Window(Display* display, unsigned long id) : m_display(display), m_id(id) {}

X11Window::~X11Window() {
    s_shared = 0;
    s_gone = false;
    XCloseDisplay(m_display);
}

// With 0x3a00007 shared, an error about that id is absorbed, while one about 0x3a00009 is absorbed
// only after closed() has seen the window destroyed. The shared id is read once, so both tests use
// the same value even if it changes meanwhile.
bool X11Window::absorbs(unsigned long resourceId) {
    const unsigned long shared = s_shared;
    if (shared == 0 || (resourceId != shared && !s_gone)) return false;
    ++s_absorbed;
    return true;
}

std::unique_ptr<X11Window> X11Window::find(const std::string& what, std::chrono::steady_clock::time_point deadline,
                                           const std::atomic<bool>& abandon, Outcome& outcome, std::string* error) {
    // Preset for the early returns; only a cancelled or timed-out pick and success overwrite it.
    outcome = Outcome::Failed;
    const char* env = std::getenv("DISPLAY");
    DisplayRef display(XOpenDisplay(nullptr));
    if (!display) {
        *error = std::string("cannot open X display \"") + (env ? env : "") + "\"";
        return nullptr;
    }
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    unsigned long id = 0;
    if (what == kPick) {
        Cursor cross = XCreateFontCursor(d, XC_crosshair);
        // With owner_events False and the root as grab window, clicks are reported relative to the
        // root, so the event's subwindow is the top-level window under the pointer, or None on the
        // bare desktop.
        const int grabbed = XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, cross,
                                         CurrentTime);
        if (grabbed != GrabSuccess) {
            XFreeCursor(d, cross);
            *error = "another program holds the pointer: no window can be picked now";
            return nullptr;
        }
        // Escape cancels; without the keyboard (another program's grab) the
        // right button still does.
        XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XFlush(d);
        PUMP_TRACE(NIM_EVENT, "click on the window to share (Escape or another button cancels)");
        Window clicked = None;
        bool cancelled = false, done = false, late = false;
        const KeyCode escape = XKeysymToKeycode(d, XK_Escape);
        while (!done) {
            // Checked once per round, so ending the program or passing the deadline takes effect
            // within about one kPollSlice.
            if (abandon || std::chrono::steady_clock::now() >= deadline) {
                *error = abandon ? "the program is ending: no window is picked" : "no window was picked in time";
                late = !abandon;
                cancelled = done = true;
                break;
            }
            // Xlib's own queue must be emptied before poll(): events it has already read no longer
            // make the descriptor readable, and a click could wait there unseen.
            while (XPending(d) && !done) {
                XEvent ev{};
                XNextEvent(d, &ev);
                if (ev.type == ButtonPress) {
                    done = true;
                    if (ev.xbutton.button == Button1)
                        clicked = ev.xbutton.subwindow;
                    else
                        cancelled = true;
                } else if (ev.type == KeyPress && ev.xkey.keycode == escape) {
                    cancelled = done = true;
                }
            }
            if (done) break;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(kPollSlice.count()));
        }
        // The connection lives on after a successful pick, so the grabs must be released
        // explicitly; XSync waits until the server has done it.
        XUngrabKeyboard(d, CurrentTime);
        XUngrabPointer(d, CurrentTime);
        XFreeCursor(d, cross);
        XSync(d, False);
        // Keeps the text the deadline or `abandon` has already set; this relies on the caller
        // passing in an empty string.
        if (cancelled && error->empty()) *error = "picking a window was cancelled";
        if (!cancelled && clicked == None) {
            cancelled = true;
            *error = "the click was on the desktop, not on a window";
        }
        if (cancelled) {
            outcome = late ? Outcome::TimedOut : Outcome::Cancelled;
            return nullptr;
        }
        // Under a window manager the click yields the frame, so the program's own window is looked
        // up inside it.
        id = clientWindow(d, clicked);
    } else if (parseId(what, id)) {
        // A window that does not exist is an error of the server about it: not logged.
        s_shared = id;
        XWindowAttributes a{};
        // This call waits for the server's answer, so an error about the id arrives while s_shared
        // still names it. An id is used as given, without the search for a client window.
        const bool exists = XGetWindowAttributes(d, id, &a) != 0;
        s_shared = 0;
        if (!exists) {
            *error = "there is no window " + hexId(id);
            return nullptr;
        }
    } else {
        // By name: the whole name, else a part that exactly one window's holds.
        std::vector<std::pair<Window, std::string>> named;
        for (Window top : children(d, root)) {
            if (!viewable(d, top)) continue;
            const Window w = clientWindow(d, top);
            std::string name = windowName(d, w);
            if (!name.empty()) named.emplace_back(w, std::move(name));
        }
        std::vector<std::pair<Window, std::string>> exact, part;
        // Matching is case-sensitive. "Term" picks a window titled exactly "Term" even beside
        // "Terminal", but with only "Terminal 1" and "Terminal 2" open it has two partial hits and
        // is refused.
        for (const auto& n : named) {
            if (n.second == what) exact.push_back(n);
            else if (n.second.find(what) != std::string::npos) part.push_back(n);
        }
        const auto& hits = exact.empty() ? part : exact;
        if (hits.size() != 1) {
            if (hits.empty()) {
                *error = "no window is named \"" + what + "\"";
            } else {
                *error = std::to_string(hits.size()) + " windows are named \"" + what + "\" (";
                for (size_t i = 0; i < hits.size() && i < 3; ++i)
                    *error += (i ? ", " : "") + hexId(hits[i].first) + " \"" + hits[i].second + "\"";
                *error += hits.size() > 3 ? ", ...): give the window's id" : "): give the window's id";
            }
            return nullptr;
        }
        id = hits[0].first;
    }
    // From here the X11Window owns the connection; if describe() fails, its destructor closes it
    // and clears the shared state.
    std::unique_ptr<X11Window> window(new X11Window(display.release(), id));
    if (!window->describe(error)) return nullptr;
    outcome = Outcome::Found;
    return window;
}

bool X11Window::describe(std::string* error) {
    // Both statics are set before the first request about the window, so an error caused by its
    // closing in between is already absorbed.
    s_gone = false;
    s_shared = m_id;
    // Its destruction comes as an event on this connection (closed()).
    XSelectInput(m_display, m_id, StructureNotifyMask);
    XWindowAttributes a{};
    // Subscribing came first: a window destroyed after this check still delivers its event to
    // closed().
    if (!XGetWindowAttributes(m_display, m_id, &a)) {
        *error = "the window " + hexId(m_id) + " closed before its capture started";
        return false;
    }
    // The size at this moment; closed() discards later resize events without updating it.
    m_width = a.width;
    m_height = a.height;
    m_name = windowName(m_display, m_id);
    return true;
}

// Does not block, as XPending only reports what has arrived. Once true the answer stays true, and
// no further events are read.
bool X11Window::closed() {
    while (!m_closed && XPending(m_display)) {
        XEvent ev{};
        XNextEvent(m_display, &ev);
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == m_id) m_closed = true;
    }
    // Widens absorbs() from the window's own id to any id.
    if (m_closed) s_gone = true;
    return m_closed;
}

}  // namespace mediapump
