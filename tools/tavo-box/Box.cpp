#include "Box.h"

#include "Log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace box {

namespace {

constexpr size_t MAX_CONNECTIONS = 16;
constexpr size_t MAX_CONTROL_CLIENTS = 8;
constexpr size_t MAX_PENDING_OUTPUT = 1 << 20;  // a peer that reads nothing is dropped
constexpr size_t MAX_COMMAND_LINE = 4096;
constexpr int POLL_SLICE_MS = 50;
// The box's setup answers: accepted, screen full, and refused for any other reason
// (not logged in, a call id that is not this login's).
constexpr int32_t SETUP_OK = 0, SETUP_SCREEN_FULL = -15, SETUP_REFUSED = -1;

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string errnoText() { return std::strerror(errno); }

bool ipv4(const std::string& text, in_addr* out) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

// A bound IPv4 socket; -1 with `error` set on failure.
int bindSocket(int type, const std::string& address, int port, uint16_t* bound, std::string* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    if (!ipv4(address, &sa.sin_addr)) {
        *error = "not an IPv4 address: " + address;
        return -1;
    }
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = "socket: " + errnoText();
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = "cannot bind " + address + ":" + std::to_string(port) + ": " + errnoText();
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = ntohs(sa.sin_port);
    return fd;
}

std::string reply(const std::string& command, bool ok, const std::string& detail) {
    return "{\"event\":\"reply\",\"command\":" + jsonString(command) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"detail\":" + jsonString(detail) + "}";
}

std::string callText(const cm::CallBase& c) {
    return "[" + std::to_string(c.callId) + ":" + std::to_string(c.callSeq) + "]";
}

}  // namespace

struct Box::Connection {
    int fd = -1;
    uint32_t id = 0;
    std::string peer;
    MessageReader reader;
    Bytes out;
    bool loggedIn = false;
    uint32_t callId = 0;
    bool closed = false;
};

struct Box::ControlClient {
    int fd = -1;
    std::string in;
    bool skipping = false;  // within a line longer than the limit
    bool closed = false;
};

Box::Box(BoxConfig config)
    : m_config(std::move(config)), m_receiver(m_config.receiver), m_nextCallId(m_config.firstCallId) {}

Box::~Box() {
    for (auto& c : m_connections) closeConnection(*c, "box stops");
    for (auto& c : m_controls) close(c->fd);
    for (int fd : {m_discoveryFd, m_listenFd, m_controlFd})
        if (fd >= 0) close(fd);
    if (m_controlFd >= 0) unlink(m_config.controlPath.c_str());
}

