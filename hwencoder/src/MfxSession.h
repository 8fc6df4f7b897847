// Owns one media SDK session and closes it (MFXClose) when replaced or destroyed.
// Used by one thread at a time, like the encoder that holds it.
#pragma once

#include <mfx/mfxvideo.h>

class MfxSession {
public:
    MfxSession() = default;
    ~MfxSession() { close(); }
    MfxSession(const MfxSession&) = delete;
    MfxSession& operator=(const MfxSession&) = delete;

    mfxSession get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

    void reset(mfxSession handle) {
        close();
        m_handle = handle;
    }
    void close() {
        if (m_handle) MFXClose(m_handle);
        m_handle = nullptr;
    }

private:
    mfxSession m_handle = nullptr;
};
