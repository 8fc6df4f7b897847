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

    mfxSession get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    void reset(mfxSession handle) {
        close();
        handle_ = handle;
    }
    void close() {
        if (handle_) MFXClose(handle_);
        handle_ = nullptr;
    }

private:
    mfxSession handle_ = nullptr;
};
