/*
 * Makes a RecordingConductor per call and remembers the newest in globals.
 */
#include "FakeFactory.h"

namespace fake_factory {
std::function<void(RecordingConductor&)> g_prepare;
RecordingConductor* g_last = nullptr;
ConductorNotify* g_lastNotify = nullptr;
}  // namespace fake_factory

extern "C" ConductorIntf* createConductor(ConductorNotify* notify) {
    auto* conductor = new RecordingConductor(notify);
    if (fake_factory::g_prepare) fake_factory::g_prepare(*conductor);
    // Set after the hook, which still sees the previous facade here.
    fake_factory::g_last = conductor;
    fake_factory::g_lastNotify = notify;
    return conductor;
}