bool Box::start(std::string* error) {
    m_listenFd = bindSocket(SOCK_STREAM, m_config.bindAddress, m_config.signallingPort, &m_signallingPort, error);
    if (m_listenFd < 0) return false;
    if (listen(m_listenFd, 16) != 0) {
        *error = "listen: " + errnoText();
        return false;
    }
    m_config.identity.signallingPort = m_signallingPort;
    if (m_config.discoveryPort >= 0) {
        m_discoveryFd =
            bindSocket(SOCK_DGRAM, m_config.discoveryBind, m_config.discoveryPort, &m_discoveryPort, error);
        if (m_discoveryFd < 0) return false;
    }
    if (!m_config.controlPath.empty()) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (m_config.controlPath.size() >= sizeof sa.sun_path) {
            *error = "control socket path too long";
            return false;
        }
        std::strcpy(sa.sun_path, m_config.controlPath.c_str());
        // Only a socket left by an earlier run is replaced, never another file.
        struct stat st{};
        if (lstat(sa.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sa.sun_path);
        m_controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        mode_t old = umask(0077);  // commands reach the box only from its own user
        int rc = m_controlFd < 0 ? -1 : bind(m_controlFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        umask(old);
        if (rc != 0 || listen(m_controlFd, 4) != 0) {
            *error = "cannot listen on " + m_config.controlPath + ": " + errnoText();
            if (m_controlFd >= 0) close(m_controlFd);
            m_controlFd = -1;
            return false;
        }
    }
    if (!m_receiver.start(error)) return false;
    m_stdinOpen = m_config.controlStdin;
    if (m_stdinOpen) setNonBlocking(STDIN_FILENO);

    const BoxVersion& v = m_config.identity.version;
    std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    emitJson("{\"event\":\"ready\",\"pid\":" + std::to_string(getpid()) +
             ",\"signalling_port\":" + std::to_string(m_signallingPort) +
             ",\"discovery_port\":" + (m_discoveryFd >= 0 ? std::to_string(m_discoveryPort) : "null") +
             ",\"video_port\":" + std::to_string(m_receiver.videoPort()) +
             ",\"audio_port\":" + (m_config.receiver.audio ? std::to_string(m_receiver.audioPort()) : "null") +
             ",\"control\":" + (m_controlFd >= 0 ? jsonString(m_config.controlPath) : "null") +
             ",\"name\":" + jsonString(m_config.identity.name) + ",\"serial\":" + jsonString(m_config.identity.serial) +
             ",\"version\":" + jsonString(version) + "}");
    logLine("ready: signalling %s:%u, discovery %s, video port %u, audio port %u", m_config.bindAddress.c_str(),
            m_signallingPort, m_discoveryFd >= 0 ? std::to_string(m_discoveryPort).c_str() : "off",
            m_receiver.videoPort(), m_receiver.audioPort());
    return true;
}

int Box::run(int stopFd) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(m_config.timeoutS * 1000));
    std::string why = "quit";
    while (!m_quit) {
        std::vector<pollfd> fds;
        auto watch = [&fds](int fd, short events) { fds.push_back(pollfd{fd, events, 0}); };
        watch(stopFd, POLLIN);
        watch(m_receiver.wakeFd(), POLLIN);
        watch(m_listenFd, POLLIN);
        watch(m_discoveryFd, POLLIN);
        watch(m_controlFd, POLLIN);
        watch(m_stdinOpen ? STDIN_FILENO : -1, POLLIN);
        const size_t firstConnection = fds.size();
        for (auto& c : m_connections) watch(c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)));
        const size_t firstControl = fds.size();
        for (auto& c : m_controls) watch(c->fd, POLLIN);

        int n = poll(fds.data(), fds.size(), POLL_SLICE_MS);
        if (n < 0 && errno != EINTR) {
            logLine("poll: %s", errnoText().c_str());
            why = "poll failed";
            break;
        }
        if (n > 0) {
            if (fds[0].revents) {
                why = "signal";
                break;
            }
            if (fds[1].revents) askForKeyFrame();
            if (fds[2].revents) acceptSignalling();
            if (fds[3].revents) answerProbe();
            if (fds[4].revents) acceptControl();
            if (fds[5].revents) readStdin();
            for (size_t i = firstConnection; i < firstControl; ++i) {
                Connection& c = *m_connections[i - firstConnection];
                if (!c.closed && (fds[i].revents & POLLOUT)) flush(c);
                if (!c.closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) readConnection(c);
            }
            for (size_t i = firstControl; i < fds.size(); ++i)
                if (fds[i].revents) readControl(*m_controls[i - firstControl]);
            reapClosed();
        }
        m_receiver.pollBus();
        if (m_config.exitAfterFrames && m_receiver.framesDecoded() >= m_config.exitAfterFrames) {
            why = "frame limit";
            break;
        }
        if (m_config.timeoutS > 0 && Clock::now() >= deadline) {
            why = "time-out";
            break;
        }
    }
    logLine("stopping (%s)", why.c_str());
    int rc = 0;
    if (!m_config.snapshotOnExit.empty()) {
        std::string error;
        if (!m_receiver.snapshot(m_config.snapshotOnExit, &error)) {
            logLine("snapshot %s not written: %s", m_config.snapshotOnExit.c_str(), error.c_str());
            rc = 3;
        }
    }
    emitJson(statsLine());
    m_receiver.stop();
    return rc;
}

// ---- signalling ------------------------------------------------------------

