// A scripted stand-in for the media SDK's C functions, linked in place of the
// dispatcher where no graphics hardware exists. Each test scripts the statuses the
// next calls return and the bitstream a successful encode writes, then reads what
// the code under test passed. Single-threaded: one test at a time drives it.
//
// It stands for the dispatcher of the SDK generation whose headers the build found:
// the 1.x one opens a session with MFXInit, the 2.x one through a loader
// (MFXLoad, MFXCreateConfig, MFXSetConfigFilterProperty, MFXCreateSession,
// MFXUnload). The rest of the API is the same in both.
#pragma once

#include <mfxvideo.h>
#if MFX_VERSION_MAJOR >= 2
#include <mfxdispatcher.h>
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <string>
#include <vector>

namespace fakemfx {

// What MFXVideoENCODE_EncodeFrameAsync saw.
struct EncodeCall {
    bool withControl = false;
    mfxU16 frameType = 0;  // the control's FrameType when withControl
    mfxFrameInfo info{};   // the surface's Info
    mfxU16 pitch = 0;
    std::ptrdiff_t uvOffset = 0;  // Data.UV - Data.Y
    std::ptrdiff_t vOffset = 0;   // Data.V - Data.UV
    mfxU64 timeStamp = 0;
    mfxU32 frameOrder = 0;
    mfxU32 maxLength = 0;  // of the output bitstream
    mfxU32 dataOffset = 0;
    mfxU32 dataLength = 0;
    std::vector<uint8_t> planes;  // Width x Height x 3 / 2 bytes from Data.Y
};

// Statuses are taken from the front of each queue; an empty queue answers
// MFX_ERR_NONE.
struct Script {
    std::deque<mfxStatus> init;         // MFXInit, or MFXCreateSession (2.x)
    std::deque<mfxStatus> encodeInit;   // MFXVideoENCODE_Init
    std::deque<mfxStatus> encodeFrame;  // MFXVideoENCODE_EncodeFrameAsync
    std::deque<mfxStatus> sync;         // MFXVideoCORE_SyncOperation
    mfxIMPL impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI;
    mfxVersion version{{35, 1}};     // {Minor, Major}
    std::vector<uint8_t> bitstream;  // written by every successful encode
};

struct Record {
    std::vector<std::string> calls;  // function names in call order
    std::vector<mfxIMPL> initImpls;  // MFXInit arguments (1.x)
    std::vector<mfxVersion> initVersions;
    // MFXSetConfigFilterProperty (2.x): the property's name and its 32-bit value.
    std::vector<std::pair<std::string, mfxU32>> filters;
    std::vector<mfxVideoParam> encodeInits;  // MFXVideoENCODE_Init parameters
    std::vector<EncodeCall> encodes;
    std::vector<std::string> misuse;  // calls the real SDK would reject or crash on
    int openSessions = 0;
    int loadedLoaders = 0;  // MFXLoad without MFXUnload yet (2.x)
};

// The calls by which the encoder opens a session, by which a failed opening ends,
// and by which a session closes, as this SDK generation has them.
const std::vector<std::string>& openCalls();
const std::vector<std::string>& failedOpenCalls();
const std::vector<std::string>& closeCalls();

// Forgets the script and the record, and every session left open.
void reset();
Script& script();
Record& record();

}  // namespace fakemfx
