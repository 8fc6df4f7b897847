// The X11 display's monitors as XRandR lists them (RandR 1.5 monitor list, in the
// server's order); without RandR monitors, the whole root window as one monitor.
// A plain value: any thread may read the display (each read opens its own
// connection and closes it).
#pragma once

#include <string>
#include <vector>

namespace mediapump {

struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    std::string name;

    bool operator==(const Monitor& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(const Monitor& o) const { return !(*this == o); }
};

class ScreenList {
public:
    // Re-reads the monitors of $DISPLAY. False (and an empty list, and a reason in
    // `error`) when there is no display to open.
    bool read(std::string* error);

    // Just `only` (a screen-cast stream, whose monitor the portal's dialog chooses).
    void setOne(const Monitor& only) { m_monitors.assign(1, only); }

    int count() const { return static_cast<int>(m_monitors.size()); }
    // Null when the index is out of range.
    const Monitor* at(int index) const;

private:
    std::vector<Monitor> m_monitors;
};

}  // namespace mediapump
