/*
 * Implements the media SDK's C functions on one process-wide State, which holds the test's script,
 * the record of what was passed and the handles now open. A call is logged first, then its handle
 * and arguments are checked, and only then is the next scripted status taken, so a call refused by
 * those checks uses up no status. Using a handle that is not open goes into the misuse list. With
 * a 2.x SDK a loader has to come before its configs and sessions, and its sessions have to close
 * before it is unloaded.
 */
#include "FakeMfx.h"

#include <cstring>
#include <memory>
#include <set>

struct _mfxLoader;
struct _mfxSession {
    bool encoderOpen = false;
    _mfxLoader* loader = nullptr;  // the 2.x loader it was made by
};

#if MFX_VERSION_MAJOR >= 2
struct _mfxConfig {
    mfxLoader loader = nullptr;
};
struct _mfxLoader {
    std::vector<std::unique_ptr<_mfxConfig>> configs;
    // Sessions made by this loader and not yet closed; MFXUnload reports a misuse while it is
    // above zero.
    int sessions = 0;
};
#endif

namespace fakemfx {
namespace {

struct State {
    Script script;
    Record record;
    // The set owns its sessions through raw pointers: MFXClose or reset() deletes them. Membership
    // is what makes a handle valid, so a stale pointer can be looked up without being read.
    std::set<mfxSession> sessions;
#if MFX_VERSION_MAJOR >= 2
    std::set<mfxLoader> loaders;
#endif
    // The newest sync point as a number, 0 while none was issued. Successful encodes hand out 1,
    // 2, 3 and so on, so an issued handle is not null.
    uintptr_t lastSync = 0;
};

State& state() {
    static State s;
    return s;
}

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
    if (s.sessions.count(session)) return true;
    s.record.misuse.push_back(std::string(name) + " on a session that is not open");
    return false;
}

}  // namespace

void reset() {
    State& s = state();
    // The sets hold raw pointers, so the handles are deleted by hand before the assignment below
    // empties the sets.
    for (mfxSession session : s.sessions) delete session;
#if MFX_VERSION_MAJOR >= 2
    for (mfxLoader loader : s.loaders) delete loader;
#endif
    // Assigns into the same object, so references that a test took from script() and record()
    // still refer to the current state afterwards.
    s = State{};
}

#if MFX_VERSION_MAJOR >= 2
const std::vector<std::string>& openCalls() {
    static const std::vector<std::string> calls{"MFXLoad", "MFXCreateConfig", "MFXSetConfigFilterProperty",
                                                "MFXCreateSession"};
    return calls;
}
const std::vector<std::string>& failedOpenCalls() {
    // When MFXCreateSession fails there is no session to close, only the loader to give back, so
    // the list ends in MFXUnload without MFXClose.
    static const std::vector<std::string> calls = [] {
        std::vector<std::string> c = openCalls();
        c.push_back("MFXUnload");
        return c;
    }();
    return calls;
}
const std::vector<std::string>& closeCalls() {
    static const std::vector<std::string> calls{"MFXClose", "MFXUnload"};
    return calls;
}
#else
const std::vector<std::string>& openCalls() {
    static const std::vector<std::string> calls{"MFXInit"};
    return calls;
}
// A failed MFXInit leaves nothing to release, so the calls are the same as for a successful
// opening.
const std::vector<std::string>& failedOpenCalls() { return openCalls(); }
const std::vector<std::string>& closeCalls() {
    static const std::vector<std::string> calls{"MFXClose"};
    return calls;
}
#endif

Script& script() { return state().script; }
Record& record() { return state().record; }

}  // namespace fakemfx

using fakemfx::enter;
using fakemfx::next;
using fakemfx::state;

