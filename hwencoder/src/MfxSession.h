// Owns one media SDK session on the graphics hardware and closes it when replaced
// or destroyed. Used by one thread at a time, like the encoder that holds it.
//
// The one place that knows how a session is opened, which differs between the two
// generations of the SDK's dispatcher: the 1.x one (libmfx) opens it with MFXInit;
// the 2.x one (libvpl), which deprecates MFXInit, through a loader that keeps the
// chosen implementation loaded until the session is closed. Everything after the
// opening (MFXQueryIMPL, MFXVideoENCODE_*, MFXVideoCORE_SyncOperation, MFXClose) is
// the same in both.
#pragma once

#include <mfxvideo.h>

#if MFX_VERSION_MAJOR >= 2
#include <mfxdispatcher.h>
#endif

class MfxSession {
public:
    MfxSession() = default;
    ~MfxSession() { close(); }
    MfxSession(const MfxSession&) = delete;
    MfxSession& operator=(const MfxSession&) = delete;

    mfxSession get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    // Closes any session held, then opens one on a hardware implementation that
    // offers `version` of the API. A status below MFX_ERR_NONE leaves none open.
    mfxStatus openHardware(mfxVersion version) {
        close();
#if MFX_VERSION_MAJOR >= 2
        m_loader = MFXLoad();
        if (!m_loader) return MFX_ERR_UNSUPPORTED;
        // Every implementation this dispatcher loads offers the 1.x API the
        // encoder asks for: only the hardware is chosen.
        (void)version;
        mfxStatus sts = filter("mfxImplDescription.Impl", MFX_IMPL_TYPE_HARDWARE);
        if (sts >= MFX_ERR_NONE) sts = MFXCreateSession(m_loader, 0, &m_handle);
        if (sts < MFX_ERR_NONE) close();
        return sts;
#else
        mfxStatus sts = MFXInit(MFX_IMPL_HARDWARE_ANY, &version, &m_handle);
        if (sts < MFX_ERR_NONE) m_handle = nullptr;
        return sts;
#endif
    }

    void close() {
        if (m_handle) MFXClose(m_handle);
        m_handle = nullptr;
#if MFX_VERSION_MAJOR >= 2
        if (m_loader) MFXUnload(m_loader);
        m_loader = nullptr;
#endif
    }

private:
#if MFX_VERSION_MAJOR >= 2
    // Only implementations whose property `name` is `value` are chosen.
    mfxStatus filter(const char* name, mfxU32 value) {
        mfxConfig config = MFXCreateConfig(m_loader);
        if (!config) return MFX_ERR_NULL_PTR;
        mfxVariant variant{};
        variant.Version.Version = MFX_VARIANT_VERSION;
        variant.Type = MFX_VARIANT_TYPE_U32;
        variant.Data.U32 = value;
        return MFXSetConfigFilterProperty(config, reinterpret_cast<const mfxU8*>(name), variant);
    }

    mfxLoader m_loader = nullptr;
#endif
    mfxSession m_handle = nullptr;
};
