// Crash dump of the desktop program: on a fatal signal the crashing thread's
// stack is written to a file, then the signal's default action runs (the
// process ends, with a core dump where the system keeps them).
// Installed once by the entry function before anything else; the handler runs
// on whichever thread crashed and uses only async-signal-safe calls.
#pragma once

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an
// alternate signal stack, the calling thread's and every later thread's own
// (so a stack overflow on any of the program's threads is dumped too). `dumpPath` is
// copied; a relative path is taken relative to the working directory at the
// moment of the crash. The file is created owner-only (0600) and replaced on
// every crash; if it cannot be created there is no dump. Returns false when a
// handler could not be installed.
bool installCrashHandler(const char* dumpPath);