extern "C" {

#if MFX_VERSION_MAJOR >= 2
mfxLoader MFXLoad() {
    auto& s = state();
    s.record.calls.push_back("MFXLoad");
    mfxLoader loader = new _mfxLoader;
    s.loaders.insert(loader);
    ++s.record.loadedLoaders;
    return loader;
}

void MFXUnload(mfxLoader loader) {
    auto& s = state();
    s.record.calls.push_back("MFXUnload");
    if (!s.loaders.count(loader)) {
        s.record.misuse.push_back("MFXUnload of a loader that is not loaded");
        return;
    }
    // The dispatcher unloads the implementation a session still runs on.
    if (loader->sessions > 0) s.record.misuse.push_back("MFXUnload before MFXClose of its sessions");
    // The loader goes even when sessions still point at it; MFXClose therefore checks that the
    // loader is still known before touching it.
    s.loaders.erase(loader);
    delete loader;
    --s.record.loadedLoaders;
}

mfxConfig MFXCreateConfig(mfxLoader loader) {
    auto& s = state();
    s.record.calls.push_back("MFXCreateConfig");
    if (!s.loaders.count(loader)) {
        s.record.misuse.push_back("MFXCreateConfig on a loader that is not loaded");
        return nullptr;
    }
    // Each config is allocated on its own, so the handles given out earlier stay valid when the
    // vector grows. They are freed with the loader.
    loader->configs.push_back(std::make_unique<_mfxConfig>());
    loader->configs.back()->loader = loader;
    return loader->configs.back().get();
}

mfxStatus MFXSetConfigFilterProperty(mfxConfig config, const mfxU8* name, mfxVariant value) {
    auto& s = state();
    s.record.calls.push_back("MFXSetConfigFilterProperty");
    if (!config || !s.loaders.count(config->loader)) {
        s.record.misuse.push_back("MFXSetConfigFilterProperty on a config of no loaded loader");
        return MFX_ERR_NULL_PTR;
    }
    if (!name) return MFX_ERR_NULL_PTR;
    if (value.Type != MFX_VARIANT_TYPE_U32 || value.Version.Version != MFX_VARIANT_VERSION) {
        s.record.misuse.push_back("MFXSetConfigFilterProperty with a variant that is no current U32");
        return MFX_ERR_UNSUPPORTED;
    }
    s.record.filters.emplace_back(reinterpret_cast<const char*>(name), value.Data.U32);
    return MFX_ERR_NONE;
}

mfxStatus MFXCreateSession(mfxLoader loader, mfxU32 i, mfxSession* session) {
    auto& s = state();
    s.record.calls.push_back("MFXCreateSession");
    if (!s.loaders.count(loader)) {
        s.record.misuse.push_back("MFXCreateSession on a loader that is not loaded");
        return MFX_ERR_NULL_PTR;
    }
    if (!session) return MFX_ERR_NULL_PTR;
    // One implementation stands behind the filters: the first.
    if (i != 0) return MFX_ERR_NOT_FOUND;
    mfxStatus sts = next(s.script.init);
    // Negative statuses are errors and positive ones warnings. A scripted warning still opens a
    // session and is handed back to the caller along with it.
    if (sts < MFX_ERR_NONE) return sts;
    *session = new _mfxSession;
    (*session)->loader = loader;
    ++loader->sessions;
    s.sessions.insert(*session);
    ++s.record.openSessions;
    return sts;
}
#else
mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    auto& s = state();
    s.record.calls.push_back("MFXInit");
    // The arguments are recorded before the null check, so a refused call shows them too; a null
    // version is stored as a zeroed one.
    s.record.initImpls.push_back(impl);
    s.record.initVersions.push_back(ver ? *ver : mfxVersion{});
    if (!session) return MFX_ERR_NULL_PTR;
    mfxStatus sts = next(s.script.init);
    if (sts < MFX_ERR_NONE) return sts;
    *session = new _mfxSession;
    s.sessions.insert(*session);
    ++s.record.openSessions;
    return sts;
}
#endif

