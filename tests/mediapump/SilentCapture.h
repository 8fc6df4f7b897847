// A capture that negotiates and then sends nothing, as a stalled compositor or
// driver does: registered in the test process under the name of a real capture
// element (ximagesrc, pipewiresrc), as a subclass of it. It keeps everything of
// the real one (properties, the display or PipeWire connection, the caps it
// agrees on) except that no picture ever comes out: its create waits until the
// element is unlocked (flushing, the change to NULL).
#pragma once

#include <gst/gst.h>

#include <string>

namespace pumptest {

// While it lives, `factoryName` makes the silent subclass; the real element
// is registered again when it goes. One at a time (program's thread).
class SilentCapture {
public:
    explicit SilentCapture(const char* factoryName);
    ~SilentCapture();
    SilentCapture(const SilentCapture&) = delete;
    SilentCapture& operator=(const SilentCapture&) = delete;
    // False when the real element is not installed (nothing was replaced).
    bool active() const { return m_real != nullptr; }

private:
    std::string m_name;
    GstPluginFeature* m_real = nullptr;  // our reference while it is out of the registry
};

}  // namespace pumptest
