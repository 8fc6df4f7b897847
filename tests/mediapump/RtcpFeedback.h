// RTCP feedback as a box (or a third party) sends it, built byte by byte, and
// the UDP sockets to send it from: for the tests and the benchmark that play
// the box and an intruder against the pump on loopback (127.0.0.1, 127.0.0.2).
#pragma once

#include "GstPtr.h"

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pumptest {

inline constexpr uint32_t kBoxSsrc = 0xB0C5B0C5;

inline gstkit::GObjectRef<GSocket> bindUdp(const char* ip, uint16_t port) {
    gstkit::GObjectRef<GSocket> s(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
    gstkit::GObjectRef<GInetAddress> address(g_inet_address_new_from_string(ip));
    gstkit::GObjectRef<GSocketAddress> where(g_inet_socket_address_new(address.get(), port));
    if (!s || !g_socket_bind(s.get(), where.get(), FALSE, nullptr)) return nullptr;
    g_socket_set_blocking(s.get(), FALSE);
    return s;
}

inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(uint8_t(v >> shift));
}

// An RTCP header: version 2, `count` (RC or FMT), type, length in words - 1.
inline void header(std::vector<uint8_t>& b, uint8_t count, uint8_t type, uint16_t words) {
    b.push_back(uint8_t(0x80 | count));
    b.push_back(type);
    b.push_back(uint8_t((words - 1) >> 8));
    b.push_back(uint8_t(words - 1));
}

// A receiver report of one block about `about` (compound packets start with
// one): the fraction lost, the packets lost so far and the highest sequence
// number received.
inline std::vector<uint8_t> receiverReport(uint32_t about, uint8_t fractionLost, uint32_t highest = 1000,
                                    uint32_t lost = 10) {
    std::vector<uint8_t> b;
    header(b, 1, 201, 8);
    put32(b, kBoxSsrc);
    put32(b, about);
    put32(b, uint32_t(fractionLost) << 24 | (lost & 0xFFFFFF));
    put32(b, highest);
    put32(b, 90);                                 // jitter
    put32(b, 0);                                  // last SR
    put32(b, 0);                                  // delay since last SR
    return b;
}

// A NACK of `entries` FCI entries, each naming `seq` and the 16 after it.
inline std::vector<uint8_t> nack(uint32_t media, uint16_t seq, int entries) {
    std::vector<uint8_t> b = receiverReport(media, 0);
    header(b, 1, 205, uint16_t(3 + entries));
    put32(b, kBoxSsrc);
    put32(b, media);
    for (int i = 0; i < entries; ++i) put32(b, uint32_t(seq) << 16 | 0xFFFF);
    return b;
}

inline std::vector<uint8_t> pli(uint32_t media) {
    std::vector<uint8_t> b = receiverReport(media, 0);
    header(b, 1, 206, 3);
    put32(b, kBoxSsrc);
    put32(b, media);
    return b;
}

inline bool sendTo(GSocket* from, GSocketAddress* to, const std::vector<uint8_t>& bytes) {
    return g_socket_send_to(from, to, reinterpret_cast<const gchar*>(bytes.data()), bytes.size(), nullptr,
                            nullptr) == static_cast<gssize>(bytes.size());
}

// Reads what waits on the (non-blocking) socket: the datagrams (and bytes).
inline size_t pending(GSocket* s, uint64_t* bytes = nullptr) {
    size_t n = 0;
    uint8_t buf[2048];
    for (int i = 0; i < 10000; ++i) {
        const gssize got = g_socket_receive(s, reinterpret_cast<gchar*>(buf), sizeof buf, nullptr, nullptr);
        if (got <= 0) break;
        ++n;
        if (bytes) *bytes += static_cast<uint64_t>(got);
    }
    return n;
}

}  // namespace pumptest
