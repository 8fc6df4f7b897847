/*
 * Builds GStreamer pipelines from small steps that report failure as a null or false result plus a
 * text in `error`. Elements are made inside a bin first and linked second, because GStreamer links
 * only elements that share a parent; starting the pipeline comes last. When the start fails, the
 * reason is taken from the pipeline's bus and put into words by the same function that serves
 * other bus messages. The UDP helpers work on a sink element and a socket and keep no state.
 */
#include "Pipeline.h"

#include "GstPtr.h"

#include <sys/socket.h>

namespace gstkit {

GstElement* addElement(GstBin* bin, const char* factory, const char* name, std::string& error) {
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e) {
        error = std::string("missing element ") + factory;
        return nullptr;
    }
    // The bin takes over the new element's floating reference, so the returned pointer is borrowed
    // and must not be unreferenced by the caller.
    gst_bin_add(bin, e);
    return e;
}

bool linkChain(GstBin* bin, std::initializer_list<GstElement*> chain, std::string& error) {
    GstElement* prev = nullptr;
    for (GstElement* e : chain) {
        // `prev` stays as it is here, so the chain a, null, b links a directly to b.
        if (!e) continue;
        if (prev && !gst_element_link(prev, e)) {
            GCharPtr a(gst_element_get_name(prev)), b(gst_element_get_name(e));
            error = std::string("cannot link ") + a.get() + " to " + b.get();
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
    // The kernel caps the plain option without an error, so only reading the size back shows a
    // shortfall. If a request for 1000000 reads back as 425984, the forced option is tried; should
    // that be refused too, 425984 is returned.
    if (got < bytes && setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) == 0) {
        size = sizeof got;
        getsockopt(fd, SOL_SOCKET, option, &got, &size);
    }
    return got;
}

std::string describeMessage(GstMessage* message) {
    GError* err = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &err, &debug);
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &err, &debug);
    // Both pointers stay null for other message types, and the text then falls back to the type's
    // name.
    GErrorPtr errOwner(err);
    GCharPtr debugOwner(debug);
    std::string out = GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : "?";
    out += ": ";
    out += err ? err->message : gst_message_type_get_name(GST_MESSAGE_TYPE(message));
    if (debug) out += std::string(" (") + debug + ")";
    return out;
}

bool playPipeline(GstElement* pipeline, std::string& error) {
    // An asynchronous state change counts as started; an error that follows later appears only on
    // the bus.
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) return true;
    GstRef<GstBus> bus(gst_element_get_bus(pipeline));
    MessageRef msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    error = msg ? describeMessage(msg.get()) : "the pipeline did not start";
    // This comes after the bus was read, since a pipeline by default flushes its bus on the way to
    // NULL.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return false;
}

GstElement* rtpAuxBin(GstElement* element, guint session) {
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add(GST_BIN(bin), element);
    for (const char* side : {"src", "sink"}) {
        GstRef<GstPad> pad(gst_element_get_static_pad(element, side));
        gchar* name = g_strdup_printf("%s_%u", side, session);
        // The ghost pad copies the name, hence the free below. Session 0 gives src_0 and sink_0.
        gst_element_add_pad(bin, gst_ghost_pad_new(name, pad.get()));
        g_free(name);
    }
    return bin;
}

}  // namespace gstkit
