/*
 * Runs a loopback TCP server on its own thread that plays scripted bytes and collects what the
 * peer sends, and offers two further ports where a connect hangs or is refused. The public methods
 * only change state under m_mutex and, where the loop has to act on it, wake it through an
 * eventfd. While the thread runs, loop() alone reads, writes, replaces and closes the connection,
 * and it sleeps in poll with the mutex released. Script steps and send() share one outbox, so
 * bytes leave in the order they were queued.
 */
#include "ScriptedBox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavo_test {

namespace {

// Address and port must be in network byte order. Port 0 asks the kernel for a free one, which
// boundPort then reads back.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw std::runtime_error("getsockname");
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor; on failure it is closed before the throw.
int listenOnLoopback(int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    return fd;
}

}  // namespace

ScriptedBox::ScriptedBox() {
    m_listenFd = listenOnLoopback(8);
    m_port = boundPort(m_listenFd);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Started last, because the loop uses both descriptors from its first pass.
    m_thread = std::thread([this] { loop(); });
}

ScriptedBox::~ScriptedBox() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // Without the wake the loop could sit in poll for up to a second. The join must come before
    // the closes, as the thread still uses these descriptors.
    wake();
    m_thread.join();
    if (m_connFd >= 0) ::close(m_connFd);
    ::close(m_listenFd);
    ::close(m_wakeFd);
}

void ScriptedBox::wake() {
    // The eventfd adds up writes and stays readable until read, so a wake sent before the loop
    // reaches poll is not lost and several merge into one.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void ScriptedBox::setScript(std::vector<ScriptStep> steps) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = std::move(steps);
        // The bytes received so far are kept, so thresholds already passed fire on the next pass:
        // with 500 bytes in, a step at 412 is queued at once.
        m_nextStep = 0;
    }
    wake();
}

void ScriptedBox::setNextScript(std::vector<ScriptStep> steps) {
    // Needs no wake, since the loop looks at it only when it accepts a connection.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextScript = std::move(steps);
}

void ScriptedBox::send(const Bytes& bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outbox.insert(m_outbox.end(), bytes.begin(), bytes.end());
    }
    wake();
}

void ScriptedBox::pauseReading() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Needs no wake: the loop tests the flag again after poll, before it reads.
    m_paused = true;
}

void ScriptedBox::resumeReading() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = false;
    }
    wake();
}

void ScriptedBox::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only a request; the loop does the closing, so the descriptor is not closed while poll is
        // using it. If close() and reset() both come before the loop runs, the later one wins.
        m_drop = Drop::close;
    }
    wake();
}

void ScriptedBox::reset() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_drop = Drop::reset;
    }
    wake();
}

void ScriptedBox::dropConnection(bool reset) {
    if (m_connFd < 0) return;
    if (reset) {
        // Linger switched on with a zero timeout makes close drop unsent data and send RST instead
        // of FIN.
        linger l{1, 0};
        ::setsockopt(m_connFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(m_connFd);
    m_connFd = -1;
}

bool ScriptedBox::waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    // The condition runs with m_mutex held, so it must read the members directly and not call
    // received() or connections().
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, done);
}

bool ScriptedBox::waitConnected(std::chrono::milliseconds limit) {
    return waitFor(limit, [this] { return m_connFd >= 0; });
}

bool ScriptedBox::waitReceived(size_t bytes, std::chrono::milliseconds limit) {
    return waitFor(limit, [&] { return m_received.size() >= bytes; });
}

bool ScriptedBox::waitPeerClosed(std::chrono::milliseconds limit) {
    return waitFor(limit, [this] { return m_peerClosed; });
}

Bytes ScriptedBox::received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

