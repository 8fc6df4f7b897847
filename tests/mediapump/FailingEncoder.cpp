/*
 * Registers a GStreamer element that poses as a hardware H.264 encoder and fails on demand, for
 * testing how a pipeline copes. One atomic sets the failure point: a negative value stops the
 * element from starting, and n >= 0 lets it accept n pictures before an error. The other atomic
 * counts the pictures that arrive. Both are shared by all instances and are not reset here, so set
 * them before the pipeline starts. Pictures are dropped on arrival and nothing is ever encoded.
 */
#include "FailingEncoder.h"

#include <gst/gst.h>

namespace pumptest {

std::atomic<int> g_failingEncoderAfter{-1};
std::atomic<int> g_failingEncoderPictures{0};

namespace {

struct FailingEnc {
    GstElement parent;
    GstPad* sink;
    GstPad* src;
};
struct FailingEncClass {
    GstElementClass parent;
};

GType failingEncType();
#define FAILING_ENC(o) (reinterpret_cast<FailingEnc*>(o))

GstStaticPadTemplate g_sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=(string)NV12"));
GstStaticPadTemplate g_srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, profile=(string)main"));

// The pad hands over ownership of the buffer, so it is released on every path. The count is read
// before it is raised: with a limit of 3, pictures 0, 1 and 2 pass and the fourth fails, while a
// limit of 0 fails the first.
GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    gst_buffer_unref(buffer);
    int n = g_failingEncoderPictures++;
    int after = g_failingEncoderAfter;
    if (after >= 0 && n >= after) {
        GST_ELEMENT_ERROR(parent, LIBRARY, ENCODE, ("the test encoder fails on purpose"), (nullptr));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

// Its pictures never leave it, so neither do their caps (raw video would not
// link downstream).
gboolean sinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        // A handler that does not forward an event owns it and must release it.
        gst_event_unref(event);
        return TRUE;
    }
    return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn changeState(GstElement* element, GstStateChange transition) {
    // Refusing before the parent's handler runs means the pads are never activated and no picture
    // arrives.
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && g_failingEncoderAfter < 0) {
        GST_ELEMENT_ERROR(element, LIBRARY, INIT, ("the test encoder does not start"), (nullptr));
        return GST_STATE_CHANGE_FAILURE;
    }
    return GST_ELEMENT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(element)))->change_state(element, transition);
}

void classInit(gpointer klass, gpointer) {
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &g_sinkTemplate);
    gst_element_class_add_static_pad_template(element, &g_srcTemplate);
    gst_element_class_set_static_metadata(element, "Failing test encoder", "Codec/Encoder/Video/Hardware",
                                          "Fails on purpose", "TavoClient tests");
    element->change_state = changeState;
}

void instanceInit(GTypeInstance* instance, gpointer) {
    FailingEnc* self = FAILING_ENC(instance);
    self->sink = gst_pad_new_from_static_template(&g_sinkTemplate, "sink");
    gst_pad_set_chain_function(self->sink, chain);
    gst_pad_set_event_function(self->sink, sinkEvent);
    self->src = gst_pad_new_from_static_template(&g_srcTemplate, "src");
    gst_pad_use_fixed_caps(self->src);
    gst_element_add_pad(GST_ELEMENT(self), self->sink);
    gst_element_add_pad(GST_ELEMENT(self), self->src);
}

GType failingEncType() {
    static GType type = g_type_register_static_simple(GST_TYPE_ELEMENT, "TavoTestFailingEnc", sizeof(FailingEncClass),
                                                      classInit, sizeof(FailingEnc), instanceInit, GTypeFlags(0));
    return type;
}

}  // namespace

bool registerFailingEncoder() {
    static bool registered = [] {
        GstElementFactory* existing = gst_element_factory_find(kFailingEncoderName);
        if (existing) {
            gst_object_unref(existing);
            return false;
        }
        // Rank NONE keeps automatic element selection from picking it. GStreamer must be
        // initialised before the first call, whose result is kept for all later ones.
        return gst_element_register(nullptr, kFailingEncoderName, GST_RANK_NONE, failingEncType()) == TRUE;
    }();
    return registered;
}

}  // namespace pumptest
