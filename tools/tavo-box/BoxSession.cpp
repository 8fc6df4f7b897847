/*
 * Holds the signalling connections and the calls they set up, and decides which call is full
 * screen and which is heard. Bytes go from readConnection through handleMessage to the login,
 * setup or call handler; answers leave through send and flush. The loop must call watch, then
 * accept, then serve in a pass, because serve matches poll entries to connections by position.
 * Closing only marks a connection, and serve alone removes it, so references stay valid in
 * between. A call names its connection by id, and its slot is also the index of its receiver and
 * its composer place. Every call that ends, other than one replaced by its own connection, goes
 * through dropActiveCall.
 */
#include "BoxSession.h"
#include "BoxThread.h"

#include "Composer.h"
#include "Log.h"
#include "Receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace box {

namespace {

// Counts connections, not calls: one that has not logged in or holds no call takes a place too.
constexpr size_t MAX_CONNECTIONS = 16;
// A peer's mistakes are written out up to this many per connection, then only
// counted (and the count written when the connection closes): bad input must not
// turn into many times its size in output.
constexpr uint32_t SHOWN_PROBLEMS = 8;
// Messages of another version or of a type no client sends: a connection that
// sends this many is no client, and is closed.
constexpr uint32_t MAX_BAD_MESSAGES = 16;
// 1,048,576 bytes of unsent output for one connection; send tests this before it adds a message.
constexpr size_t MAX_PENDING_OUTPUT = 1 << 20;  // a peer that reads nothing is dropped
// The box's setup answers: accepted, screen full, and refused for any other reason
// (not logged in, a call id that is not this login's).
constexpr int32_t SETUP_OK = 0, SETUP_SCREEN_FULL = -15, SETUP_REFUSED = -1;

std::string errnoText() { return std::strerror(errno); }

std::string callText(const cm::CallBase& c) {
    return "[" + std::to_string(c.callId) + ":" + std::to_string(c.callSeq) + "]";
}

// The call's number, as the commands take it and the events name it: its place from 1.
std::string numberJson(size_t slot) { return "\"call_number\":" + std::to_string(slot + 1); }

}  // namespace

// One accepted client. It owns its descriptor until closeConnection, which sets closed; from then
// on the entry is skipped everywhere until serve erases it.
struct BoxSession::Connection {
    int fd = -1;
    uint32_t id = 0;
    Clock::time_point accepted;
    std::string peer;
    std::string peerAddress;  // without the port: a sender that reconnects has a new one
    MessageReader reader;
    // Bytes the socket has not taken yet. While there are some, watch also asks for POLLOUT.
    Bytes out;
    bool loggedIn = false;
    // Means something only once loggedIn is set; each setup on this connection must name it.
    uint32_t callId = 0;
    bool closed = false;
    uint32_t problems = 0;     // protocol problems found, shown or not
    uint32_t badMessages = 0;  // of another version or of a type no client sends
};

BoxSession::BoxSession(const std::vector<std::unique_ptr<Receiver>>& receivers, Composer* composer, bool refuse,
                       uint32_t firstCallId, SessionLimits limits)
    : m_composer(composer), m_limits(limits), m_refuse(refuse), m_nextCallId(firstCallId) {
    // Plain pointers: the receivers belong to the caller and must outlive the session. m_calls
    // gets one place for each of them, so one index serves both.
    for (const auto& r : receivers) m_receivers.push_back(r.get());
    m_calls.resize(m_receivers.size());
}

BoxSession::~BoxSession() {
    // Closing a connection can end its call, which reaches into the receiver and the composer, so
    // both must still exist here. Box declares them before the session for that reason.
    for (auto& c : m_connections) closeConnection(*c, "box stops");
}

