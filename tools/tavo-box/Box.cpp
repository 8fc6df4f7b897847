/*
 * Opens the box's sockets, then serves them from one poll loop until something ends it. The
 * constructor builds screen, composer, receivers, session and control channel; start binds and
 * starts them and prints the ready line; run must come after a successful start. Each pass of run
 * rebuilds one descriptor list, hands each owner its part of the results, then does the timed
 * work. Control lines come back into Box through command, on the loop thread, and change the same
 * session, receivers and quit flag that the loop uses. A receiver, a session call and a composer
 * place are tied together by sharing one index.
 */
#include "Box.h"
#include "BoxThread.h"

#include "Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

namespace box {

namespace {

// The longest wait in poll. Composer and receiver polling, operator keys and the time limits have
// no descriptor of their own, so they are looked at after at most about 50 ms, some 20 times a
// second on an idle box.
constexpr int POLL_SLICE_MS = 50;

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
    // Non-blocking, so that an accept or a read whose event has gone by the time it is made
    // returns at once instead of holding up the whole loop.
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = "socket: " + errnoText();
        return -1;
    }
    int one = 1;
    // Lets a restarted box bind its port again while old connections on it still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = "cannot bind " + address + ":" + std::to_string(port) + ": " + errnoText();
        // Closed only after the error text is built, because close may overwrite errno.
        close(fd);
        return -1;
    }
    // Port 0 lets the system choose, so the port really bound is read back. The ready line, the
    // discovery reply and the idle screen name this one, not the configured one.
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = ntohs(sa.sin_port);
    return fd;
}

// The receivers of a box that takes `count` calls. Above one call, call K
// receives video on base + 4K and its sound on base + 4K + 2 (any free ports
// when the base is 0), each picture a tile of the composed screen.
std::vector<std::unique_ptr<Receiver>> makeReceivers(const ReceiverConfig& first, int count, PictureScreen* screen,
                                                     Composer* composer) {
    std::vector<std::unique_ptr<Receiver>> out;
    for (int k = 0; k < count; ++k) {
        // With a base of 5000 and four calls the pairs are 5000/5002, 5004/5006, 5008/5010 and
        // 5012/5014; a configured audio port is then replaced. With one call, or base 0, the
        // configured ports pass through as they are.
        ReceiverConfig c = first;
        c.place = size_t(k);
        if (count > 1 && first.videoPort != 0) {
            c.videoPort = first.videoPort + 4 * k;
            c.audioPort = c.videoPort + 2;
        }
        out.push_back(count > 1 ? std::make_unique<Receiver>(c, nullptr, composer)
                                : std::make_unique<Receiver>(c, screen));
    }
    return out;
}

// Null when there is nothing to compose: headless, or a single call that draws straight on the
// screen. The rest of the box tests this pointer to tell the two arrangements apart.
std::unique_ptr<Composer> makeComposer(PictureScreen* screen, int count) {
    if (!screen || count < 2) return nullptr;
    return std::make_unique<Composer>(*screen, size_t(count));
}

// Command and detail pass through jsonString, as both can hold text typed by the operator, which
// must not break the one-line JSON.
std::string reply(const std::string& command, bool ok, const std::string& detail) {
    return "{\"event\":\"reply\",\"command\":" + jsonString(command) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"detail\":" + jsonString(detail) + "}";
}

}  // namespace

// The config is moved into m_config first, so every later initialiser reads m_config and not the
// emptied parameter. Each member also uses those before it: the composer needs the screen, the
// receivers need both, and the session keeps pointers to the receivers and the composer.
Box::Box(BoxConfig config)
    : m_config(std::move(config)),
      m_screen(m_config.receiver.headless ? nullptr : std::make_unique<PictureScreen>(m_config.screen)),
      m_composer(makeComposer(m_screen.get(), m_config.maxSenders)),
      m_receivers(makeReceivers(m_config.receiver, m_config.maxSenders, m_screen.get(), m_composer.get())),
      m_session(m_receivers, m_composer.get(), m_config.refuse, m_config.firstCallId, m_config.limits),
      m_control([this](const std::string& line) { return command(line); }) {}

// Also cleans up after a start that failed half way: a descriptor that was never opened is still
// -1 and is skipped.
Box::~Box() {
    for (int fd : {m_discoveryFd, m_listenFd})
        if (fd >= 0) close(fd);
}

