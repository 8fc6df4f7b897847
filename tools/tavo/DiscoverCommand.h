// `tavo discover`: one sweep of the local network, then the boxes that answered.
// Made and run by main() on the main thread; the facade's discovery thread only
// fills the notify object meanwhile.
#pragma once

#include "Facade.h"

class DiscoverCommand {
public:
    DiscoverCommand(Facade& facade, double timeoutSeconds, bool asJson)
        : m_facade(facade), m_timeoutSeconds(timeoutSeconds), m_asJson(asJson) {}

    // The exit code: kExitOk with a list, kExitNoBox when no box answered.
    int run();

private:
    Facade& m_facade;
    const double m_timeoutSeconds;
    const bool m_asJson;
};
