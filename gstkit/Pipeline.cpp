/*
 * Builds, starts and watches GStreamer pipelines, and reads small facts out of their buffers, caps
 * and statistics. Helpers that can fail while building return null or false and put the reason in
 * the caller's string. Once a pipeline runs, keepPlaying is meant to be called again and again:
 * errors it takes off the bus go to a RestartPacer, and a later call carries out the restart. That
 * pacer, owned by the caller, is the one state kept between calls.
 */
#include "Pipeline.h"

#include "GstPtr.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gstkit {

GstElement* addElement(GstBin* bin, const char* factory, const char* name, std::string* error) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) {
        *error = std::string("missing element ") + factory;
        return nullptr;
    }
    // The bin takes over the new element's floating reference, so the returned pointer is borrowed
    // and lives as long as the bin holds the element.
    gst_bin_add(bin, e);
    return e;
}

bool linkChain(GstBin* bin, std::initializer_list<GstElement*> chain, std::string* error) {
    GstElement* prev = nullptr;
    for (GstElement* e : chain) {
        // prev stays at the last real element, so the chain A, null, B links A straight to B.
        if (!e) continue;
        if (prev && !gst_element_link(prev, e)) {
            GCharPtr a(gst_element_get_name(prev)), b(gst_element_get_name(e));
            *error = std::string("cannot link ") + a.get() + " to " + b.get();
            GCharPtr binName(gst_element_get_name(GST_ELEMENT(bin)));
            GST_DEBUG_BIN_TO_DOT_FILE(bin, GST_DEBUG_GRAPH_SHOW_ALL, binName.get());
            return false;
        }
        prev = e;
    }
    return true;
}

void setUdpSender(GstElement* sender, const std::string& host, uint16_t port, GSocket* socket) {
    g_object_set(sender, "host", host.c_str(), "port", static_cast<gint>(port), "sync", FALSE, "async", FALSE, "qos",
                 FALSE, nullptr);
    // With close-socket off, the sink leaves the socket open when it stops, and the caller can go
    // on using it.
    if (socket) g_object_set(sender, "socket", socket, "close-socket", FALSE, nullptr);
}

int sizeSocketBuffer(GSocket* socket, SocketBuffer which, int bytes) {
    const int fd = g_socket_get_fd(socket);
    const int option = which == SocketBuffer::Send ? SO_SNDBUF : SO_RCVBUF;
    const int force = which == SocketBuffer::Send ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
    int got = 0;
    socklen_t size = sizeof got;
    setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    getsockopt(fd, SOL_SOCKET, option, &got, &size);
    if (got < bytes && setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) == 0) {
        // getsockopt reads and rewrites size, so it is set again before the second call. If
        // forcing is refused, got keeps the figure from the first request.
        size = sizeof got;
        getsockopt(fd, SOL_SOCKET, option, &got, &size);
    }
    return got;
}

std::string describeMessage(GstMessage* message) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    // For other message types both pointers stay null, and the text falls back to the name of the
    // type.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &err, &debug);
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &err, &debug);
    GErrorPtr errOwner(err);
    GCharPtr debugOwner(debug);
    std::string out = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
    out += ": ";
    out += err ? err->message : gst_message_type_get_name(GST_MESSAGE_TYPE(message));
    if (debug) out += std::string(" (") + debug + ")";
    return out;
}

bool playPipeline(GstElement* pipeline, std::string* error) {
    // An asynchronous start counts as success here; an error that comes later shows up on the bus.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return true;
    GstRef<GstBus> bus(gst_element_get_bus(pipeline));
    // This does not wait, and must come before the change to NULL, which by default flushes a
    // pipeline's bus and would lose the reason.
    MessageRef msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    *error = msg ? describeMessage(msg.get()) : "the pipeline did not start";
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return false;
}

// The new bin takes over the element, and the ghost pads are its way in and out: for session 0
// they are src_0 and sink_0. The bin is returned with its floating reference for the caller or
// rtpbin to take.
GstElement* rtpAuxBin(GstElement* element, guint session) {
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(bin), element);
    for (const char* side : {"src", "sink"}) {
        GstRef<GstPad> pad(gst_element_get_static_pad(element, side));
        gchar* name = g_strdup_printf("%s_%u", side, session);
        gst_element_add_pad(bin, gst_ghost_pad_new(name, pad.get()));
        g_free(name);
    }
    return bin;
}