void Box::acceptSignalling() {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    std::string peer = std::string(addr) + ":" + std::to_string(ntohs(sa.sin_port));
    if (m_connections.size() >= MAX_CONNECTIONS) {
        logLine("connection from %s refused: %zu connections open", peer.c_str(), m_connections.size());
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = m_nextConnId++;
    c->peer = peer;
    logLine("connection %u from %s", c->id, peer.c_str());
    emitJson("{\"event\":\"connection\",\"conn\":" + std::to_string(c->id) + ",\"peer\":" + jsonString(peer) + "}");
    m_connections.push_back(std::move(c));
}

void Box::readConnection(Connection& c) {
    uint8_t chunk[16384];
    ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n == 0) return closeConnection(c, "closed by the peer");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return closeConnection(c, "read error: " + errnoText());
    }
    c.reader.append(chunk, size_t(n));
    Bytes message;
    size_t announced = 0;
    for (;;) {
        MessageReader::Status s = c.reader.next(&message, &announced);
        if (s == MessageReader::NEED_MORE) return;
        if (s == MessageReader::OVERSIZED) {
            protocolProblem(c, "message of " + std::to_string(announced) + " bytes announced, more than " +
                                   std::to_string(MAX_MESSAGE_LEN));
            return closeConnection(c, "oversized message");
        }
        if (!handleMessage(c, message)) return closeConnection(c, "malformed message");
        if (c.closed) return;
    }
}

bool Box::handleMessage(Connection& c, const Bytes& message) {
    cm::PduHeader h{};
    if (cm::decodeBase(message.data(), message.size(), &h) != cm::PDU_OK) return false;
    for (const std::string& p : checkHeader(h)) protocolProblem(c, p);
    const uint8_t* body = message.data() + cm::PDU_HEADER_LEN;
    const size_t len = message.size() - cm::PDU_HEADER_LEN;
    size_t minimum = 0;
    switch (h.msgType) {
    case cm::MSG_LOGIN_RQST: minimum = cm::LOGIN_RQST_BODY_LEN; break;
    case cm::MSG_SETUP_CALL_RQST: minimum = cm::SETUP_CALL_RQST_BODY_LEN; break;
    case cm::MSG_CONNECT_CALL_RQST:
    case cm::MSG_MODIFY_CALL_RQST: minimum = cm::CALL_MEDIA_BODY_LEN; break;
    case cm::MSG_HANGUP_CALL_RQST:
    case cm::MSG_IFRAME_RQST: minimum = cm::CALL_BASE_BODY_LEN; break;
    default: return true;  // not a request a box answers; checkHeader logged it
    }
    if (len < minimum) {
        protocolProblem(c, "body of " + std::to_string(len) + " bytes cannot be decoded (needs " +
                               std::to_string(minimum) + ")");
        return false;
    }
    if (h.msgType == cm::MSG_LOGIN_RQST) onLogin(c, body, len);
    else if (h.msgType == cm::MSG_SETUP_CALL_RQST) onSetup(c, body, len);
    else onCallMessage(c, h.msgType, body, len);
    return true;
}

void Box::onLogin(Connection& c, const uint8_t* body, size_t len) {
    cm::LoginRqst rq{};
    decodeLoginRqst(body, len, &rq);
    for (const std::string& p : checkLoginRqst(rq)) protocolProblem(c, p);
    if (c.loggedIn) {
        protocolProblem(c, "second login on one connection; answered with the same call id");
    } else {
        c.loggedIn = true;
        c.callId = m_nextCallId++;
    }
    std::string user = fieldText(rq.userName);
    logLine("connection %u: login of '%s', call id %u", c.id, user.c_str(), c.callId);
    emitJson("{\"event\":\"login\",\"conn\":" + std::to_string(c.id) + ",\"user\":" + jsonString(user) +
             ",\"call_id\":" + std::to_string(c.callId) + "}");
    send(c, loginRsp(0, c.id, c.callId));
}

