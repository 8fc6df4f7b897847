// TCP socket options of the signalling connection, in the form Linux offers them.
// Any thread; the socket belongs to the caller.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

// Dead peers are found by TCP keep-alive: first probe after idleMs of silence,
// then every intervalMs, given up after `count` unanswered probes. 0 or -1 (errno).
inline int setKeepAliveValues(int fd, unsigned idleMs, unsigned intervalMs, int count) {
    int idle = static_cast<int>(idleMs / 1000), interval = static_cast<int>(intervalMs / 1000);
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) return -1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) return -1;
    return 0;
}

// The error numbers a non-blocking socket gives when it cannot take or give more now.
inline bool isWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace platform
