// UDP sockets given to GStreamer's udpsrc and udpsink elements, bound outside
// the pipeline so that a restarted pipeline keeps its port. Any thread; a
// socket itself belongs to the thread (or pipeline) it is given to.
#pragma once

#include "GstPtr.h"
#include "Pipeline.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace gstkit {

// An IPv4 UDP socket bound to address:port (port 0: any free one); null with
// `error` set when the address is no IPv4 address or the port is taken.
GObjectRef<GSocket> bindUdp(const std::string& address, int port, std::string* error);
// An RTP socket on `port` and its RTCP socket on port + 1 (RFC 3550's pair);
// with port 0, a free pair is looked for. False with `error` set when the
// port or the next one is taken (or no free pair turned up).
bool bindRtpPair(const std::string& address, int port, GObjectRef<GSocket>& rtp, GObjectRef<GSocket>& rtcp,
                 std::string* error);
// The port the socket is bound to; 0 when it is not.
uint16_t localPort(GSocket* socket);
// Where the datagram in `buffer` came from (udpsrc tags each with its source
// address); false when it carries no IP source.
bool sourceAddress(GstBuffer* buffer, std::string& host, uint16_t& port);
// A datagram off a udpsrc: where it came from and, when it is RTP, its header.
struct Datagram {
    std::string host;  // empty: no IP source
    uint16_t port = 0;
    bool isRtp = false;
    RtpHeader rtp;
};
Datagram readDatagram(GstBuffer* buffer);
// Datagrams the kernel dropped for the socket (a full receive buffer): the
// last column of its line in /proc/net/udp, found by the socket's inode; -1
// when there is no such line.
long long socketDrops(GSocket* socket);

}  // namespace gstkit
