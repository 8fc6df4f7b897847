/*
 * Turns lines arriving on a local stream socket and on standard input into handler calls, driven
 * by a poll loop that the caller owns. In each round watch() appends the descriptors, the caller
 * polls, and serve() gets the same vector with the index where those entries begin. Both sides
 * rely on one order: listener, standard input, then the clients as they stand in m_clients. Each
 * input gathers bytes in its own buffer and shares takeLines(), so a command may come in pieces,
 * or several in one read.
 */
#include "ControlChannel.h"
#include "BoxThread.h"

#include "Log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace box {

namespace {

constexpr size_t MAX_CONTROL_CLIENTS = 8;
constexpr size_t MAX_COMMAND_LINE = 4096;

// Splits complete lines off `buffer`; a line longer than the limit is dropped
// whole: *skipping stays set until its end arrives, so that its tail is not
// taken for a command.
std::vector<std::string> takeLines(std::string& buffer, bool* skipping) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = buffer.find('\n', start)) != std::string::npos) {
        std::string line = buffer.substr(start, nl - start);
        start = nl + 1;
        // With *skipping set, the text up to this newline is the tail of a line already dropped:
        // after 5000 bytes without a newline, "xyz\nstatus\n" yields only "status".
        if (*skipping || line.size() > MAX_COMMAND_LINE) {
            if (!*skipping) logLine("command line of %zu bytes dropped", line.size());
            *skipping = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    buffer.erase(0, start);
    // What is left has no newline yet. Exactly 4096 bytes are still kept, as the newline may come
    // next; clearing anything longer bounds the buffer.
    if (buffer.size() > MAX_COMMAND_LINE) {
        if (!*skipping) logLine("command line of more than %zu bytes dropped", MAX_COMMAND_LINE);
        buffer.clear();
        *skipping = true;
    }
    return lines;
}

}  // namespace

struct ControlChannel::Client {
    int fd = -1;
    std::string in;
    bool skipping = false;  // within a line longer than the limit
    bool closed = false;
};

ControlChannel::ControlChannel(Handler handler) : m_handler(std::move(handler)) {}

ControlChannel::~ControlChannel() {
    // readClient() has already closed the descriptor of a client marked closed; its number may
    // belong to something else by now.
    for (auto& c : m_clients)
        if (!c->closed) close(c->fd);
    if (m_listenFd >= 0) {
        close(m_listenFd);
        unlink(m_path.c_str());
    }
}

bool ControlChannel::listen(const std::string& path, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The >= keeps a byte for the NUL that strcpy() writes.
    if (path.size() >= sizeof sa.sun_path) {
        *error = "control socket path too long";
        return false;
    }
    std::strcpy(sa.sun_path, path.c_str());
    // Only a socket left by an earlier run is replaced, never another file.
    struct stat st{};
    if (lstat(sa.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sa.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // bind() creates the socket file under this mask, which belongs to the whole process and is
    // therefore put back at once, even after a failure.
    mode_t old = umask(0077);  // commands reach the box only from its own user
    int rc = fd < 0 ? -1 : bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    umask(old);
    if (rc != 0 || ::listen(fd, 4) != 0) {
        *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    // Set only on success, so the destructor never unlinks a path this object did not bind.
    m_listenFd = fd;
    m_path = path;
    return true;
}

void ControlChannel::takeStdin() {
    TC_ASSERT_ON(boxLoopThread());
    m_stdinOpen = true;
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
}

void ControlChannel::watch(std::vector<pollfd>& fds) {
    TC_ASSERT_ON(boxLoopThread());
    // poll() ignores a negative descriptor and reports no events for it, so both slots are always
    // present and clients start at first + 2.
    fds.push_back(pollfd{m_listenFd, POLLIN, 0});
    fds.push_back(pollfd{m_stdinOpen ? STDIN_FILENO : -1, POLLIN, 0});
    m_watched = m_clients.size();
    for (auto& c : m_clients) fds.push_back(pollfd{c->fd, POLLIN, 0});
}

void ControlChannel::serve(const std::vector<pollfd>& fds, size_t first) {
    TC_ASSERT_ON(boxLoopThread());
    if (first + 2 > fds.size()) return;
    if (fds[first].revents) acceptClient();
    if (fds[first + 1].revents) readStdin();
    // Clients accepted since watch() are past the entries of this poll set.
    for (size_t i = 0; i < m_watched && first + 2 + i < fds.size(); ++i)
        if (fds[first + 2 + i].revents && !m_clients[i]->closed) readClient(*m_clients[i]);
    m_watched = 0;
    // Removal waits until here because erasing earlier would shift the clients against their poll
    // entries.
    m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                                   [](const std::unique_ptr<Client>& c) { return c->closed; }),
                    m_clients.end());
}

void ControlChannel::acceptClient() {
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Accepting before refusing takes the connection off the queue, which would otherwise wake
    // every poll.
    if (m_clients.size() >= MAX_CONTROL_CLIENTS) {
        close(fd);
        return;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    m_clients.push_back(std::move(c));
}

void ControlChannel::readClient(Client& c) {
    char chunk[4096];
    ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(c.fd);
        c.closed = true;
        return;
    }
    c.in.append(chunk, size_t(n));
    for (const std::string& line : takeLines(c.in, &c.skipping)) {
        if (line.empty()) continue;
        std::string answer = m_handler(line) + "\n";
        // Replies are short; a client that does not read them loses them.
        if (::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
            close(c.fd);
            c.closed = true;
            return;
        }
    }
}

void ControlChannel::readStdin() {
    char chunk[4096];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // From now on watch() passes -1; an ended input would stay readable and keep the loop
        // spinning.
        m_stdinOpen = false;  // end of input: the box goes on serving
        return;
    }
    m_stdinBuf.append(chunk, size_t(n));
    for (const std::string& line : takeLines(m_stdinBuf, &m_stdinSkipping))
        if (!line.empty()) emitJson(m_handler(line));
}

}  // namespace box
