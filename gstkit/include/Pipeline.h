// Helpers shared by the video and sound branches: making named elements, linking
// them, starting a pipeline, sizing a UDP socket's buffers, wrapping an RTP
// session's auxiliary element, and turning bus errors into text. Program's thread.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdint>

#include <initializer_list>
#include <string>

namespace gstkit {

// Makes a `factory` element named `name` and adds it to `bin`; null (and "missing
// element <factory>" in `error`) when GStreamer has no such element.
GstElement* addElement(GstBin* bin, const char* factory, const char* name, std::string& error);
// Links the elements in order, passing over null ones (an element a variant of
// the chain leaves out); on failure names the pair and, when
// GST_DEBUG_DUMP_DOT_DIR is set, writes the pipeline graph there.
bool linkChain(GstBin* bin, std::initializer_list<GstElement*> chain, std::string& error);
// Points a udpsink at host:port, sending each packet as it comes (no clock sync,
// no preroll wait, no QoS events); through `socket` when given (kept open).
void setUdpSender(GstElement* sender, const std::string& host, uint16_t port, GSocket* socket);
// Asks for a send or receive buffer of `bytes` on the socket. The kernel caps it
// at net.core.wmem_max / rmem_max unless the process may exceed that (then it
// is forced). Returns the size the kernel reports, which on Linux is twice what
// was granted (half is its own bookkeeping).
enum class SocketBuffer { Send, Receive };
int sizeSocketBuffer(GSocket* socket, SocketBuffer which, int bytes);
// Wraps `element` (its "sink" and "src" pads) in a new bin whose ghost pads are
// named sink_<session> and src_<session>: the shape rtpbin wants from the
// auxiliary sender and receiver its request-aux-* signals return.
GstElement* rtpAuxBin(GstElement* element, guint session);
// Sets the pipeline to PLAYING; on failure takes the first error off its bus.
bool playPipeline(GstElement* pipeline, std::string& error);
// "<element>: <message> (<debug>)" for an error or warning message.
std::string describeMessage(GstMessage* message);

}  // namespace gstkit