// Stops at the first failure with the reason in error; what is open by then stays in the members
// for the destructor. The listener is bound first because its real port goes into the identity
// that discovery replies carry.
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
    if (!m_config.controlPath.empty() && !m_control.listen(m_config.controlPath, error)) return false;
    // The composer starts before the receivers that feed it; run stops them in the opposite order.
    if (m_composer && !m_composer->start(error)) return false;
    for (auto& r : m_receivers)
        if (!r->start(error)) return false;
    const Receiver& first = *m_receivers.front();
    IdleInfo idle;
    idle.name = m_config.identity.name;
    idle.bindAddress = m_config.bindAddress;
    idle.signallingPort = m_signallingPort;
    // -1 stands for "off" here and for the audio ports below; the ready line writes null for the
    // same cases.
    idle.discoveryPort = m_discoveryFd >= 0 ? int(m_discoveryPort) : -1;
    idle.videoPort = first.videoPort();
    idle.audioPort = m_config.receiver.audio ? int(first.audioPort()) : -1;
    if (m_receivers.size() > 1)
        for (const auto& r : m_receivers) {
            idle.videoPorts.push_back(r->videoPort());
            idle.audioPorts.push_back(m_config.receiver.audio ? int(r->audioPort()) : -1);
        }
    if (m_screen) m_screen->setIdleInfo(std::move(idle));
    if (m_config.controlStdin) m_control.takeStdin();

    const BoxVersion& v = m_config.identity.version;
    std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    // Printed only once every socket is bound and the receivers have started, so a script that
    // waits for this line can use the ports in it at once.
    emitJson("{\"event\":\"ready\",\"pid\":" + std::to_string(getpid()) +
             ",\"signalling_port\":" + std::to_string(m_signallingPort) +
             ",\"discovery_port\":" + (m_discoveryFd >= 0 ? std::to_string(m_discoveryPort) : "null") +
             ",\"video_port\":" + std::to_string(first.videoPort()) +
             ",\"audio_port\":" + (m_config.receiver.audio ? std::to_string(first.audioPort()) : "null") +
             portLists() +
             ",\"control\":" + (m_control.listening() ? jsonString(m_control.path()) : "null") +
             ",\"name\":" + jsonString(m_config.identity.name) + ",\"serial\":" + jsonString(m_config.identity.serial) +
             ",\"version\":" + jsonString(version) + "}");
    logLine("ready: signalling %s:%u, discovery %s, video port %u, audio port %u", m_config.bindAddress.c_str(),
            m_signallingPort, m_discoveryFd >= 0 ? std::to_string(m_discoveryPort).c_str() : "off",
            first.videoPort(), first.audioPort());
    return true;
}