void BoxSession::watch(std::vector<pollfd>& fds) {
    TC_ASSERT_ON(boxLoopThread());
    // Tells serve how many entries of this poll set are connections. Closed ones that are still
    // listed get an entry too, so that entry i stays connection i.
    m_watched = m_connections.size();
    // POLLOUT is asked for only with output waiting. A socket with room is writable nearly all the
    // time, and poll would return at once on every pass.
    for (auto& c : m_connections) fds.push_back(pollfd{c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
}

void BoxSession::serve(const std::vector<pollfd>& fds, size_t first) {
    TC_ASSERT_ON(boxLoopThread());
    // Connections accepted since watch() are past the entries of this poll set.
    for (size_t i = 0; i < m_watched && first + i < fds.size(); ++i) {
        Connection& c = *m_connections[i];
        const short revents = fds[first + i].revents;
        // Closed is tested before each step: an earlier connection's message, a command or this
        // very flush may have closed the connection.
        if (!c.closed && (revents & POLLOUT)) flush(c);
        // A hang-up or an error is left to recv, which then returns 0 or the error and so gives
        // the reason for closing.
        if (!c.closed && (revents & (POLLIN | POLLHUP | POLLERR))) readConnection(c);
    }
    m_watched = 0;
    // Erased only after the loop, since removing an entry earlier would shift the later
    // connections away from their poll entries.
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const std::unique_ptr<Connection>& c) { return c->closed; }),
                        m_connections.end());
}

void BoxSession::accept(int listenFd) {
    TC_ASSERT_ON(boxLoopThread());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Takes one connection a call; the listener stays readable while more are waiting, so the next
    // pass takes the next one.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, addr, sizeof addr);
    std::string peer = std::string(addr) + ":" + std::to_string(ntohs(sa.sin_port));
    // Closed connections may still be listed until serve() removes them; they
    // take no place.
    const size_t open = openConnections();
    // Accepted first and then closed, so the caller sees its connection end. Left in the queue, it
    // would wake poll on every pass.
    if (open >= MAX_CONNECTIONS) {
        logLine("connection from %s refused: %zu connections open", peer.c_str(), open);
        close(fd);
        return;
    }
    int one = 1;
    // The messages are small, and without this a short one could be held back until the peer
    // acknowledges the one before it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keep-alive with the client's values (30 s idle, then 10 probes 5 s apart): a
    // sender whose machine or link vanished is noticed even while nothing is sent.
    const int idle = 30, interval = 5, count = 10;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    // With these values a vanished peer is given up after about 30 + 10 x 5 = 80 seconds of
    // silence.
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->accepted = Clock::now();
    c->id = m_nextConnId++;
    c->peer = peer;
    c->peerAddress = addr;
    logLine("connection %u from %s", c->id, peer.c_str());
    emitJson("{\"event\":\"connection\",\"conn\":" + std::to_string(c->id) + ",\"peer\":" + jsonString(peer) + "}");
    m_connections.push_back(std::move(c));
}

// Reads once for each event, up to 16,384 bytes, then handles every whole message in the buffer. A
// message cut off at the end stays in the reader until more arrives; bytes still in the socket
// make poll report it again.
void BoxSession::readConnection(Connection& c) {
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
            // The end of such a message is never looked for, so the start of the next one is
            // unknown and the connection cannot go on.
            return closeConnection(c, "oversized message");
        }
        if (!handleMessage(c, message)) return closeConnection(c, "malformed message");
        // A handler may have closed the connection, for instance when its answer could not be
        // written; messages that are still buffered are then left alone.
        if (c.closed) return;
    }
}