mfxStatus MFXClose(mfxSession session) {
    if (!enter("MFXClose", session)) return MFX_ERR_INVALID_HANDLE;
    auto& s = state();
#if MFX_VERSION_MAJOR >= 2
    // The lookup compares the pointer value only. After an early MFXUnload the loader is already
    // deleted, and its counter must not be touched.
    if (s.loaders.count(session->loader)) --session->loader->sessions;
#endif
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
    // Recorded before the outcome is known, so failed attempts count as well: an error followed by
    // a successful retry leaves two entries.
    s.record.encodeInits.push_back(*par);
    if (session->encoderOpen) {
        s.record.misuse.push_back("MFXVideoENCODE_Init on an open encoder");
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    mfxStatus sts = next(s.script.encodeInit);
    // A warning opens the encoder just as success does. After an error it stays closed, and Init
    // may be tried again with the next scripted status.
    if (sts >= MFX_ERR_NONE) session->encoderOpen = true;
    return sts;
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
    if (!enter("MFXVideoENCODE_Close", session)) return MFX_ERR_INVALID_HANDLE;
    // Closing an encoder that is not open is answered with an error but is not counted as misuse.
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
    // The order matters: surface and bs are tested before their members are read. A null surface,
    // the SDK's way to drain buffered frames, counts as misuse here.
    if (!surface || !bs || !bs->Data || !syncp || !surface->Data.Y) {
        s.record.misuse.push_back("EncodeFrameAsync with a null pointer");
        return MFX_ERR_NULL_PTR;
    }
    // The call is copied in full before a status is taken, so the record also holds encodes that
    // then fail. For a tightly packed 640 x 360 NV12 surface uvOffset is 640 * 360 = 230400 and
    // vOffset is 1, as U and V bytes alternate.
    fakemfx::EncodeCall call;
    call.withControl = ctrl != nullptr;
    call.frameType = ctrl ? ctrl->FrameType : 0;
    call.info = surface->Info;
    call.pitch = surface->Data.Pitch;
    call.uvOffset = surface->Data.UV - surface->Data.Y;
    call.vOffset = surface->Data.V - surface->Data.UV;
    call.timeStamp = surface->Data.TimeStamp;
    call.frameOrder = surface->Data.FrameOrder;
    call.maxLength = bs->MaxLength;
    call.dataOffset = bs->DataOffset;
    call.dataLength = bs->DataLength;
    // Reads the whole surface as the hardware would: a short buffer shows under ASan.
    const size_t bytes = size_t{surface->Info.Width} * surface->Info.Height * 3 / 2;
    // The size follows from Width and Height, not from Pitch: 1920 x 1088 copies 3133440 bytes,
    // starting at Y.
    call.planes.assign(surface->Data.Y, surface->Data.Y + bytes);
    s.record.encodes.push_back(std::move(call));

    mfxStatus sts = next(s.script.encodeFrame);
    // Unlike in Init, a warning also ends the call here: nothing is written, and the bitstream and
    // the sync point stay as the caller left them.
    if (sts != MFX_ERR_NONE) return sts;
    const std::vector<uint8_t>& out = s.script.bitstream;
    // The free room is what lies behind the data already there. With MaxLength 1000, DataOffset
    // 100 and DataLength 200, 700 bytes fit and 701 do not. The scripted status is used up either
    // way.
    if (out.size() > bs->MaxLength - bs->DataOffset - bs->DataLength)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!out.empty())
        std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, out.data(), out.size());
    // The output is appended, so a caller that does not reset DataLength between frames collects
    // them one after another.
    bs->DataLength += static_cast<mfxU32>(out.size());
    *syncp = reinterpret_cast<mfxSyncPoint>(++s.lastSync);
    return MFX_ERR_NONE;
}

// Only the newest sync point is accepted: after two encodes, waiting for the first is a misuse. A
// misuse is only noted here, and the next scripted status is returned all the same.
mfxStatus MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
    if (!enter("MFXVideoCORE_SyncOperation", session)) return MFX_ERR_INVALID_HANDLE;
    auto& s = state();
    if (reinterpret_cast<uintptr_t>(syncp) != s.lastSync || s.lastSync == 0)
        s.record.misuse.push_back("SyncOperation on a sync point never issued");
    if (wait != MFX_INFINITE) s.record.misuse.push_back("SyncOperation with a time-out");
    return next(s.script.sync);
}

}  // extern "C"
