// Box discovery: the sweep, the single probe and the receive thread.
#include "Conductor.h"

#include "DiscoveryWire.h"
#include "Ipv4.h"
#include "Nimlog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

void Conductor::openDiscovery() {
    threadcheck::MutexLock lock(m_socketMutex);
    if (m_udpSocket.open() != 0) return;
    uint16_t port = discovery::kFirstLocalPort;
    int err = m_udpSocket.bindAny(port);
    // Each step of 256 is a new port until the walk comes back to where it began.
    for (int tries = 1; err == EADDRINUSE && tries < 256; ++tries) {
        port = static_cast<uint16_t>(port + 256);
        err = m_udpSocket.bindAny(port);
    }
    if (err != 0) {
        m_udpSocket.close();
        return;
    }
    try {
        m_recvThread = std::thread([this] {
            m_discoveryThread.bind();
            recvProc();
            m_discoveryThread.unbind();
        });
    } catch (const std::system_error&) {
        m_udpSocket.close();
    }
}

void Conductor::reopenDiscovery() {
    TC_ASSERT_ON(m_programThread);
    if (m_discoveryStopped) return;
    {
        threadcheck::MutexLock lock(m_socketMutex);
        if (m_udpSocket.isOpen()) return;
    }
    // A receive thread that closed the socket has ended, or is about to.
    if (m_recvThread.joinable()) m_recvThread.join();
    openDiscovery();
    const uint16_t port = discoveryPort();
    if (port != 0) {
        NIM_TRACE(NIM_EVENT, "discovery socket opened again: port %u", unsigned(port));
    } else {
        NIM_TRACE(NIM_FAILURE, "discovery socket cannot be opened");
    }
}

uint16_t Conductor::discoveryPort() {
    threadcheck::MutexLock lock(m_socketMutex);
    return m_udpSocket.localPort();
}

int Conductor::sendProbe(uint32_t ip, uint32_t seq) {
    discovery::Probe probe = discovery::buildProbe(seq);
    threadcheck::MutexLock lock(m_socketMutex);
    return m_udpSocket.sendTo(ip, discovery::kBoxPort, probe.data(), probe.size());
}

int Conductor::startServerDetecting() {
    TC_ASSERT_ON(m_programThread);
    reopenDiscovery();
    return sweep(++m_detectSeq);
}

int Conductor::sweep(uint32_t seq) {
    // Linux refuses a send to a subnet broadcast address (EACCES) unless
    // SO_BROADCAST is already on, so it goes on before the first send of the sweep.
    {
        threadcheck::MutexLock lock(m_socketMutex);
        m_udpSocket.setBroadcast(true);
    }
    int err = 0;
    for (uint32_t address : platform::localIpv4Addresses()) {
        const uint32_t subnet = (address & 0xFFFFFF00u) | 0xFFu;
        // The sweep's lines are startServerDetecting's, whoever sends it.
        NIM_TRACE_AS("Conductor::startServerDetecting", NIM_EVENT, "%x", __builtin_bswap32(subnet));
        err = sendProbe(subnet, seq);
        if (err != 0) break;
    }
    if (err == 0) err = sendProbe(0xFFFFFFFFu, seq);
    // A failed sweep (no network yet: ENETUNREACH) is skipped; the socket stays,
    // so that the next sweep runs once the network is up.
    if (err != 0) NIM_TRACE_AS("Conductor::startServerDetecting", NIM_FAILURE, "sendto ret:%d", err);
    return err;
}

int Conductor::detectServer(const ServerRecord* record) {
    TC_ASSERT_ON(m_programThread);
    if (!record) return CONDUCTOR_NULL_RECORD;
    char text[sizeof record->ipv4 + 1] = {};
    std::memcpy(text, record->ipv4, sizeof record->ipv4);
    uint32_t ip = 0;
    if (!ipv4ToNumber(text, ip)) return CONDUCTOR_BAD_ADDRESS;
    reopenDiscovery();
    return sendProbe(ip, m_detectSeq.load());
}

int Conductor::stopServerDetecting() {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "stopServerDetecting now");
    m_discoveryStopped = true;
    {
        threadcheck::MutexLock lock(m_socketMutex);
        m_udpSocket.shutdownBoth();
    }
    int result = -1;
    if (m_recvThread.joinable()) {
        m_recvThread.join();
        result = 0;
    }
    threadcheck::MutexLock lock(m_socketMutex);
    m_udpSocket.close();
    return result;
}

platform::Received Conductor::receiveReply(uint8_t* buffer, size_t size) {
    TC_ASSERT_ON(m_discoveryThread);
    return m_udpSocket.receive(buffer, size);
}

int Conductor::recvProc() {
    TC_ASSERT_ON(m_discoveryThread);
    NIM_TRACE(NIM_EVENT, "Conductor::recvProc running");
    // Linux reports no ICMP port-unreachable on an unconnected UDP socket, so
    // there is no reset reporting to switch off.
    NIM_TRACE(NIM_EVENT, "WSAIoctl(SIO_UDP_CONNRESET) success status %d", 0);
    uint8_t buffer[discovery::kReplySize];
    for (;;) {
        platform::Received r = receiveReply(buffer, sizeof buffer);
        if (r.truncated) {
            NIM_TRACE(NIM_FAILURE, "recvfrom SOCKET_ERROR return WSAEMSGSIZE");
            continue;
        }
        if (r.error == ECONNRESET || r.error == ECONNREFUSED) {
            NIM_TRACE(NIM_FAILURE, "recvfrom SOCKET_ERROR return WSAECONNRESET");
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            continue;
        }
        if (r.error != 0 || r.shutDown) {
            // A shut-down socket keeps returning at once: this is the end.
            const int code = r.shutDown ? ESHUTDOWN : r.error;
            // stopServerDetecting's shutdown is the normal end, not a failure.
            NIM_TRACE(r.shutDown ? NIM_EVENT : NIM_FAILURE, "recvfrom SOCKET_ERROR return %d close SOCKET now", code);
            threadcheck::MutexLock lock(m_socketMutex);
            m_udpSocket.close();
            return code;
        }
        ServerRecord record;
        if (!discovery::parseReply(buffer, r.bytes, m_detectSeq.load(), r.fromIp, record)) continue;
        if (m_notify) m_notify->serverFound(&record);
    }
}