void setIfPresent(GstElement* element, const char* property, gboolean value) {
    // Setting a property the class lacks would log a GLib warning, so the class is asked first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property))
        g_object_set(element, property, value, nullptr);
}

void addPadProbe(GstElement* element, const char* pad, GstPadProbeType type, GstPadProbeCallback callback,
                 gpointer data) {
    GstRef<GstPad> p(gst_element_get_static_pad(element, pad));
    // No destroy callback is registered, so whatever data points to must outlive the probe.
    gst_pad_add_probe(p.get(), type, callback, data, nullptr);
}

GstCaps* eventCaps(GstEvent* event) {
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return nullptr;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    // The caps belong to the event; a caller that keeps them longer must take its own reference.
    return caps;
}

bool readRtpHeader(GstBuffer* buffer, RtpHeader& header) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // When mapping fails, header is left as the caller passed it.
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
    header.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    header.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    header.seq = gst_rtp_buffer_get_seq(&rtp);
    header.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
    header.marker = gst_rtp_buffer_get_marker(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    return true;
}

bool isRtcpSenderReport(GstBuffer* buffer) {
    uint8_t head[2] = {0, 0};
    // The extract call returns the bytes it copied, so a buffer shorter than 2 fails. A first pair
    // of 0x81 0xC8 passes: version 2, packet type 200.
    return gst_buffer_extract(buffer, 0, head, 2) == 2 && (head[0] >> 6) == 2 && head[1] == 200;
}

bool switchToStream(GstPad* stream, GstPad* sink) {
    GstRef<GstPad> old(gst_pad_get_peer(sink));
    if (old) {
        gst_pad_unlink(old.get(), sink);
        // Data pushed from an unlinked pad would return a not-linked error to the stream's thread;
        // dropping it at the probe makes the push count as done.
        gst_pad_add_probe(
            old.get(), GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM,
            [](GstPad*, GstPadProbeInfo*, gpointer) -> GstPadProbeReturn { return GST_PAD_PROBE_DROP; }, nullptr,
            nullptr);
        // The flush clears an end of stream and the old segment from the sink side, and TRUE also
        // resets its running time. It is sent before the new pad is linked, so none of the new
        // stream's data is flushed.
        gst_pad_send_event(sink, gst_event_new_flush_start());
        gst_pad_send_event(sink, gst_event_new_flush_stop(TRUE));
    }
    return gst_pad_link(stream, sink) == GST_PAD_LINK_OK;
}

GstElement* rtxReceiver(const char* name, guint session, guint payload, guint rtxPayload, GstElement** element) {
    GstElement* rtx = gst_element_factory_make("rtprtxreceive", name);
    if (!rtx) return nullptr;
    const std::string key = std::to_string(payload);
    // The map's field name is the original payload type as text and its value the retransmission
    // one: for 96 resent as 97 it holds "96" = 97. The property keeps its own copy, so the
    // structure is freed below.
    GstStructure* types = gst_structure_new("application/x-rtp-pt-map", key.c_str(), G_TYPE_UINT, rtxPayload, nullptr);
    g_object_set(rtx, "payload-type-map", types, nullptr);
    gst_structure_free(types);
    *element = rtx;
    return rtpAuxBin(rtx, session);
}

int h264NalLengthSize(GstCaps* caps) {
    const GstStructure* st = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* format = st ? gst_structure_get_string(st, "stream-format") : nullptr;
    if (!format || std::strcmp(format, "byte-stream") == 0) return 0;
    // Four bytes is the answer when the codec data is absent, unreadable or too short.
    int size = 4;
    const GValue* data = gst_structure_get_value(st, "codec_data");
    GstBuffer* config = data && GST_VALUE_HOLDS_BUFFER(data) ? gst_value_get_buffer(data) : nullptr;
    GstMapInfo map;
    if (config && gst_buffer_map(config, &map, GST_MAP_READ)) {
        // The low two bits of the fifth byte hold the length size minus one: 0xFF gives 3 + 1 = 4.
        if (map.size > 4) size = (map.data[4] & 0x03) + 1;
        gst_buffer_unmap(config, &map);
    }
    return size;
}

