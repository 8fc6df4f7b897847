// Helpers shared by the video and sound branches: making named elements, linking
// them, starting a pipeline, sizing a UDP socket's buffers, wrapping an RTP
// session's auxiliary element, setting up rtpbin's session object, and turning
// bus errors into text. Program's thread.
#pragma once

#include <gio/gio.h>
#include "GstPtr.h"

#include <gst/gst.h>

#include <cstdint>

#include <functional>
#include <initializer_list>
#include <string>

namespace gstkit {

// Makes a `factory` element named `name` and adds it to `bin`; null (and "missing
// element <factory>" in `error`) when GStreamer has no such element.
GstElement* addElement(GstBin* bin, const char* factory, const char* name, std::string* error);
// Links the elements in order, passing over null ones (an element a variant of
// the chain leaves out); on failure names the pair and, when
// GST_DEBUG_DUMP_DOT_DIR is set, writes the pipeline graph there.
bool linkChain(GstBin* bin, std::initializer_list<GstElement*> chain, std::string* error);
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
// How often an RTP session sends its reports at least, and the bandwidth it
// counts with (RFC 3550 scales the interval by it), in rtpbin's units (bytes
// per second); 0 and -1 keep rtpbin's own.
struct RtcpTiming {
    guint64 minIntervalNs = GST_SECOND;
    double bandwidth = 0;        // of the session
    int receiverBandwidth = -1;  // of the receivers' reports
};
// rtpbin's internal session object (an RTPSession) of session `id`, once its
// pads are linked, with `timing` set; the caller connects its signals on it.
// Null, with `error` set, when rtpbin has no such session.
GObjectRef<GObject> rtpSession(GstElement* rtpbin, guint id, const RtcpTiming& timing, std::string* error);
// Sets a boolean property where the element has it (versions and makers differ).
void setIfPresent(GstElement* element, const char* property, gboolean value);
// Adds a probe on the element's static pad `pad`.
void addPadProbe(GstElement* element, const char* pad, GstPadProbeType type, GstPadProbeCallback callback,
                 gpointer data);
// The caps of a CAPS event (not a new reference), else null.
GstCaps* eventCaps(GstEvent* event);
// The fields of an RTP packet's fixed header the receivers look at.
struct RtpHeader {
    uint32_t ssrc = 0, timestamp = 0;
    uint16_t seq = 0;
    guint payloadType = 0;
    bool marker = false;
};
// False when the buffer holds no RTP packet.
bool readRtpHeader(GstBuffer* buffer, RtpHeader& header);
// True when the buffer's first RTCP packet is a sender report.
bool isRtcpSenderReport(GstBuffer* buffer);
// Links `stream` (a new stream pad of rtpbin) to `sink` in place of the pad
// linked there before: that one is unlinked and drops whatever still comes
// out of it, and `sink` is flushed so that it starts afresh.
bool switchToStream(GstPad* stream, GstPad* sink);
// An rtprtxreceive named `name` (RFC 4588: payload type `rtxPayload` carries `payload` again,
// on an SSRC of its own) for rtpbin's request-aux-receiver signal of `session`,
// wrapped as rtpbin wants it; *element is the receiver itself. Null when
// GStreamer has no rtprtxreceive.
GstElement* rtxReceiver(const char* name, guint session, guint payload, guint rtxPayload, GstElement** element);
// How an H.264 stream's caps frame its NAL units: 0 for a byte stream, else
// the size of the length in front of each (stream-format avc; its codec data says).
int h264NalLengthSize(GstCaps* caps);
// What an rtpjitterbuffer counted ("stats"); zeros for a null one.
struct JitterBufferCounts {
    guint64 pushed = 0, lost = 0, late = 0, duplicates = 0;
};
JitterBufferCounts jitterBufferCounts(GstElement* jitterBuffer);
// Writes the picture as a PNG file.
bool writePng(GstSample* picture, const std::string& path, std::string* error);

// When a pipeline that an error stopped starts again: at once, but at most
// once per gap, so that a stream that keeps breaking it cannot keep the
// program busy. Pure; times in monotonic microseconds.
class RestartPacer {
public:
    explicit RestartPacer(gint64 gapUs = G_USEC_PER_SEC) : m_gapUs(gapUs) {}
    void failed(gint64 nowUs);
    // True once when the restart is due.
    bool due(gint64 nowUs);

private:
    gint64 m_gapUs;
    gint64 m_restartAtUs = 0;  // 0: none pending
    gint64 m_lastRestartUs = 0;
};
// Restarts the pipeline (NULL, then PLAYING) when `pacer` says so, then takes
// the errors and warnings off its bus, each to `log` as "<pipeline> error from
// <element>: <message>". True when it restarted.
bool keepPlaying(GstElement* pipeline, RestartPacer& pacer, gint64 nowUs,
                 const std::function<void(const std::string&)>& log);

// Sets the pipeline to PLAYING; on failure takes the first error off its bus.
bool playPipeline(GstElement* pipeline, std::string* error);
// "<element>: <message> (<debug>)" for an error or warning message.
std::string describeMessage(GstMessage* message);

}  // namespace gstkit
