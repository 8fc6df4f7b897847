/*
 * Builds, links and starts the sound pipeline in one call, and stops it again when the branch is
 * destroyed. The result code is set ahead of each stage to the failure that stage would mean, so
 * an early return only has to hand back null. The half-built branch then goes out of scope and its
 * destructor shuts down whatever was made so far.
 */
#include "AudioBranch.h"

#include "Pipeline.h"
#include "PumpResult.h"

namespace mediapump {

using namespace gstkit;

AudioBranch::~AudioBranch() {
    // The members are released after this body, so the pipeline still exists here; GStreamer
    // requires an element to be in the NULL state before its last reference goes.
    if (m_pipeline) gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
}

std::unique_ptr<AudioBranch> AudioBranch::start(GstElement* source, const std::string& host, uint16_t port,
                                                GSocket* socket, int& code, std::string* error) {
    std::unique_ptr<AudioBranch> branch(new AudioBranch());
    branch->m_pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("audio"))));
    branch->m_bus.reset(gst_element_get_bus(branch->m_pipeline.get()));
    GstBin* bin = GST_BIN(branch->m_pipeline.get());
    // From here the bin holds the source, so the failure returns below release it along with the
    // pipeline.
    gst_bin_add(bin, source);

    code = MP_MISSING_ELEMENT;
    GstElement* convert = addElement(bin, "audioconvert", "soundconvert", error);
    GstElement* resample = addElement(bin, "audioresample", "soundresample", error);
    GstElement* format = addElement(bin, "capsfilter", "soundformat", error);
    GstElement* encoder = addElement(bin, "opusenc", "soundencoder", error);
    GstElement* payloader = addElement(bin, "rtpopuspay", "soundpayloader", error);
    GstElement* sender = addElement(bin, "udpsink", "soundsender", error);
    if (!convert || !resample || !format || !encoder || !payloader || !sender) return nullptr;

    // Read the source in 10 ms pieces, as the encoder frames them.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "latency-time"))
        g_object_set(source, "latency-time", G_GINT64_CONSTANT(10000), "buffer-time", G_GINT64_CONSTANT(40000),
                     nullptr);
    // Fixes what the two converters must deliver, whatever rate and channel count the source has.
    CapsRef caps(gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 2, nullptr));
    g_object_set(format, "caps", caps.get(), nullptr);
    gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", "10");
    gst_util_set_object_arg(G_OBJECT(encoder), "audio-type", "restricted-lowdelay");
    g_object_set(encoder, "bitrate", 128000, nullptr);
    g_object_set(payloader, "pt", 111u, nullptr);
    setUdpSender(sender, host, port, socket);

    code = MP_PIPELINE_ERROR;
    if (!linkChain(bin, {source, convert, resample, format, encoder, payloader, sender}, error)) return nullptr;
    if (!playPipeline(branch->m_pipeline.get(), error)) return nullptr;
    code = MP_OK;
    return branch;
}

}  // namespace mediapump
