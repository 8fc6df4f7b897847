// The few operating-system services the facade needs, with the meaning the
// facade's logic was written against: a UDP socket whose receive reports a cut
// datagram, the local IPv4 addresses and the computer's name; the millisecond
// tick is in platform/Clock.h.
//
// Thread rules: UdpSocket is not locked; its owner serialises open/close against
// use. shutdownBoth() may be called while another thread is blocked in receive()
// on the same socket: that receive then returns with `shutDown` set.
#pragma once

#include "platform/Clock.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What one receive() produced. `error` is an errno value, 0 when a datagram (or
// the wake-up of a shut-down socket) arrived.
struct Received {
    size_t bytes = 0;
    int error = 0;
    bool truncated = false;  // the datagram was larger than the buffer
    bool shutDown = false;   // woken by shutdownBoth(): nothing was received
    uint32_t fromIp = 0;     // sender, host order
    uint16_t fromPort = 0;
};

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // IPv4 UDP socket; 0 or errno.
    int open();
    // Binds to any local address at `port`; 0 or errno (EADDRINUSE when taken).
    int bindAny(uint16_t port);
    int setBroadcast(bool on);
    // 0 or errno. A closed socket gives EBADF.
    int sendTo(uint32_t ip, uint16_t port, const void* data, size_t len);
    Received receive(void* buffer, size_t len);
    // Ends a receive() blocked in another thread.
    void shutdownBoth();
    void close();
    bool isOpen() const { return m_fd >= 0; }
    uint16_t localPort() const;

private:
    int m_fd = -1;
};

// IPv4 addresses (host order) of the interfaces that are up and not loopback,
// in interface order; empty when they cannot be read.
std::vector<uint32_t> localIpv4Addresses();

// The computer's name as the system reports it, at most 255 characters; empty
// when it cannot be read.
std::string computerName();

}  // namespace platform
