// Owning handles for GStreamer and GLib objects: each releases its reference when
// it goes out of scope. Any thread; a handle itself is not shared between threads.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace gstkit {

struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object) gst_object_unref(object);
    }
};
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
struct GstCapsUnref {
    void operator()(GstCaps* caps) const {
        if (caps) gst_caps_unref(caps);
    }
};
struct GstMessageUnref {
    void operator()(GstMessage* message) const {
        if (message) gst_message_unref(message);
    }
};
struct GstSampleUnref {
    void operator()(GstSample* sample) const {
        if (sample) gst_sample_unref(sample);
    }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};

template <typename T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;
using CapsRef = std::unique_ptr<GstCaps, GstCapsUnref>;
using MessageRef = std::unique_ptr<GstMessage, GstMessageUnref>;
using SampleRef = std::unique_ptr<GstSample, GstSampleUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace gstkit
