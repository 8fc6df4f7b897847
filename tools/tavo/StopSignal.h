// How Ctrl-C and SIGTERM end `tavo`. The handler only sets a flag, except while
// the main thread waits for the box (WaitingForBox), when it ends the process at
// once. Installed by main() once, before the facade exists; read from the main
// thread.
#pragma once

class StopSignal {
public:
    // Ctrl-C and SIGTERM end the mirroring cleanly; a second one, for instance
    // while the library waits for a silent box, ends the process at once.
    // `terminal`: standard error is a terminal (the stop line clears the
    // progress line first).
    static void install(bool terminal);
    // A stop was asked for.
    static bool requested();
    // Standard error is a terminal, as install() was told.
    static bool terminal();
};

// Marks a blocking wait for the box (connect, login, setup: up to 10 s each).
// Nothing is being sent yet, and the box ends a call whose connection closes,
// so Ctrl-C then ends the process at once instead of after the wait.
class WaitingForBox {
public:
    WaitingForBox();
    ~WaitingForBox();
    WaitingForBox(const WaitingForBox&) = delete;
    WaitingForBox& operator=(const WaitingForBox&) = delete;
};
