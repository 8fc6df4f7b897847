#include "FakeFactory.h"

namespace fake_factory {
std::function<void(RecordingConductor&)> prepare;
RecordingConductor* last = nullptr;
ConductorNotify* lastNotify = nullptr;
}  // namespace fake_factory

extern "C" ConductorIntf* createConductor(ConductorNotify* notify) {
    auto* conductor = new RecordingConductor(notify);
    if (fake_factory::prepare) fake_factory::prepare(*conductor);
    fake_factory::last = conductor;
    fake_factory::lastNotify = notify;
    return conductor;
}