int ScriptedBox::connections() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void ScriptedBox::loop() {
    std::vector<uint8_t> buffer(65536);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // Handled before any writing, so bytes still in the outbox at this point are not sent.
        if (m_drop != Drop::none) {
            dropConnection(m_drop == Drop::reset);
            m_drop = Drop::none;
            m_changed.notify_all();
        }
        // Script steps whose threshold has been reached go to the outbox, in order.
        while (m_connFd >= 0 && m_nextStep < m_script.size() &&
               m_received.size() >= m_script[m_nextStep].afterReceived) {
            // Several steps can be queued in one pass, and a step with threshold 0 goes out as
            // soon as a peer connects.
            const Bytes& b = m_script[m_nextStep++].bytes;
            m_outbox.insert(m_outbox.end(), b.begin(), b.end());
        }
        pollfd fds[3] = {{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}, {m_connFd, 0, 0}};
        if (m_connFd >= 0) {
            // After end of stream the socket stays readable, so asking for POLLIN again would make
            // poll return at once each time.
            if (!m_paused && !m_peerClosed) fds[2].events |= POLLIN;
            if (!m_outbox.empty()) fds[2].events |= POLLOUT;
            // Nothing wanted: leave it out, or a hang-up would wake poll at once forever.
            if (fds[2].events == 0) fds[2].fd = -1;
        }
        // Released so that other threads can change state during the sleep. The loop may still
        // read m_connFd below, as only this thread changes it while running.
        lock.unlock();
        ::poll(fds, m_connFd >= 0 ? 3 : 2, 1000);
        lock.lock();
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &v, sizeof v);
        }
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                dropConnection(false);
                m_connFd = fd;
                ++m_connections;
                m_received.clear();
                m_outbox.clear();
                m_peerClosed = false;
                m_nextStep = 0;
                // Used for one accept and then emptied, though its steps stay in m_script; later
                // connections replay them from step 0.
                if (m_nextScript) {
                    m_script = std::move(*m_nextScript);
                    m_nextScript.reset();
                }
                m_changed.notify_all();
            }
            continue;  // the pollfd of the old connection is stale
        }
        if (m_connFd < 0 || fds[2].fd != m_connFd) continue;
        if (fds[2].revents & POLLOUT && !m_outbox.empty()) {
            // The socket is nonblocking and may take only part of the data; the rest stays queued
            // for the next POLLOUT. MSG_NOSIGNAL turns a write to a closed peer into an error
            // instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(m_connFd, m_outbox.data(), m_outbox.size(), MSG_NOSIGNAL);
            if (n > 0) m_outbox.erase(m_outbox.begin(), m_outbox.begin() + n);
        }
        // Poll reports POLLHUP and POLLERR unasked; the recv then tells whether data, end of
        // stream or an error is waiting.
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR) && !m_paused) {
            ssize_t n = ::recv(m_connFd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                m_received.insert(m_received.end(), buffer.begin(), buffer.begin() + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // Set by an orderly close and also by a hard error such as a reset, so
                // waitPeerClosed returns for both. The connection itself stays open on this side.
                m_peerClosed = true;
            }
            m_changed.notify_all();
        }
    }
}

std::vector<Bytes> splitFrames(const Bytes& stream) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (stream.size() - at >= 28) {
        const uint8_t* p = stream.data() + at + 24;
        // Big-endian length plus the header: bytes 00 00 01 80 give 384, so the message is 412
        // bytes long. Length 0 gives a bare 28-byte message.
        size_t total = 28 + ((size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]));
        if (stream.size() - at < total) break;
        out.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + total));
        at += total;
    }
    return out;
}

SilentListener::SilentListener() {
    // Backlog 0: one completed connection fills the accept queue; later SYNs are
    // dropped (and retried by the peer) without an answer.
    m_listenFd = listenOnLoopback(0);
    m_port = boundPort(m_listenFd);
    // The first connect completes and is never accepted; the second is started against the full
    // queue. The sockets are nonblocking, so neither connect call holds up the constructor.
    for (int i = 0; i < 2; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(m_port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_fillers.push_back(fd);
        if (i == 0) {
            // Wait until the first handshake completed so that the queue is full.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 5000);
        }
    }
}

SilentListener::~SilentListener() {
    for (int fd : m_fillers) ::close(fd);
    ::close(m_listenFd);
}

// Bound but never passed to listen, so the kernel answers a connect with RST. Holding the socket
// for the object's life keeps the port from being handed to another listener.
RefusingPort::RefusingPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    m_port = boundPort(m_fd);
}

RefusingPort::~RefusingPort() { ::close(m_fd); }

}  // namespace tavo_test