void Box::onSetup(Connection& c, const uint8_t* body, size_t len) {
    SetupRqst rq{};
    decodeSetupCallRqst(body, len, &rq);
    for (const std::string& p : checkSetupCallRqst(rq)) protocolProblem(c, p);
    int32_t result = SETUP_OK;
    if (!c.loggedIn) {
        protocolProblem(c, "setup before login");
        result = SETUP_REFUSED;
    } else if (rq.call.callId != c.callId) {
        protocolProblem(c, "setup names call id " + std::to_string(rq.call.callId) + ", this login has " +
                               std::to_string(c.callId));
        result = SETUP_REFUSED;
    } else if (m_config.refuse || (m_active && m_active->connId != c.id)) {
        result = SETUP_SCREEN_FULL;
    }
    std::string device = fieldText(rq.equipment.deviceName);
    if (result == SETUP_OK) {
        if (m_active) logLine("connection %u: call %s replaces %s", c.id, callText(rq.call).c_str(),
                              callText(m_active->call).c_str());
        m_active = ActiveCall{c.id, rq.call, false, false, device};
        m_receiver.expectKeyFrame();
    }
    logLine("connection %u: setup %s from '%s' answered %d", c.id, callText(rq.call).c_str(), device.c_str(), result);
    emitJson("{\"event\":\"setup\",\"conn\":" + std::to_string(c.id) + ",\"call_id\":" +
             std::to_string(rq.call.callId) + ",\"call_seq\":" + std::to_string(rq.call.callSeq) +
             ",\"device\":" + jsonString(device) + ",\"scene\":" + std::to_string(int32_t(rq.desp.videoFormat.scene)) +
             ",\"result\":" + std::to_string(result) + "}");
    send(c, setupCallRsp(rq.call, result, m_receiver.videoPort(), m_receiver.audioPort()));
}

void Box::onCallMessage(Connection& c, uint32_t msgType, const uint8_t* body, size_t len) {
    cm::CallBase call{};
    cm::_MediaDesp desp{};
    if (msgType == cm::MSG_CONNECT_CALL_RQST || msgType == cm::MSG_MODIFY_CALL_RQST)
        cm::decodeCallMediaBody(body, len, &call, &desp);
    else
        cm::decodeCallBase(body, len, &call);
    const bool ours = m_active && m_active->connId == c.id && m_active->call == call;
    if (!ours) {
        char type[16];
        std::snprintf(type, sizeof type, "0x%x", msgType);
        protocolProblem(c, std::string("message ") + type + " for call " + callText(call) +
                               ", which is not this connection's active call");
        return;
    }
    const std::string ids = "\"conn\":" + std::to_string(c.id) + ",\"call_id\":" + std::to_string(call.callId) +
                            ",\"call_seq\":" + std::to_string(call.callSeq);
    switch (msgType) {
    case cm::MSG_CONNECT_CALL_RQST: {
        for (const std::string& p : checkConnectDesp(desp)) protocolProblem(c, p);
        const cm::MediaFormat& v = desp.videoFormat;
        m_active->connected = true;
        logLine("connection %u: connect %s, %ux%u at %u fps, %u kbit/s", c.id, callText(call).c_str(), v.width,
                v.height, v.frameRate, v.maxBitrate);
        emitJson("{\"event\":\"connect\"," + ids + ",\"width\":" +
                 std::to_string(v.width) + ",\"height\":" + std::to_string(v.height) + ",\"frame_rate\":" +
                 std::to_string(v.frameRate) + ",\"max_bitrate\":" + std::to_string(v.maxBitrate) + "}");
        break;
    }
    case cm::MSG_MODIFY_CALL_RQST:
        for (const std::string& p : checkModifyDesp(desp)) protocolProblem(c, p);
        m_active->fullScreen = desp.videoFormat.width != 0;
        showFullScreen(m_active->fullScreen);
        logLine("connection %u: sender asks for %s", c.id, m_active->fullScreen ? "full screen" : "normal display");
        emitJson("{\"event\":\"modify\"," + ids + ",\"fullscreen\":" +
                 (m_active->fullScreen ? "true" : "false") + "}");
        break;
    case cm::MSG_HANGUP_CALL_RQST:
        logLine("connection %u: sender hung up %s", c.id, callText(call).c_str());
        m_active.reset();
        showFullScreen(false);
        emitJson("{\"event\":\"hangup\"," + ids + "}");
        break;
    case cm::MSG_IFRAME_RQST:
        logLine("connection %u: I-frame request ignored (the box sends no video)", c.id);
        emitJson("{\"event\":\"iframe_request\"," + ids + "}");
        break;
    default: break;
    }
}

void Box::send(Connection& c, const Bytes& message) {
    if (c.closed) return;
    if (c.out.size() + message.size() > MAX_PENDING_OUTPUT) return closeConnection(c, "peer does not read");
    c.out.insert(c.out.end(), message.begin(), message.end());
    flush(c);
}

