/*
 * Prints the four fixed sound-source selectors, then each device under its index, leaving out one
 * whose name lookup returns something other than 0.
 */
#include "AudioDevicesCommand.h"

#include <cstdio>

int AudioDevicesCommand::run() {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    Facade& f = m_facade;
    std::printf(
        "none  no sound\n-3    what you hear (default playback)\n-2    default recording\n"
        "-1    default communication\n");
    const int n = f.conductor->audioDeviceCount();
    for (int i = 0; i < n; ++i) {
        char name[128] = {};
        if (f.conductor->audioDeviceName(i, name) == 0) std::printf("%-5d %s\n", i, name);
    }
    return kExitOk;
}
