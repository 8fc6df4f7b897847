// How Ctrl-C and SIGTERM end `tavo`: at once, from the handler, except in the
// stretches that watch for a stop and end cleanly (StopsCleanly: the discovery
// wait, the mirroring loop). So a signal always ends the program, also while it
// is stuck in a call that never returns (a file that blocks its open, a box
// that does not answer): nothing is being sent then that needs an end, and the
// box ends a call whose connection closes. Installed by main() once, before the
// facade exists; read from the main thread.
#pragma once

class StopSignal {
public:
    // A second signal, also within a clean stretch (a stop that hangs), ends
    // the process at once. `terminal`: standard error is a terminal (the stop
    // line clears the progress line first).
    static void install(bool terminal);
    // A stop was asked for (within a clean stretch).
    static bool requested();
    // Standard error is a terminal, as install() was told.
    static bool terminal();
};

// Marks a stretch in which the main thread looks at StopSignal::requested()
// often and ends cleanly; a signal then only asks for the stop.
class StopsCleanly {
public:
    StopsCleanly();
    ~StopsCleanly();
    StopsCleanly(const StopsCleanly&) = delete;
    StopsCleanly& operator=(const StopsCleanly&) = delete;
};