void Box::flush(Connection& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll reports when writable
            if (errno == EINTR) continue;
            return closeConnection(c, "write error: " + errnoText());
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

void Box::closeConnection(Connection& c, const std::string& why) {
    if (c.closed) return;
    c.closed = true;
    close(c.fd);
    logLine("connection %u closed: %s", c.id, why.c_str());
    emitJson("{\"event\":\"connection_closed\",\"conn\":" + std::to_string(c.id) + ",\"reason\":" + jsonString(why) +
             "}");
    if (m_active && m_active->connId == c.id) {
        logLine("call %s ends with its connection", callText(m_active->call).c_str());
        m_active.reset();
        showFullScreen(false);
    }
}

void Box::reapClosed() {
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const std::unique_ptr<Connection>& c) { return c->closed; }),
                        m_connections.end());
    m_controls.erase(std::remove_if(m_controls.begin(), m_controls.end(),
                                    [](const std::unique_ptr<ControlClient>& c) { return c->closed; }),
                     m_controls.end());
}

Box::Connection* Box::activeConnection() {
    if (!m_active) return nullptr;
    for (auto& c : m_connections)
        if (!c->closed && c->id == m_active->connId) return c.get();
    return nullptr;
}

bool Box::sendToActive(const Bytes& message, std::string* error) {
    Connection* c = activeConnection();
    if (!c) {
        *error = "no active call";
        return false;
    }
    send(*c, message);
    if (c->closed) {
        *error = "the connection closed";
        return false;
    }
    return true;
}

void Box::protocolProblem(const Connection& c, const std::string& what) {
    logLine("connection %u (%s): %s", c.id, c.peer.c_str(), what.c_str());
    emitJson("{\"event\":\"protocol\",\"conn\":" + std::to_string(c.id) + ",\"detail\":" + jsonString(what) + "}");
}

void Box::askForKeyFrame() {
    std::string why;
    if (!m_receiver.takeKeyFrameRequest(&why)) return;
    std::string error = "no active call";
    bool sent = m_active && sendToActive(callOnlyRqst(cm::MSG_IFRAME_RQST, m_active->call), &error);
    logLine("key frame wanted (%s): %s", why.c_str(), sent ? "I-frame request sent" : ("not asked: " + error).c_str());
    emitJson("{\"event\":\"key_frame_request\",\"reason\":" + jsonString(why) + ",\"sent\":" +
             (sent ? "true" : "false") + "}");
}

// ---- discovery -------------------------------------------------------------

