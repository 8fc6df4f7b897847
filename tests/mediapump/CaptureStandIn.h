// A capture element's stand-in, registered in the test process under the name
// of the real one (ximagesrc, pipewiresrc) as a subclass of it, for what the
// real source cannot be made to do on demand. It keeps everything of the real
// one (properties, the display or PipeWire connection, the caps it agrees on)
// and either
// - sends nothing, as a stalled compositor or driver does: its create waits
//   until the element is unlocked (flushing, the change to NULL); or
// - alters the real pictures as a compositor may mark them: some flagged
//   corrupted, some without data (a cursor-only update), a crop region on
//   each (a window's stream in a larger buffer), an image-orientation tag
//   before the first (a turned output).
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>

namespace pumptest {

// What the altering stand-in does; a value of 0 (or null) leaves that alone.
struct Alterations {
    unsigned corruptEvery = 0;  // every Nth picture flagged GST_BUFFER_FLAG_CORRUPTED
    unsigned emptyEvery = 0;    // every Nth picture replaced by a buffer without data
    GstVideoRectangle crop{0, 0, 0, 0};  // a GstVideoCropMeta on every picture
    const char* orientation = nullptr;   // GST_TAG_IMAGE_ORIENTATION ("rotate-180")
};

// While it lives, `factoryName` makes the stand-in; the real element is
// registered again when it goes. One at a time (program's thread).
class CaptureStandIn {
public:
    // Silent without `alter`; altering with it (copied).
    explicit CaptureStandIn(const char* factoryName, const Alterations* alter = nullptr);
    ~CaptureStandIn();
    CaptureStandIn(const CaptureStandIn&) = delete;
    CaptureStandIn& operator=(const CaptureStandIn&) = delete;
    // False when the real element is not installed (nothing was replaced).
    bool active() const { return m_real != nullptr; }

private:
    std::string m_name;
    GstPluginFeature* m_real = nullptr;  // our reference while it is out of the registry
};

}  // namespace pumptest
