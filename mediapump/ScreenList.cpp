/*
 * Lists the screen areas that can be captured, one rectangle per RandR monitor clipped to the X
 * root window, and looks them up by index. Each read opens its own display connection and closes
 * it on return.
 */
#include "ScreenList.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace mediapump {

namespace {

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
struct MonitorsFree {
    void operator()(XRRMonitorInfo* m) const { XRRFreeMonitors(m); }
};

// The name is copied so that Xlib's string can be freed here; no atom or no name gives an empty
// string.
std::string atomName(Display* display, Atom atom) {
    if (atom == None) return {};
    char* name = XGetAtomName(display, atom);
    if (!name) return {};
    std::string out(name);
    XFree(name);
    return out;
}

}  // namespace

// The old list goes first, so a failed open leaves it empty, while success leaves at least one
// entry.
bool ScreenList::read(std::string* error) {
    m_monitors.clear();
    const char* env = std::getenv("DISPLAY");
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display) {
        *error = std::string("cannot open X display \"") + (env ? env : "") + "\"";
        return false;
    }
    Display* d = display.get();
    Window root = DefaultRootWindow(d);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    Screen* screen = DefaultScreenOfDisplay(d);
    const int rootW = WidthOfScreen(screen), rootH = HeightOfScreen(screen);
    // XRRGetMonitors needs RandR 1.5; with less, the whole root window is used below.
    if (XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        std::unique_ptr<XRRMonitorInfo, MonitorsFree> list(XRRGetMonitors(d, root, True, &n));
        for (int i = 0; list && i < n; ++i) {
            const XRRMonitorInfo& m = list.get()[i];
            // Only the part inside the root window can be captured.
            int x0 = std::max(0, m.x), y0 = std::max(0, m.y);
            int x1 = std::min(rootW, m.x + m.width), y1 = std::min(rootH, m.y + m.height);
            // A monitor at x = -100, 1920 wide, keeps 1820 columns; one wholly outside gets a
            // negative size and is skipped.
            if (x1 - x0 < 2 || y1 - y0 < 2) continue;
            m_monitors.push_back(Monitor{x0, y0, x1 - x0, y1 - y0, m.primary != 0, atomName(d, m.name)});
        }
    }
    if (m_monitors.empty()) m_monitors.push_back(Monitor{0, 0, rootW, rootH, true, "root"});
    return true;
}

// The pointer holds only until the next read, which clears the list.
const Monitor* ScreenList::at(int index) const {
    if (index < 0 || index >= count()) return nullptr;
    return &m_monitors[static_cast<size_t>(index)];
}

}  // namespace mediapump