void Box::answerProbe() {
    uint8_t data[PROBE_LEN + 1];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(m_discoveryFd, &msg, 0);
    if (n < 0) return;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    uint32_t seq = 0;
    std::string problem = checkProbe(data, size_t(n), msg.msg_flags & MSG_TRUNC, &seq);
    if (!problem.empty()) {
        logLine("discovery datagram from %s:%u ignored: %s", addr, ntohs(from.sin_port), problem.c_str());
        return;
    }
    std::vector<uint8_t> out = buildReply(m_config.identity, seq);
    if (sendto(m_discoveryFd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0)
        logLine("discovery reply to %s failed: %s", addr, errnoText().c_str());
    else
        ++m_probesAnswered;
}

// ---- control ---------------------------------------------------------------

void Box::acceptControl() {
    int fd = accept4(m_controlFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (m_controls.size() >= MAX_CONTROL_CLIENTS) {
        close(fd);
        return;
    }
    auto c = std::make_unique<ControlClient>();
    c->fd = fd;
    m_controls.push_back(std::move(c));
}

namespace {
// Splits complete lines off `buffer`; a line longer than the limit is dropped
// whole: *skipping stays set until its end arrives, so that its tail is not
// taken for a command.
std::vector<std::string> takeLines(std::string& buffer, bool* skipping) {
    std::vector<std::string> lines;
    size_t start = 0, nl;
    while ((nl = buffer.find('\n', start)) != std::string::npos) {
        std::string line = buffer.substr(start, nl - start);
        start = nl + 1;
        if (*skipping || line.size() > MAX_COMMAND_LINE) {
            if (!*skipping) logLine("command line of %zu bytes dropped", line.size());
            *skipping = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    buffer.erase(0, start);
    if (buffer.size() > MAX_COMMAND_LINE) {
        if (!*skipping) logLine("command line of more than %zu bytes dropped", MAX_COMMAND_LINE);
        buffer.clear();
        *skipping = true;
    }
    return lines;
}
}  // namespace

void Box::readControl(ControlClient& c) {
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
        std::string answer = command(line) + "\n";
        // Replies are short; a client that does not read them loses them.
        if (::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
            close(c.fd);
            c.closed = true;
            return;
        }
    }
}

void Box::readStdin() {
    char chunk[4096];
    ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        m_stdinOpen = false;  // end of input: the box goes on serving
        return;
    }
    m_stdinBuf.append(chunk, size_t(n));
    for (const std::string& line : takeLines(m_stdinBuf, &m_stdinSkipping))
        if (!line.empty()) emitJson(command(line));
}

std::string Box::statsLine() const {
    std::string call = "null";
    if (m_active)
        call = "{\"call_id\":" + std::to_string(m_active->call.callId) +
               ",\"call_seq\":" + std::to_string(m_active->call.callSeq) +
               ",\"connected\":" + (m_active->connected ? "true" : "false") +
               ",\"fullscreen\":" + (m_active->fullScreen ? "true" : "false") +
               ",\"device\":" + jsonString(m_active->device) + "}";
    return "{\"event\":\"stats\"," + m_receiver.statsJson() + ",\"connections\":" +
           std::to_string(std::count_if(m_connections.begin(), m_connections.end(),
                                        [](const std::unique_ptr<Connection>& c) { return !c->closed; })) + ",\"probes_answered\":" + std::to_string(m_probesAnswered) +
           ",\"call\":" + call + "}";
}

std::string Box::command(const std::string& line) {
    std::istringstream in(line);
    std::string word, arg;
    in >> word;
    std::getline(in >> std::ws, arg);
    std::string error;
    auto onOff = [&](bool* out) {
        if (arg == "on") *out = true;
        else if (arg == "off") *out = false;
        else return false;
        return true;
    };
    if (word == "stats") return statsLine();
    if (word == "fullscreen") {
        bool on = false;
        if (!onOff(&on)) return reply(word, false, "usage: fullscreen on|off");
        if (!m_active || !sendToActive(modifyCallRqst(m_active->call, on), &error)) return reply(word, false, error.empty() ? "no active call" : error);
        m_active->fullScreen = on;
        showFullScreen(on);
        return reply(word, true, on ? "full screen requested" : "normal display requested");
    }
    if (word == "iframe") {
        if (!m_active || !sendToActive(callOnlyRqst(cm::MSG_IFRAME_RQST, m_active->call), &error))
            return reply(word, false, error.empty() ? "no active call" : error);
        return reply(word, true, "I-frame requested");
    }
    if (word == "hangup") {
        if (!m_active || !sendToActive(callOnlyRqst(cm::MSG_HANGUP_CALL_RQST, m_active->call), &error))
            return reply(word, false, error.empty() ? "no active call" : error);
        std::string ended = callText(m_active->call);
        m_active.reset();
        showFullScreen(false);
        return reply(word, true, "hung up " + ended);
    }
    if (word == "drop") {
        size_t count = 0;
        for (auto& c : m_connections)
            if (!c->closed) {
                closeConnection(*c, "dropped on command");
                ++count;
            }
        return reply(word, true, std::to_string(count) + " connection(s) dropped");
    }
    if (word == "snapshot") {
        if (arg.empty()) return reply(word, false, "usage: snapshot FILE");
        if (!m_receiver.snapshot(arg, &error)) return reply(word, false, error);
        return reply(word, true, arg);
    }
    if (word == "refuse") {
        if (!onOff(&m_config.refuse)) return reply(word, false, "usage: refuse on|off");
        return reply(word, true, m_config.refuse ? "setups are answered -15" : "setups are accepted");
    }
    if (word == "quit") {
        m_quit = true;
        return reply(word, true, "stopping");
    }
    if (word == "help")
        return reply(word, true,
                     "fullscreen on|off, iframe, hangup, drop, stats, snapshot FILE, refuse on|off, quit");
    return reply(word, false, "unknown command; try help");
}

// The window follows the call's full-screen state; a failure is logged, the
// call goes on in the window it has.
void Box::showFullScreen(bool on) {
    std::string error;
    if (!m_receiver.setFullScreen(on, &error)) logLine("cannot show the picture %s: %s", on ? "full screen" : "in a window", error.c_str());
}

}  // namespace box