JitterBufferCounts jitterBufferCounts(GstElement* jitterBuffer) {
    JitterBufferCounts counts;
    GstStructure* st = nullptr;
    if (jitterBuffer) g_object_get(jitterBuffer, "stats", &st, nullptr);
    if (!st) return counts;
    // A missing field leaves its counter at zero.
    gst_structure_get_uint64(st, "num-pushed", &counts.pushed);
    gst_structure_get_uint64(st, "num-lost", &counts.lost);
    gst_structure_get_uint64(st, "num-late", &counts.late);
    gst_structure_get_uint64(st, "num-duplicates", &counts.duplicates);
    gst_structure_free(st);
    return counts;
}

bool writePng(GstSample* picture, const std::string& path, std::string* error) {
    CapsRef png(gst_caps_new_empty_simple("image/png"));
    GError* err = nullptr;
    // The conversion may block the calling thread for up to 10 seconds.
    SampleRef converted(gst_video_convert_sample(picture, png.get(), 10 * GST_SECOND, &err));
    GErrorPtr failure(err);
    if (!converted) {
        *error = std::string("cannot encode the picture: ") + (failure ? failure->message : "unknown");
        return false;
    }
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(converted.get());
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        *error = "empty picture";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(map.data, 1, map.size, f) == map.size;
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here even
    // after a complete fwrite.
    if (f && std::fclose(f) != 0) ok = false;
    gst_buffer_unmap(buffer, &map);
    if (!ok) *error = "cannot write " + path;
    return ok;
}

void RestartPacer::failed(gint64 nowUs) {
    // The first failure sets the time and later ones do not move it. With a gap of 1000000 and a
    // last restart at 5000000, a failure at 5300000 waits until 6000000, while one at 7000000 is
    // due at once.
    if (!m_restartAtUs) m_restartAtUs = std::max(nowUs, m_lastRestartUs + m_gapUs);
}

bool RestartPacer::due(gint64 nowUs) {
    if (!m_restartAtUs || nowUs < m_restartAtUs) return false;
    // Clearing the pending time makes this answer true once per restart, and the time noted next
    // starts a new gap.
    m_restartAtUs = 0;
    m_lastRestartUs = nowUs;
    return true;
}

bool keepPlaying(GstElement* pipeline, RestartPacer& pacer, gint64 nowUs,
                 const std::function<void(const std::string&)>& log) {
    // The restart comes before the bus is read, so errors found below belong to a later call. One
    // found right after a restart waits a full gap.
    const bool restart = pacer.due(nowUs);
    if (restart) {
        log(std::string(GST_ELEMENT_NAME(pipeline)) + " restarts");
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    GstRef<GstBus> bus(gst_element_get_bus(pipeline));
    // Takes messages until the bus has none left; several errors in one pass still lead to a
    // single restart.
    for (;;) {
        MessageRef msg(gst_bus_pop_filtered(bus.get(), GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING)));
        if (!msg) break;
        GError* err = nullptr;
        gchar* debug = nullptr;
        const bool isError = GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR;
        if (isError) gst_message_parse_error(msg.get(), &err, &debug);
        else gst_message_parse_warning(msg.get(), &err, &debug);
        GErrorPtr error(err);
        GCharPtr details(debug);
        log(std::string(GST_ELEMENT_NAME(pipeline)) + (isError ? " error from " : " warning from ") +
            GST_OBJECT_NAME(GST_MESSAGE_SRC(msg.get())) + ": " + (error ? error->message : "?"));
        if (isError) pacer.failed(nowUs);
    }
    return restart;
}

GObjectRef<GObject> rtpSession(GstElement* rtpbin, guint id, const RtcpTiming& timing, std::string* error) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    // The signal hands over a reference, which this handle releases unless it is returned to the
    // caller.
    GObjectRef<GObject> owned(session);
    if (!owned) {
        *error = "rtpbin has no session " + std::to_string(id);
        return owned;
    }
    g_object_set(session, "rtcp-min-interval", timing.minIntervalNs, nullptr);
    if (timing.bandwidth > 0) g_object_set(session, "bandwidth", timing.bandwidth, nullptr);
    if (timing.receiverBandwidth >= 0) g_object_set(session, "rtcp-rr-bandwidth", timing.receiverBandwidth, nullptr);
    return owned;
}

}  // namespace gstkit
