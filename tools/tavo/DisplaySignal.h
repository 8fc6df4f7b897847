// SIGUSR1 and SIGUSR2 while `tavo mirror` runs: the user, or a script, asks the
// box to show the stream full screen (SIGUSR1) or in normal display (SIGUSR2),
// as the desktop program's full-screen button does. The handler only keeps the
// newest ask; the mirroring loop (main thread) takes it and sends it. A signal
// that comes before the mirroring is up is sent once it is.
#pragma once

class DisplaySignal {
public:
    enum class Ask { None, FullScreen, Normal };
    // Once, by main(), before the mirroring starts.
    static void install();
    // The newest ask since the last take (None: none came).
    static Ask take();
};
