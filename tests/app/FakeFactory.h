// The control library's factory as the main window's tests provide it: each
// call makes a RecordingConductor for the calling window. Test-only; GUI thread.
#pragma once

#include "RecordingConductor.h"

#include <functional>

namespace fake_factory {

// Runs on each new facade before createConductor returns it, so a test can set
// results and throws that the window's constructor already meets.
extern std::function<void(RecordingConductor&)> g_prepare;
// The facade made last, and the notify object it was given. The window owns
// and deletes the facade.
extern RecordingConductor* g_last;
extern ConductorNotify* g_lastNotify;

}  // namespace fake_factory
