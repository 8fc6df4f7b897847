// `tavo audio-devices`: the sound sources and their selectors for
// `mirror --audio`. Made and run by main() on the main thread.
#pragma once

#include "Facade.h"

class AudioDevicesCommand {
public:
    explicit AudioDevicesCommand(Facade& facade) : m_facade(facade) {}

    // The exit code (always kExitOk: the four selectors need no device).
    int run();

private:
    Facade& m_facade;
};
