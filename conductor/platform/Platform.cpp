/*
 * Wraps the socket calls for one IPv4 UDP descriptor and reads the machine's addresses and name.
 * IP addresses and ports cross this boundary in host order and are converted next to the system
 * calls. Failed socket operations hand back errno, while the queries give an empty or zero result.
 * open has to come before binding, sending or receiving, since the descriptor is -1 until then.
 */
#include "platform/Platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

UdpSocket::~UdpSocket() { close(); }

int UdpSocket::open() {
    // Opening again drops the earlier descriptor, so it does not leak; its binding and options go
    // with it.
    close();
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return m_fd < 0 ? errno : 0;
}

int UdpSocket::bindAny(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    return ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
}

int UdpSocket::setBroadcast(bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : errno;
}

int UdpSocket::sendTo(uint32_t ip, uint16_t port, const void* data, size_t len) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    ssize_t n;
    do {
        n = ::sendto(m_fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

Received UdpSocket::receive(void* buffer, size_t len) {
    Received r;
    sockaddr_in from{};
    iovec iov{buffer, len};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        // recvmsg writes the sender's length back into this field, so each attempt restores it;
        // the shutdown test below reads the written value.
        msg.msg_namelen = sizeof from;
        n = ::recvmsg(m_fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r.error = errno;
        return r;
    }
    // A shut-down socket wakes its reader with 0 bytes and no sender; a real
    // empty datagram always names its sender.
    if (n == 0 && msg.msg_namelen == 0) {
        r.shutDown = true;
        return r;
    }
    r.bytes = static_cast<size_t>(n);
    // A 500-byte datagram read into a 380-byte buffer gives bytes 380 and truncated true; the
    // remaining 120 bytes are lost.
    r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    r.fromIp = ntohl(from.sin_addr.s_addr);
    r.fromPort = ntohs(from.sin_port);
    return r;
}

void UdpSocket::shutdownBoth() {
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);  // ENOTCONN on UDP, but the reader wakes
}

void UdpSocket::close() {
    if (m_fd >= 0) ::close(m_fd);
    // With -1 stored, a second close or the destructor does nothing, and cannot close a reused
    // descriptor number.
    m_fd = -1;
}

uint16_t UdpSocket::localPort() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
    return ntohs(a.sin_port);
}

std::vector<uint32_t> localIpv4Addresses() {
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address, so that test precedes reading
        // the family.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    }
    ::freeifaddrs(list);
    return out;
}

std::string computerName() {
    char name[256] = {};
    // A cut name may arrive unterminated; the zeroed array and the byte held back keep a NUL at
    // the end.
    if (::gethostname(name, sizeof name - 1) != 0) return std::string();
    return std::string(name, ::strnlen(name, sizeof name - 1));
}

}  // namespace platform
