/*
 * Binds IPv4 UDP sockets, singly or as an RTP and RTCP pair on neighbouring ports, and reads facts
 * back: the bound port, a datagram's sender and the kernel's drop count. bindRtpPair builds on
 * bindUdp and localPort, and readDatagram joins sourceAddress with readRtpHeader. Sockets are held
 * in owning handles, so a failed attempt closes its own.
 */
#include "UdpSocket.h"

#include <gst/net/gstnetaddressmeta.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace gstkit {

GObjectRef<GSocket> bindUdp(const std::string& address, int port, std::string* error) {
    GError* err = nullptr;
    GObjectRef<GSocket> s(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err));
    if (s) {
        GObjectRef<GInetAddress> inet(g_inet_address_new_from_string(address.c_str()));
        if (!inet) {
            *error = "not an IPv4 address: " + address;
            return nullptr;
        }
        GObjectRef<GSocketAddress> where(g_inet_socket_address_new(inet.get(), guint16(port)));
        // FALSE refuses address reuse, so a port held by another socket makes the bind fail; reset
        // then closes this socket, and the null result tells the caller.
        if (!g_socket_bind(s.get(), where.get(), FALSE, &err)) s.reset();
    }
    GErrorPtr failure(err);
    if (!s) *error = failure ? failure->message : "unknown";
    return s;
}

bool bindRtpPair(const std::string& address, int port, GObjectRef<GSocket>& rtp, GObjectRef<GSocket>& rtcp,
                 std::string* error) {
    constexpr int kAttempts = 32;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string why;
        GObjectRef<GSocket> first = bindUdp(address, port, &why);
        if (!first) {
            *error = "cannot bind the video port " + std::to_string(port) + ": " + why;
            return false;
        }
        const uint16_t bound = localPort(first.get());
        // Port 65535 has no port above it, so it cannot start a pair.
        GObjectRef<GSocket> second = bound < 65535 ? bindUdp(address, bound + 1, &why) : nullptr;
        if (second) {
            rtp = std::move(first);
            rtcp = std::move(second);
            return true;
        }
        // With port 0 the kernel picks the first port and its neighbour may be taken, so another
        // pair is tried; a fixed port would just meet the same neighbour again.
        if (port != 0) {
            *error = "cannot bind the video RTCP port " + std::to_string(bound + 1) + " (the video port + 1): " + why;
            return false;
        }
    }
    *error = "no free pair of video ports (RTP and RTCP) found";
    return false;
}

uint16_t localPort(GSocket* socket) {
    GObjectRef<GSocketAddress> a(g_socket_get_local_address(socket, nullptr));
    return a ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(a.get())) : 0;
}

bool sourceAddress(GstBuffer* buffer, std::string& host, uint16_t& port) {
    GstNetAddressMeta* meta = gst_buffer_get_net_address_meta(buffer);
    if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr)) return false;
    GInetSocketAddress* from = G_INET_SOCKET_ADDRESS(meta->addr);
    GCharPtr text(g_inet_address_to_string(g_inet_socket_address_get_address(from)));
    host = text.get();
    port = g_inet_socket_address_get_port(from);
    return true;
}

Datagram readDatagram(GstBuffer* buffer) {
    Datagram d;
    // Without a sender address the host and port keep their defaults; the RTP header is still
    // read.
    sourceAddress(buffer, d.host, d.port);
    d.isRtp = readRtpHeader(buffer, d.rtp);
    return d;
}

long long socketDrops(GSocket* socket) {
    struct stat st {};
    if (!socket || fstat(g_socket_get_fd(socket), &st) != 0) return -1;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Splitting on blanks gives 13 fields: index 9 is the socket's inode, which fstat also
        // reports, and index 12 its drops. A line with fewer fields is passed over.
        std::string f[13];
        for (std::string& field : f) fields >> field;
        if (fields && f[9] == std::to_string(st.st_ino)) return std::atoll(f[12].c_str());
    }
    return -1;
}

}  // namespace gstkit
