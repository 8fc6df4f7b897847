#include "FullScreenWindow.h"
#include "BoxThread.h"

#include "Log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace box {

namespace {

// Xlib's default handler ends the program on any error; an error about a
// window (one a window manager removed, a request the server refused) must not
// end the box.
int logXError(Display* display, XErrorEvent* e) {
    char text[160] = "";
    XGetErrorText(display, e->error_code, text, sizeof text);
    logLine("X error %s (request %d.%d, resource 0x%lx), ignored", text, int(e->request_code), int(e->minor_code),
            e->resourceid);
    return 0;
}

// Asks a window manager to add or remove the full-screen state of a mapped
// window; without a window manager nobody listens, and the size does it.
void askWindowManager(Display* display, Window window, bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    e.xclient.data.l[1] = long(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

FullScreenWindow::~FullScreenWindow() { close(); }

void FullScreenWindow::close() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_display) return;
    if (m_window) XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
    m_display = nullptr;
    m_window = 0;
    m_on = false;
}

bool FullScreenWindow::open(const std::string& title, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    if (m_window) return true;
    // Before any connection: the sink's own connections are covered too.
    XSetErrorHandler(&logXError);
    m_display = XOpenDisplay(nullptr);
    if (!m_display) {
        *error = "cannot open the X display";
        return false;
    }
    const int screen = DefaultScreen(m_display);
    const unsigned screenWidth = unsigned(DisplayWidth(m_display, screen));
    const unsigned screenHeight = unsigned(DisplayHeight(m_display, screen));
    // 1280x720, or less on a smaller screen.
    m_width = std::min(1280u, screenWidth * 3 / 4);
    m_height = std::min(720u, screenHeight * 3 / 4);
    m_x = int(screenWidth - m_width) / 2;
    m_y = int(screenHeight - m_height) / 2;
    m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), m_x, m_y, m_width, m_height, 0, 0,
                                   BlackPixel(m_display, screen));
    XStoreName(m_display, m_window, title.c_str());
    XClassHint hint{const_cast<char*>("tavo-box"), const_cast<char*>("tavo-box")};
    XSetClassHint(m_display, m_window, &hint);
    // Closing the window from the window manager asks instead of cutting the
    // box's X connection; the box keeps its window until it stops.
    Atom deleteWindow = XInternAtom(m_display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(m_display, m_window, &deleteWindow, 1);
    XSelectInput(m_display, m_window, KeyPressMask);
    XMapRaised(m_display, m_window);
    XSync(m_display, False);
    return true;
}

bool FullScreenWindow::set(bool on, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_window) {
        *error = "the box has no window of its own (no X display)";
        return false;
    }
    if (on == m_on) return true;
    const int screen = DefaultScreen(m_display);
    askWindowManager(m_display, m_window, on);
    if (on) {
        XMoveResizeWindow(m_display, m_window, 0, 0, unsigned(DisplayWidth(m_display, screen)),
                          unsigned(DisplayHeight(m_display, screen)));
        XRaiseWindow(m_display, m_window);
    } else {
        XMoveResizeWindow(m_display, m_window, m_x, m_y, m_width, m_height);
    }
    XSync(m_display, False);
    m_on = on;
    return true;
}

std::string FullScreenWindow::takeKeys() {
    std::string keys;
    if (!m_display) return keys;
    // Bounded: what is queued now, not what keeps arriving.
    for (int n = XPending(m_display); n > 0; --n) {
        XEvent e{};
        XNextEvent(m_display, &e);
        if (e.type != KeyPress) continue;
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        if (sym >= XK_0 && sym <= XK_9) keys += char('0' + (sym - XK_0));
        else if (sym >= XK_KP_0 && sym <= XK_KP_9) keys += char('0' + (sym - XK_KP_0));
        else if (sym == XK_Escape) keys += '\x1b';
    }
    return keys;
}

bool FullScreenWindow::size(unsigned* width, unsigned* height) const {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_window) return false;
    Window root = 0;
    int x = 0, y = 0;
    unsigned border = 0, depth = 0;
    return XGetGeometry(m_display, m_window, &root, &x, &y, width, height, &border, &depth) != 0;
}

}  // namespace box