// False means the message was malformed and the caller must close the connection. True means go
// on, which includes the case where the connection was closed in here with its own reason.
bool BoxSession::handleMessage(Connection& c, const Bytes& message) {
    cm::PduHeader h{};
    if (cm::decodeBase(message.data(), message.size(), &h) != cm::PDU_OK) return false;
    for (const std::string& p : checkHeader(h)) protocolProblem(c, p);
    const uint8_t* body = message.data() + cm::PDU_HEADER_LEN;
    const size_t len = message.size() - cm::PDU_HEADER_LEN;
    // Does two jobs: the shortest body the type may have, and, while still 0, the sign that no
    // handler exists for the type.
    size_t minimum = 0;
    switch (h.msgType) {
    case cm::MSG_LOGIN_RQST: minimum = cm::LOGIN_RQST_BODY_LEN; break;
    case cm::MSG_SETUP_CALL_RQST: minimum = cm::SETUP_CALL_RQST_BODY_LEN; break;
    case cm::MSG_CONNECT_CALL_RQST:
    case cm::MSG_MODIFY_CALL_RQST: minimum = cm::CALL_MEDIA_BODY_LEN; break;
    case cm::MSG_HANGUP_CALL_RQST:
    case cm::MSG_IFRAME_RQST: minimum = cm::CALL_BASE_BODY_LEN; break;
    default: break;  // not a request a box answers; checkHeader logged it
    }
    // A message of another version or of a type no client sends cannot be acted
    // on; a peer that keeps sending them is no client.
    if ((h.version != cm::PDU_VERSION || minimum == 0) && ++c.badMessages >= MAX_BAD_MESSAGES) {
        // Reached at the sixteenth such message; good ones in between do not set the count back.
        closeConnection(c, std::to_string(MAX_BAD_MESSAGES) + " messages of another version or of no client's type");
        return true;
    }
    if (minimum == 0) return true;
    // The handlers below do not look at what the decoders return, so a body that is too short has
    // to be stopped here.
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

// Every login is answered with result 0; what checkLoginRqst finds is only reported. The call id
// is handed out once for each connection: starting at 1001, the first connection to log in gets
// 1001 and the next 1002, and a repeated login gets its old id again.
void BoxSession::onLogin(Connection& c, const uint8_t* body, size_t len) {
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

// Picks a place, decides the result, and only then changes anything, so a refused setup leaves the
// calls on screen as they were. The answer goes out last, when the receiver has already been
// started for the call.
void BoxSession::onSetup(Connection& c, const uint8_t* body, size_t len) {
    SetupRqst rq{};
    decodeSetupCallRqst(body, len, &rq);
    for (const std::string& p : checkSetupCallRqst(rq)) protocolProblem(c, p);
    int32_t result = SETUP_OK;
    // A call this connection holds is replaced; one of the same sender on
    // another connection is taken over; else the first free place.
    int slot = slotOf(c.id);
    const bool replaces = slot >= 0;
    if (slot < 0) slot = sameSenderSlot(c);
    const bool takes = !replaces && slot >= 0;
    // The condition tests slot again, so the search ends at the first free place and is skipped
    // when a place was found above. If every place is taken, slot stays -1.
    for (size_t k = 0; slot < 0 && k < m_calls.size(); ++k)
        if (!m_calls[k]) slot = int(k);
    if (!c.loggedIn) {
        protocolProblem(c, "setup before login");
        result = SETUP_REFUSED;
    } else if (rq.call.callId != c.callId) {
        protocolProblem(c, "setup names call id " + std::to_string(rq.call.callId) + ", this login has " +
                               std::to_string(c.callId));
        result = SETUP_REFUSED;
    } else if (m_refuse || slot < 0) {
        // The same -15 covers "refuse on" and a full box. With refuse on, even a call that would
        // only replace its own connection's call gets it.
        result = SETUP_SCREEN_FULL;
    }
    std::string device = fieldText(rq.equipment.deviceName);
    if (result == SETUP_OK && takes) {
        // Empties the place through dropActiveCall; the slot number stays right, and the new call
        // is stored in it below.
        takeOver(c, size_t(slot), rq.call);
    } else if (result == SETUP_OK && replaces) {
        logLine("connection %u: call %s replaces %s", c.id, callText(rq.call).c_str(),
                callText(m_calls[size_t(slot)]->call).c_str());
    }
    // A refused setup names the first call's ports, as a box of one call does.
    Receiver& receiver = *m_receivers[result == SETUP_OK ? size_t(slot) : 0];
    if (result == SETUP_OK) {
        receiver.startCall(c.peerAddress);
        const auto now = Clock::now();
        // Both times start at this moment, and the packet count read now is the baseline: only a
        // later change counts as this call's media. The rising order number marks the newest call.
        m_calls[size_t(slot)] =
            ActiveCall{c.id, rq.call, false, false, device, now, receiver.mediaPackets(), false, now, ++m_setups};
        if (m_fullScreenSlot == slot) m_fullScreenSlot = -1;  // a call replaced starts in the split
        if (m_composer) m_composer->callStarted(size_t(slot), device);
        showCalls();
    }
    logLine("connection %u: setup %s from '%s' answered %d", c.id, callText(rq.call).c_str(), device.c_str(), result);
    emitJson("{\"event\":\"setup\",\"conn\":" + std::to_string(c.id) +
             (result == SETUP_OK ? "," + numberJson(size_t(slot)) : std::string()) + ",\"call_id\":" +
             std::to_string(rq.call.callId) + ",\"call_seq\":" + std::to_string(rq.call.callSeq) +
             ",\"device\":" + jsonString(device) + ",\"scene\":" + std::to_string(int32_t(rq.desp.videoFormat.scene)) +
             ",\"result\":" + std::to_string(result) + "}");
    // This send may close the connection and so end the call just stored; readConnection tests for
    // that afterwards.
    send(c, setupCallRsp(rq.call, result, receiver.videoPort(), receiver.audioPort()));
}

void BoxSession::onCallMessage(Connection& c, uint32_t msgType, const uint8_t* body, size_t len) {
    cm::CallBase call{};
    cm::_MediaDesp desp{};
    if (msgType == cm::MSG_CONNECT_CALL_RQST || msgType == cm::MSG_MODIFY_CALL_RQST)
        cm::decodeCallMediaBody(body, len, &call, &desp);
    else
        cm::decodeCallBase(body, len, &call);
    const int slot = slotOf(c.id);
    // Both ids must match the call this connection holds now. A late message for a call that was
    // replaced, taken over or hung up is reported and dropped, and the connection stays open.
    if (slot < 0 || !(m_calls[size_t(slot)]->call == call)) {
        char type[16];
        std::snprintf(type, sizeof type, "0x%x", msgType);
        protocolProblem(c, std::string("message ") + type + " for call " + callText(call) +
                               ", which is not this connection's active call");
        return;
    }
    std::optional<ActiveCall>& active = m_calls[size_t(slot)];
    // Built before the switch, because the hang-up case empties the slot and still needs these ids
    // for its event.
    const std::string ids = "\"conn\":" + std::to_string(c.id) + "," + numberJson(size_t(slot)) +
                            ",\"call_id\":" + std::to_string(call.callId) + ",\"call_seq\":" + std::to_string(call.callSeq);
    switch (msgType) {
    case cm::MSG_CONNECT_CALL_RQST: {
        for (const std::string& p : checkConnectDesp(desp)) protocolProblem(c, p);
        const cm::MediaFormat& v = desp.videoFormat;
        // Only noted for the statistics; the receiver has been running since the setup.
        active->connected = true;
        logLine("connection %u: connect %s, %ux%u at %u fps, %u kbit/s", c.id, callText(call).c_str(), v.width,
                v.height, v.frameRate, v.maxBitrate);
        emitJson("{\"event\":\"connect\"," + ids + ",\"width\":" +
                 std::to_string(v.width) + ",\"height\":" + std::to_string(v.height) + ",\"frame_rate\":" +
                 std::to_string(v.frameRate) + ",\"max_bitrate\":" + std::to_string(v.maxBitrate) + "}");
        break;
    }
    case cm::MSG_MODIFY_CALL_RQST:
        for (const std::string& p : checkModifyDesp(desp)) protocolProblem(c, p);
        // The width carries the wish: 0 asks for the normal display, any other width, such as
        // 1920, for full screen.
        active->fullScreen = desp.videoFormat.width != 0;
        if (active->fullScreen) takeFullScreen(size_t(slot));
        else if (m_fullScreenSlot == slot) m_fullScreenSlot = -1;
        showCalls();
        logLine("connection %u: sender asks for %s", c.id, active->fullScreen ? "full screen" : "normal display");
        emitJson("{\"event\":\"modify\"," + ids + ",\"fullscreen\":" +
                 (active->fullScreen ? "true" : "false") + "}");
        break;
    case cm::MSG_HANGUP_CALL_RQST:
        logLine("connection %u: sender hung up %s", c.id, callText(call).c_str());
        dropActiveCall(size_t(slot));
        emitJson("{\"event\":\"hangup\"," + ids + "}");
        break;
    case cm::MSG_IFRAME_RQST:
        logLine("connection %u: I-frame request ignored (the box sends no video)", c.id);
        emitJson("{\"event\":\"iframe_request\"," + ids + "}");
        break;
    default: break;
    }
}

// May close the connection, when too much is waiting or the write fails, and with it the
// connection's call. Callers that go on afterwards must test closed and must not count on the slot
// still being filled.
void BoxSession::send(Connection& c, const Bytes& message) {
    if (c.closed) return;
    if (c.out.size() + message.size() > MAX_PENDING_OUTPUT) return closeConnection(c, "peer does not read");
    c.out.insert(c.out.end(), message.begin(), message.end());
    // Tries at once, so a short answer usually leaves without waiting for the next poll.
    flush(c);
}

void BoxSession::flush(Connection& c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error;
        // without it the signal SIGPIPE could end the whole box.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll reports when writable
            if (errno == EINTR) continue;
            return closeConnection(c, "write error: " + errnoText());
        }
        // The socket may take only a part: of 100 bytes with 60 sent, 40 stay at the front for the
        // next round.
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

void BoxSession::closeConnection(Connection& c, const std::string& why) {
    if (c.closed) return;
    // Set before anything else, so that send and activeConnection pass this connection over while
    // its call is being ended; a second close returns at the top.
    c.closed = true;
    close(c.fd);
    if (c.problems > SHOWN_PROBLEMS) {
        // With 11 problems, 8 were written out and 3 are reported here as not shown.
        const uint32_t hidden = c.problems - SHOWN_PROBLEMS;
        logLine("connection %u: %u protocol problems in all, %u not shown", c.id, c.problems, hidden);
        emitJson("{\"event\":\"protocol_summary\",\"conn\":" + std::to_string(c.id) +
                 ",\"problems\":" + std::to_string(c.problems) + ",\"not_shown\":" + std::to_string(hidden) + "}");
    }
    logLine("connection %u closed: %s", c.id, why.c_str());
    emitJson("{\"event\":\"connection_closed\",\"conn\":" + std::to_string(c.id) + ",\"reason\":" + jsonString(why) +
             "}");
    const int slot = slotOf(c.id);
    if (slot >= 0) {
        logLine("call %s ends with its connection", callText(m_calls[size_t(slot)]->call).c_str());
        dropActiveCall(size_t(slot));
    }
}

// Finds at most one place, since a setup from a connection that already has a call reuses that
// call's slot. Gives -1 when it has none.
int BoxSession::slotOf(uint32_t connId) const {
    for (size_t k = 0; k < m_calls.size(); ++k)
        if (m_calls[k] && m_calls[k]->connId == connId) return int(k);
    return -1;
}

// Compares the address without the port, because a new connection comes from a new port. The
// connection's own call is left out, as slotOf has covered it, and so are places whose connection
// is closed.
int BoxSession::sameSenderSlot(const Connection& c) {
    for (size_t k = 0; k < m_calls.size(); ++k) {
        const Connection* held = activeConnection(k);
        if (held && held->id != c.id && held->peerAddress == c.peerAddress) return int(k);
    }
    return -1;
}

// The sender of a call on screen came back on a new connection (its old one
// went dead with a link or a roam, and TCP has not told the box yet). The old
// connection hears the hang-up, so that a program still alive behind it stops
// instead of coming back for the screen, and is left to close by itself.
void BoxSession::takeOver(Connection& c, size_t slot, const cm::CallBase& call) {
    // Copied first: the send below may close the old connection, which empties the slot these
    // values come from.
    const cm::CallBase old = m_calls[slot]->call;
    const uint32_t oldConn = m_calls[slot]->connId;
    if (Connection* held = activeConnection(slot)) send(*held, callOnlyRqst(cm::MSG_HANGUP_CALL_RQST, old));
    logLine("connection %u (%s): call %s takes over call %s of connection %u, the same sender", c.id, c.peer.c_str(),
            callText(call).c_str(), callText(old).c_str(), oldConn);
    emitJson("{\"event\":\"call_taken_over\",\"conn\":" + std::to_string(c.id) + "," + numberJson(slot) +
             ",\"from_conn\":" +
             std::to_string(oldConn) + ",\"call_id\":" + std::to_string(old.callId) + ",\"call_seq\":" +
             std::to_string(old.callSeq) + "}");
    dropActiveCall(slot);
}

// Looks the connection up by its id each time, as a call holds no pointer that could outlive the
// connection. Null for a free place or when the connection is closed.
BoxSession::Connection* BoxSession::activeConnection(size_t slot) {
    if (!m_calls[slot]) return nullptr;
    for (auto& c : m_connections)
        if (!c->closed && c->id == m_calls[slot]->connId) return c.get();
    return nullptr;
}

bool BoxSession::sendToActive(size_t slot, const Bytes& message, std::string* error) {
    Connection* c = activeConnection(slot);
    if (!c) {
        *error = "no active call";
        return false;
    }
    // True from here means written or queued, not that the peer has read it. Reading closed
    // afterwards is valid even if send closed the connection, because only serve frees the entry.
    send(*c, message);
    if (c->closed) {
        *error = "the connection closed";
        return false;
    }
    return true;
}

template <class Make>
bool BoxSession::sendToAll(int slot, Make make, std::string* error) {
    // A slot of -1 means every active call. The numbers in the messages count from 1, as the
    // commands do.
    if (slot >= int(m_calls.size())) {
        *error = "no call " + std::to_string(slot + 1) + ": the box takes " + std::to_string(m_calls.size());
        return false;
    }
    if (slot >= 0 && !m_calls[size_t(slot)]) {
        *error = "no active call " + std::to_string(slot + 1);
        return false;
    }
    bool any = false, ok = true;
    for (size_t k = 0; k < m_calls.size(); ++k) {
        if (!m_calls[k] || (slot >= 0 && k != size_t(slot))) continue;
        any = true;
        std::string problem;
        // The message is built separately for each call, since it carries that call's ids. A
        // failure does not keep the remaining calls from being sent theirs, but the result is then
        // false with the last failure's text.
        if (!sendToActive(k, make(k), &problem)) {
            ok = false;
            *error = problem;
        }
    }
    if (!any) *error = "no active call";
    return any && ok;
}

void BoxSession::protocolProblem(Connection& c, const std::string& what) {
    // The eighth problem is still written, followed by the note below; from the ninth on only the
    // count grows.
    if (++c.problems > SHOWN_PROBLEMS) return;
    logLine("connection %u (%s): %s", c.id, c.peer.c_str(), what.c_str());
    emitJson("{\"event\":\"protocol\",\"conn\":" + std::to_string(c.id) + ",\"detail\":" + jsonString(what) + "}");
    if (c.problems == SHOWN_PROBLEMS)
        logLine("connection %u: further protocol problems are counted, not shown", c.id);
}

void BoxSession::askForKeyFrame(size_t slot, const std::string& why) {
    TC_ASSERT_ON(boxLoopThread());
    // Stands when the place is free, because sendToActive is then not called and sets no text.
    std::string error = "no active call";
    bool sent = m_calls[slot] && sendToActive(slot, callOnlyRqst(cm::MSG_IFRAME_RQST, m_calls[slot]->call), &error);
    logLine("key frame wanted (%s): %s", why.c_str(), sent ? "I-frame request sent" : ("not asked: " + error).c_str());
    emitJson("{\"event\":\"key_frame_request\"," + numberJson(slot) + ",\"reason\":" + jsonString(why) + ",\"sent\":" +
             (sent ? "true" : "false") + "}");
}

bool BoxSession::requestFullScreen(bool on, int slot, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    // Only one picture fills the screen, the newest request's: "every call"
    // full screen is the newest call.
    if (on && slot < 0) {
        uint64_t newest = 0;
        // Orders of 3, 7 and 5 in places 0 to 2 pick place 1. With no call at all, slot stays -1
        // and sendToAll reports that there is none.
        for (size_t k = 0; k < m_calls.size(); ++k)
            if (m_calls[k] && m_calls[k]->order > newest) newest = m_calls[k]->order, slot = int(k);
    }
    // The screen and the flags change only after the senders have been told, so a failed request
    // leaves the display choice alone. Switching off with slot -1 goes to every call.
    if (!sendToAll(slot, [&](size_t k) { return modifyCallRqst(m_calls[k]->call, on); }, error)) return false;
    for (size_t k = 0; k < m_calls.size(); ++k) {
        if (!m_calls[k] || (slot >= 0 && k != size_t(slot))) continue;
        m_calls[k]->fullScreen = on;
        if (on) takeFullScreen(k);
        else if (m_fullScreenSlot == int(k)) m_fullScreenSlot = -1;
    }
    showCalls();
    return true;
}

void BoxSession::operatorKey(char key) {
    TC_ASSERT_ON(boxLoopThread());
    std::string error;
    if (key == '0' || key == '\x1b') {
        logLine("key %s: the split screen", key == '0' ? "0" : "Escape");
        // With no call full screen the split already shows, and nothing is sent.
        if (m_fullScreenSlot >= 0 && !requestFullScreen(false, m_fullScreenSlot, &error))
            logLine("normal display not sent: %s", error.c_str());
        return;
    }
    if (key < '1' || key > '9') return;
    // The tiles are the calls with a picture, in call order.
    const size_t tile = size_t(key - '1');
    // Tiles and calls can differ: if only calls 1 and 3 have a picture, key 2 means call 3.
    // Without a composer only key 1 does anything, and only while the single call is active.
    const int slot = m_composer ? m_composer->placeOfTile(tile) : (tile == 0 && m_calls[0] ? 0 : -1);
    if (slot < 0) {
        logLine("key %c: no such tile", key);
        return;
    }
    logLine("key %c: call %d full screen", key, slot + 1);
    if (!requestFullScreen(true, slot, &error)) logLine("full screen not sent: %s", error.c_str());
}

bool BoxSession::requestKeyFrame(int slot, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    return sendToAll(slot, [&](size_t k) { return callOnlyRqst(cm::MSG_IFRAME_RQST, m_calls[k]->call); }, error);
}

// The message goes out before the calls are dropped, since the slot is what leads to the
// connection. The connection stays open, so its client can set up a new call. The ended text reads
// like "[1001:1], [1002:4]".
bool BoxSession::hangUp(int slot, std::string* ended, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    if (!sendToAll(slot, [&](size_t k) { return callOnlyRqst(cm::MSG_HANGUP_CALL_RQST, m_calls[k]->call); }, error))
        return false;
    ended->clear();
    for (size_t k = 0; k < m_calls.size(); ++k) {
        if (!m_calls[k] || (slot >= 0 && k != size_t(slot))) continue;
        *ended += (ended->empty() ? "" : ", ") + callText(m_calls[k]->call);
        dropActiveCall(k);
    }
    return true;
}

size_t BoxSession::dropAll() {
    TC_ASSERT_ON(boxLoopThread());
    size_t count = 0;
    // Closing leaves the list itself unchanged, so walking it here is valid; the entries go at the
    // next serve.
    for (auto& c : m_connections)
        if (!c->closed) {
            closeConnection(*c, "dropped on command");
            ++count;
        }
    return count;
}

size_t BoxSession::openConnections() const {
    TC_ASSERT_ON(boxLoopThread());
    return size_t(std::count_if(m_connections.begin(), m_connections.end(),
                                [](const std::unique_ptr<Connection>& c) { return !c->closed; }));
}

std::string BoxSession::activeJson(size_t slot, const ActiveCall& a) {
    return "{" + numberJson(slot) + ",\"call_id\":" + std::to_string(a.call.callId) + ",\"call_seq\":" + std::to_string(a.call.callSeq) +
           ",\"connected\":" + (a.connected ? "true" : "false") + ",\"fullscreen\":" +
           (a.fullScreen ? "true" : "false") + ",\"device\":" + jsonString(a.device) + "}";
}

std::string BoxSession::callJson() const {
    TC_ASSERT_ON(boxLoopThread());
    // The newest call is the one with the highest order, not the one in the highest place, since a
    // freed place is used again.
    int newest = -1;
    for (size_t k = 0; k < m_calls.size(); ++k)
        if (m_calls[k] && (newest < 0 || m_calls[k]->order > m_calls[size_t(newest)]->order)) newest = int(k);
    return newest >= 0 ? activeJson(size_t(newest), *m_calls[size_t(newest)]) : "null";
}

std::string BoxSession::callJson(size_t slot) const {
    TC_ASSERT_ON(boxLoopThread());
    return slot < m_calls.size() && m_calls[slot] ? activeJson(slot, *m_calls[slot]) : "null";
}

std::string BoxSession::callsJson() const {
    TC_ASSERT_ON(boxLoopThread());
    std::string out;
    // A free place is written as null so that the position still gives the call number: with calls
    // 1 and 3 active on a box of four, the second and fourth entries are null.
    for (size_t k = 0; k < m_calls.size(); ++k)
        out += (out.empty() ? "" : ",") + (m_calls[k] ? activeJson(k, *m_calls[k]) : std::string("null"));
    return "[" + out + "]";
}

namespace {
bool expired(double limitS, BoxSession::Clock::time_point since, BoxSession::Clock::time_point now) {
    // A limit of 0 or less switches the check off. With a limit of 10, 9.9 seconds is still in
    // time and exactly 10 is not.
    return limitS > 0 && now - since >= std::chrono::duration<double>(limitS);
}
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}
}  // namespace

// Runs on every pass of the loop, events or not. It closes connections that do not log in in time,
// then ends calls whose media never starts or has stopped; a call that ends this way leaves its
// connection open.
void BoxSession::enforceLimits(Clock::time_point now) {
    TC_ASSERT_ON(boxLoopThread());
    for (auto& c : m_connections)
        if (!c->closed && !c->loggedIn && expired(m_limits.loginS, c->accepted, now))
            closeConnection(*c, "no login within " + seconds(m_limits.loginS));
    for (size_t k = 0; k < m_calls.size(); ++k) {
        std::optional<ActiveCall>& active = m_calls[k];
        if (!active) continue;
        const uint64_t packets = m_receivers[k]->mediaPackets();
        // Any change of the count is taken as media. The time noted is that of this pass, so it
        // can be later than the packet itself by about one poll slice.
        if (packets != active->packets) {
            active->packets = packets;
            active->mediaStarted = true;
            active->lastMedia = now;
        }
        // Two clocks: until the first packet the time counts from the setup, after it from the
        // last change seen. A call is therefore never held to both limits in one pass.
        if (!active->mediaStarted && expired(m_limits.mediaStartS, active->since, now))
            endActiveCall(k, "no media within " + seconds(m_limits.mediaStartS) + " of the setup");
        else if (active->mediaStarted && expired(m_limits.mediaSilenceS, active->lastMedia, now))
            endActiveCall(k, "no media for " + seconds(m_limits.mediaSilenceS));
    }
}

void BoxSession::endActiveCall(size_t slot, const std::string& why) {
    // Copied for the log and the event, because the send can close the connection and empty the
    // slot before they are written.
    const cm::CallBase call = m_calls[slot]->call;
    const uint32_t connId = m_calls[slot]->connId;
    if (Connection* c = activeConnection(slot)) send(*c, callOnlyRqst(cm::MSG_HANGUP_CALL_RQST, call));
    logLine("connection %u: call %s hung up: %s", connId, callText(call).c_str(), why.c_str());
    emitJson("{\"event\":\"call_timeout\",\"conn\":" + std::to_string(connId) + "," + numberJson(slot) +
             ",\"call_id\":" +
             std::to_string(call.callId) + ",\"call_seq\":" + std::to_string(call.callSeq) +
             ",\"reason\":" + jsonString(why) + "}");
    dropActiveCall(slot);
}

// The others are laid out again without it; the sound goes to whom it now belongs.
void BoxSession::dropActiveCall(size_t slot) {
    // The slot is emptied first and the full-screen mark cleared before showCalls, which then
    // picks the screen and the sound from the calls that remain.
    m_calls[slot].reset();
    m_receivers[slot]->endCall();
    if (m_composer) m_composer->callEnded(slot);
    if (m_fullScreenSlot == int(slot)) m_fullScreenSlot = -1;
    showCalls();
}

void BoxSession::takeFullScreen(size_t slot) {
    const int before = m_fullScreenSlot;
    // Set before the displaced sender is told: if that send closes its connection, dropActiveCall
    // finds the mark already on the new call and leaves it there.
    m_fullScreenSlot = int(slot);
    if (before < 0 || before == int(slot) || !m_calls[size_t(before)]) return;
    // Its sender's button must read "full screen" no more.
    std::optional<ActiveCall>& displaced = m_calls[size_t(before)];
    // Must come before the send, which may empty this slot; displaced is not used after it.
    displaced->fullScreen = false;
    std::string error;
    if (!sendToActive(size_t(before), modifyCallRqst(displaced->call, false), &error))
        logLine("call %d: normal display not sent: %s", before + 1, error.c_str());
    logLine("call %zu full screen in place of call %d", slot + 1, before + 1);
}

// The box's window itself keeps the state the operator gave it (--fullscreen):
// a sender's "full screen" is its picture filling the screen, in the window.
void BoxSession::showCalls() {
    // A full-screen call is the one heard, and both searches below are then skipped. Otherwise it
    // is the newest call: orders 4 and 6 in places 0 and 2 make place 2 heard.
    int heard = m_fullScreenSlot;
    uint64_t newest = 0;
    for (size_t k = 0; heard < 0 && k < m_calls.size(); ++k)
        if (m_calls[k] && m_calls[k]->order > newest) newest = m_calls[k]->order;
    for (size_t k = 0; heard < 0 && k < m_calls.size(); ++k)
        if (m_calls[k] && m_calls[k]->order == newest) heard = int(k);
    // With no call active, heard is -1 and every receiver is switched to heard; otherwise exactly
    // one is.
    for (size_t k = 0; k < m_receivers.size(); ++k) m_receivers[k]->setHeard(heard < 0 || int(k) == heard);
    if (!m_composer) return;
    m_composer->setFullScreen(m_fullScreenSlot);
    m_composer->setSoundPlace(heard);
}

}  // namespace box
