// `tavo screens`: the screens the media library can mirror, in its order, with
// their names and places. Made and run by main() on the main thread.
#pragma once

#include "Facade.h"

class ScreensCommand {
public:
    explicit ScreensCommand(Facade& facade) : m_facade(facade) {}

    // The exit code: kExitMedia when there is no screen.
    int run();

private:
    Facade& m_facade;
};
