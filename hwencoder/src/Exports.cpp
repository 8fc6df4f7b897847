// The plug-in's only exported symbols; everything else is built hidden.
#include <new>
#include <stdexcept>

#include "HwEncoder.h"
#include "IntelH264Encoder.h"
#include "Logger.h"

webrtc::H264Encoder* createIntelH264Encoder() {
    try {
        return new IntelH264Encoder();
    } catch (const std::bad_alloc&) {
        HWENC_TRACE(kTraceFailure, "Out of memory for a new encoder.");
    } catch (const std::exception&) {
        // The constructor has traced why there is no hardware session.
    }
    return nullptr;
}

void SetTraceFun(TraceHook hook) { Logger::setHook(hook); }
