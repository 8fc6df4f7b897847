// Alternate signal stacks for every thread of the program, so that a fatal
// signal raised by a stack overflow can still run its handler (the crash
// dump). The kernel keeps one alternate stack per thread and a new thread
// starts without one; threads are made by Qt, ACE, GStreamer, GLib and the
// standard library alike, so every pthread_create of the process is wrapped:
// the new thread gets its own stack before its start routine runs, and gives
// it back when it ends.
// Enabled once by the crash handler's installation, before any thread exists;
// the functions are safe to call from any thread.
#pragma once

// Gives the calling thread an alternate signal stack of its own unless it has
// one, and from now on gives one to every thread created after this call.
// Returns false when the calling thread's stack could not be set up.
bool enableAltSignalStacks();

// Whether the calling thread has an alternate signal stack.
bool hasAltSignalStack();
