#include "ScreensCommand.h"

#include "BoxListing.h"
#include "ScreenList.h"

#include <cstdio>
#include <string>

int ScreensCommand::run() {
    Facade& f = m_facade;
    const int n = f.conductor->screenCount();
    if (n <= 0) return fail(kExitMedia, "no screen found (is DISPLAY set?)");
    // The media library counts the display's monitors in XRandR's order; the
    // same reading gives their names and places.
    mediapump::ScreenList monitors;
    std::string error;
    const bool detailed = monitors.read(&error) && monitors.count() == n;
    for (int i = 0; i < n; ++i) {
        const mediapump::Monitor* m = detailed ? monitors.at(i) : nullptr;
        if (!m) {
            std::printf("%d\n", i);
            continue;
        }
        const std::string size = std::to_string(m->width) + "x" + std::to_string(m->height) + "+" +
                                 std::to_string(m->x) + "+" + std::to_string(m->y);
        const std::string name = m->name.empty() ? "-" : printable(m->name.c_str(), m->name.size());
        char line[256];
        std::snprintf(line, sizeof line, "%-3d %-12s %-20s%s", i, name.c_str(), size.c_str(),
                      m->primary ? " primary" : "");
        std::string text(line);
        text.erase(text.find_last_not_of(' ') + 1);
        std::printf("%s\n", text.c_str());
    }
    return kExitOk;
}
