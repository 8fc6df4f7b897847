/*
 * Implements the Media SDK's C entry points for encoding in memory, so that code calling them runs
 * without a hardware encoder. A test puts statuses and an encoded bitstream into the Script, the
 * code under test calls the MFX functions, and the Record then holds the calls, their arguments
 * and the misuse noticed. Everything lives in one process-wide State without a lock, so calls must
 * not overlap between threads. Sessions are checked first in each function that takes one, and an
 * encode needs MFXInit and MFXVideoENCODE_Init before it.
 */
#include "FakeMfx.h"

#include <cstring>
#include <memory>
#include <set>

// The SDK's mfxSession is a pointer to this struct, so the definition must keep exactly this name.
struct _mfxSession {
    bool encoderOpen = false;
};

namespace fakemfx {
namespace {

// The set owns its sessions as raw pointers. lastSync is the number of the latest sync point, with
// 0 for none issued yet.
struct State {
    Script script;
    Record record;
    std::set<mfxSession> sessions;
    uintptr_t lastSync = 0;
};

State& state() {
    static State s;
    return s;
}

// An exhausted queue means success, so a test scripts statuses only up to the last unusual one:
// after one queued error, the second call returns MFX_ERR_NONE.
mfxStatus next(std::deque<mfxStatus>& queue) {
    if (queue.empty()) return MFX_ERR_NONE;
    mfxStatus sts = queue.front();
    queue.pop_front();
    return sts;
}

// Logs the call; false (and a misuse entry) when the session is not an open one.
bool enter(const char* name, mfxSession session) {
    State& s = state();
    s.record.calls.push_back(name);
    // Only the pointer's value is looked up, so a closed handle is reported without being
    // dereferenced.
    if (s.sessions.count(session)) return true;
    s.record.misuse.push_back(std::string(name) + " on a session that is not open");
    return false;
}

}  // namespace

// Assigning in place keeps references from script() and record() valid, while session handles from
// before become invalid.
void reset() {
    State& s = state();
    for (mfxSession session : s.sessions) delete session;
    s = State{};
}

Script& script() { return state().script; }
Record& record() { return state().record; }

}  // namespace fakemfx

using fakemfx::enter;
using fakemfx::next;
using fakemfx::state;

extern "C" {

mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    auto& s = state();
    s.record.calls.push_back("MFXInit");
    s.record.initImpls.push_back(impl);
    s.record.initVersions.push_back(ver ? *ver : mfxVersion{});
    if (!session) return MFX_ERR_NULL_PTR;
    mfxStatus sts = next(s.script.init);
    // Errors are negative and warnings positive: a scripted warning still opens a session and is
    // passed on to the caller.
    if (sts < MFX_ERR_NONE) return sts;
    *session = new _mfxSession;
    s.sessions.insert(*session);
    ++s.record.openSessions;
    return sts;
}

mfxStatus MFXClose(mfxSession session) {
    if (!enter("MFXClose", session)) return MFX_ERR_INVALID_HANDLE;
    auto& s = state();
    s.sessions.erase(session);
    delete session;
    --s.record.openSessions;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
    if (!enter("MFXQueryIMPL", session)) return MFX_ERR_INVALID_HANDLE;
    if (!impl) return MFX_ERR_NULL_PTR;
    *impl = state().script.impl;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
    if (!enter("MFXQueryVersion", session)) return MFX_ERR_INVALID_HANDLE;
    if (!version) return MFX_ERR_NULL_PTR;
    *version = state().script.version;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
    if (!enter("MFXVideoENCODE_Init", session)) return MFX_ERR_INVALID_HANDLE;
    auto& s = state();
    if (!par) return MFX_ERR_NULL_PTR;
    // Recorded before the checks below, so refused attempts count too. The copy is shallow:
    // ExtParam still points at the caller's memory.
    s.record.encodeInits.push_back(*par);
    if (session->encoderOpen) {
        s.record.misuse.push_back("MFXVideoENCODE_Init on an open encoder");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    mfxStatus sts = next(s.script.encodeInit);
    if (sts >= MFX_ERR_NONE) session->encoderOpen = true;
    return sts;
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
    if (!enter("MFXVideoENCODE_Close", session)) return MFX_ERR_INVALID_HANDLE;
    if (!session->encoderOpen) return MFX_ERR_NOT_INITIALIZED;
    session->encoderOpen = false;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                          mfxFrameSurface1* surface, mfxBitstream* bs,
                                          mfxSyncPoint* syncp) {
    if (!enter("MFXVideoENCODE_EncodeFrameAsync", session)) return MFX_ERR_INVALID_HANDLE;
    auto& s = state();
    if (!session->encoderOpen) {
        s.record.misuse.push_back("EncodeFrameAsync without an open encoder");
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (!surface || !bs || !bs->Data || !syncp || !surface->Data.Y) {
        s.record.misuse.push_back("EncodeFrameAsync with a null pointer");
        return MFX_ERR_NULL_PTR;
    }
    fakemfx::EncodeCall call;
    call.withControl = ctrl != nullptr;
    call.frameType = ctrl ? ctrl->FrameType : 0;
    call.info = surface->Info;
    call.pitch = surface->Data.Pitch;
    // Distances between the plane pointers show the layout: NV12 in one buffer with pitch 1280 and
    // 720 rows gives uvOffset 921600 and vOffset 1.
    call.uvOffset = surface->Data.UV - surface->Data.Y;
    call.vOffset = surface->Data.V - surface->Data.UV;
    call.timeStamp = surface->Data.TimeStamp;
    call.frameOrder = surface->Data.FrameOrder;
    call.maxLength = bs->MaxLength;
    call.dataOffset = bs->DataOffset;
    call.dataLength = bs->DataLength;
    // Reads the whole surface as the hardware would: a short buffer shows under ASan.
    const size_t bytes = size_t{surface->Info.Width} * surface->Info.Height * 3 / 2;
    call.planes.assign(surface->Data.Y, surface->Data.Y + bytes);
    s.record.encodes.push_back(std::move(call));

    mfxStatus sts = next(s.script.encodeFrame);
    // Unlike in the init functions, a warning also ends the call here, with no output and no sync
    // point. The frame is already in the record by then.
    if (sts != MFX_ERR_NONE) return sts;
    const std::vector<uint8_t>& out = s.script.bitstream;
    // Output is appended after what the buffer holds: MaxLength 1000, DataOffset 100 and
    // DataLength 200 leave room for 700 bytes.
    if (out.size() > bs->MaxLength - bs->DataOffset - bs->DataLength)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    if (!out.empty())
        std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, out.data(), out.size());
    bs->DataLength += static_cast<mfxU32>(out.size());
    *syncp = reinterpret_cast<mfxSyncPoint>(++s.lastSync);
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
    if (!enter("MFXVideoCORE_SyncOperation", session)) return MFX_ERR_INVALID_HANDLE;
    auto& s = state();
    // Only the latest sync point passes: after two successful encodes, waiting on the first is
    // recorded as misuse. The returned status still comes from the script.
    if (reinterpret_cast<uintptr_t>(syncp) != s.lastSync || s.lastSync == 0)
        s.record.misuse.push_back("SyncOperation on a sync point never issued");
    if (wait != MFX_INFINITE) s.record.misuse.push_back("SyncOperation with a time-out");
    return next(s.script.sync);
}

}  // extern "C"