int Box::run(int stopFd) {
    // This thread holds the loop role until run returns.
    struct LoopRole {
        // Tied to scope so that every way out of run gives the role back. Teardown after run then
        // passes the thread checks, since they accept an unbound role.
        LoopRole() { boxLoopThread().bind(); }
        ~LoopRole() { boxLoopThread().unbind(); }
    } role;
    using Clock = std::chrono::steady_clock;
    // Worked out even when timeoutS is 0, but compared only when it is above 0. A value of 2.5
    // gives 2500 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t(m_config.timeoutS * 1000));
    std::string why = "quit";
    while (!m_quit) {
        std::vector<pollfd> fds;
        auto watch = [&fds](int fd, short events) { fds.push_back(pollfd{fd, events, 0}); };
        watch(stopFd, POLLIN);
        watch(m_listenFd, POLLIN);
        // Added even when discovery is off: poll ignores a descriptor of -1 and leaves its revents
        // at 0. That keeps the listener at index 1, discovery at 2 and the receivers from 3 on.
        watch(m_discoveryFd, POLLIN);
        const size_t firstWake = fds.size();
        for (auto& r : m_receivers) watch(r->wakeFd(), POLLIN);
        const size_t firstControl = fds.size();
        m_control.watch(fds);
        const size_t firstConnection = fds.size();
        m_session.watch(fds);

        int n = poll(fds.data(), fds.size(), POLL_SLICE_MS);
        // An interrupted poll is no error: the pass skips the descriptors and goes on with the
        // timed work.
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
            // Accepting before the session serves is fine for the indexes: new connections go to
            // the end of its list, and serve stops at the number that watch recorded.
            if (fds[1].revents) m_session.accept(m_listenFd);
            if (fds[2].revents) answerProbe();
            for (size_t k = 0; k < m_receivers.size(); ++k) {
                std::string wanted;
                if (fds[firstWake + k].revents && m_receivers[k]->takeKeyFrameRequest(&wanted))
                    m_session.askForKeyFrame(k, wanted);
            }
            // Commands run inside this call and may close connections. Those stay listed, marked
            // closed, until the session's serve below, so the entries from firstConnection on
            // still line up with them.
            m_control.serve(fds, firstControl);
            m_session.serve(fds, firstConnection);
        }
        if (m_composer) m_composer->poll();
        for (auto& r : m_receivers) r->pollBus();
        if (m_screen)
            for (char key : m_screen->takeKeys()) m_session.operatorKey(key);
        m_session.enforceLimits(Clock::now());
        if (m_config.exitAfterFrames && framesDecoded() >= m_config.exitAfterFrames) {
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
    // The snapshot and the statistics come before the receivers and the composer are stopped,
    // while the last picture and the active calls are still there.
    if (!m_config.snapshotOnExit.empty()) {
        std::string error;
        if (!snapshot(m_config.snapshotOnExit, &error)) {
            logLine("snapshot %s not written: %s", m_config.snapshotOnExit.c_str(), error.c_str());
            // A missing exit snapshot changes the exit code to 3, but the statistics are still
            // printed and everything is still stopped.
            rc = 3;
        }
    }
    emitJson(statsLine());
    for (auto& r : m_receivers) r->stop();
    if (m_composer) m_composer->stop();
    return rc;
}

void Box::answerProbe() {
    TC_ASSERT_ON(boxLoopThread());
    // One byte more than a probe, so that a datagram that is too long shows by its size; one
    // longer still sets MSG_TRUNC, which checkProbe gets as well.
    uint8_t data[discovery::kProbeSize + 1];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Takes one datagram a pass; poll reports those still queued again on the next one.
    ssize_t n = recvmsg(m_discoveryFd, &msg, 0);
    if (n < 0) return;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    // Counted before it is even looked at: bad datagrams must not become log lines
    // any faster than good ones become replies.
    switch (m_probeLimiter.take(ntohl(from.sin_addr.s_addr), std::chrono::steady_clock::now())) {
    case ProbeLimiter::Verdict::Take: break;
    // Only the first datagram over the rate is logged; the ones after it end as Drop, without a
    // line.
    case ProbeLimiter::Verdict::DropFirst:
        logLine("discovery datagrams from %s: more than %g a second, the rest are dropped unanswered", addr,
                ProbeLimiter::kPerSecond);
        return;
    case ProbeLimiter::Verdict::Drop: return;
    }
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

// What the screen shows: the composed picture; for one call (or headless) its last picture.
bool Box::snapshot(const std::string& path, std::string* error) {
    // With a composer the tiles are saved together. Otherwise there is one receiver or no screen,
    // and the first receiver stands for the box, even if a later one has a picture.
    if (m_composer) return m_composer->snapshot(path, error);
    return m_receivers.front()->snapshot(path, error);
}

uint64_t Box::framesDecoded() const {
    uint64_t frames = 0;
    for (const auto& r : m_receivers) frames += r->framesDecoded();
    return frames;
}

// Above one call: every call's ports, in call order.
std::string Box::portLists() const {
    // Starts with a comma because it is spliced into the ready line. Two calls from base 5000 give
    // ,"video_ports":[5000,5004],"audio_ports":[5002,5006]; without audio the second list holds
    // null for each call.
    if (m_receivers.size() < 2) return {};
    std::string video, audio;
    for (const auto& r : m_receivers) {
        video += (video.empty() ? "" : ",") + std::to_string(r->videoPort());
        audio += (audio.empty() ? "" : ",") + (m_config.receiver.audio ? std::to_string(r->audioPort()) : "null");
    }
    return ",\"video_ports\":[" + video + "],\"audio_ports\":[" + audio + "]";
}

std::string Box::statsLine() const {
    TC_ASSERT_ON(boxLoopThread());
    // The first call's stream as before; above one call, every call's too.
    std::string streams;
    if (m_receivers.size() > 1) {
        // First gathers the receivers' objects with commas between them; the next line wraps that
        // text into the array and adds the calls.
        for (const auto& r : m_receivers) streams += (streams.empty() ? "{" : ",{") + r->statsJson() + "}";
        streams = ",\"streams\":[" + streams + "],\"calls\":" + m_session.callsJson();
        if (m_composer) streams += "," + m_composer->layoutJson();
    }
    // The leading stream members are those of the first receiver, while "call" is the newest call,
    // which may sit in another place. The "streams" and "calls" arrays match by position.
    return "{\"event\":\"stats\"," + m_receivers.front()->statsJson() + streams +
           ",\"connections\":" + std::to_string(m_session.openConnections()) +
           ",\"probes_answered\":" + std::to_string(m_probesAnswered) +
           ",\"probes_dropped\":" + std::to_string(m_probeLimiter.dropped()) + ",\"call\":" + m_session.callJson() + "}";
}

// One call's stream and call: the members of the statistics line for it alone.
std::string Box::callStatsLine(size_t slot) const {
    TC_ASSERT_ON(boxLoopThread());
    // The slot must be a valid receiver index; command makes sure of that through callNumber.
    return "{\"event\":\"stats\",\"call_number\":" + std::to_string(slot + 1) + "," + m_receivers[slot]->statsJson() +
           ",\"call\":" + m_session.callJson(slot) + "}";
}

std::string Box::command(const std::string& line) {
    TC_ASSERT_ON(boxLoopThread());
    std::istringstream in(line);
    std::string word, arg;
    in >> word;
    // The argument is the rest of the line, inner spaces included, so a snapshot file name may
    // contain them.
    std::getline(in >> std::ws, arg);
    std::string error;
    auto onOff = [&](bool* out) {
        if (arg == "on") *out = true;
        else if (arg == "off") *out = false;
        else return false;
        return true;
    };
    // An optional call number at the end of the arguments: its place, -1 for
    // none; false when the word there is no call number of this box.
    auto callNumber = [&](int* slot) {
        *slot = -1;
        const size_t space = arg.find_last_of(' ');
        const std::string last = space == std::string::npos ? arg : arg.substr(space + 1);
        if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) return true;
        // Call numbers have one digit, so "12" fails here, and so does "5" on a box of four calls.
        // A last word that is not all digits was passed over above and stays in the argument.
        if (last.size() > 1 || last[0] < '1' || last[0] - '0' > int(m_receivers.size())) return false;
        *slot = last[0] - '1';
        // Cuts the number and the spaces before it: "on 2" leaves "on" with slot 1, and "2" alone
        // leaves nothing, which is what the commands without other arguments check for.
        arg = space == std::string::npos ? "" : arg.substr(0, arg.find_last_not_of(' ', space) + 1);
        return true;
    };
    const std::string calls = "a call number is 1 to " + std::to_string(m_receivers.size());
    int slot = -1;
    if (word == "stats") {
        if (!callNumber(&slot) || !arg.empty()) return reply(word, false, "usage: stats [CALL]; " + calls);
        // Without a number the whole box is reported; with one, only that call's stream and call,
        // even if its place is free.
        return slot < 0 ? statsLine() : callStatsLine(size_t(slot));
    }
    if (word == "fullscreen") {
        bool on = false;
        if (!callNumber(&slot) || !onOff(&on)) return reply(word, false, "usage: fullscreen on|off [CALL]; " + calls);
        if (!m_session.requestFullScreen(on, slot, &error)) return reply(word, false, error);
        return reply(word, true, on ? "full screen requested" : "normal display requested");
    }
    if (word == "iframe") {
        if (!callNumber(&slot) || !arg.empty()) return reply(word, false, "usage: iframe [CALL]; " + calls);
        if (!m_session.requestKeyFrame(slot, &error)) return reply(word, false, error);
        return reply(word, true, "I-frame requested");
    }
    if (word == "hangup") {
        if (!callNumber(&slot) || !arg.empty()) return reply(word, false, "usage: hangup [CALL]; " + calls);
        std::string ended;
        if (!m_session.hangUp(slot, &ended, &error)) return reply(word, false, error);
        return reply(word, true, "hung up " + ended);
    }
    if (word == "drop") {
        return reply(word, true, std::to_string(m_session.dropAll()) + " connection(s) dropped");
    }
    if (word == "snapshot") {
        // No call number is looked for here, so a file name that ends in a digit is kept whole.
        if (arg.empty()) return reply(word, false, "usage: snapshot FILE");
        if (!snapshot(arg, &error)) return reply(word, false, error);
        return reply(word, true, arg);
    }
    if (word == "refuse") {
        bool on = false;
        if (!onOff(&on)) return reply(word, false, "usage: refuse on|off");
        m_session.setRefuse(on);
        return reply(word, true, on ? "setups are answered -15" : "setups are accepted");
    }
    if (word == "quit") {
        // Only sets the flag. The loop tests it at the top of the next pass, so the reply is
        // returned first and the current pass is completed.
        m_quit = true;
        return reply(word, true, "stopping");
    }
    if (word == "help")
        return reply(word, true,
                     "fullscreen on|off [CALL], iframe [CALL], hangup [CALL], drop, stats [CALL], snapshot FILE, "
                     "refuse on|off, quit");
    return reply(word, false, "unknown command; try help");
}

}  // namespace box
