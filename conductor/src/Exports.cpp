// The library's one export.
#include "Conductor.h"
#include "MediaPumpIntf.h"
#include "Nimlog.h"

#include <exception>
#include <new>

// Catches what the constructor or its allocation throws, such as std::bad_alloc, so that no
// std::exception from them crosses the C boundary; callers get null.
extern "C" CONDUCTOR_API ConductorIntf* createConductor(ConductorNotify* notify) {
    logModuleInitByConfigFile("log.properties", "tavo_cm");
    NIM_TRACE(NIM_EVENT, "");
    set_media_pump_tracefun(&trace_fun);
    try {
        return new Conductor(notify);
    } catch (const std::exception&) {
        return nullptr;
    }
}
