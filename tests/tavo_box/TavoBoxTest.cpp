// The tavo-box program driven from outside, on loopback only: a scripted client
// over real TCP, discovery probes over real UDP, and a real GStreamer sender for
// the RTP streams. The box runs as a child process; its JSON lines on standard
// output are what the tests wait on.
#include "Pitch.h"
#include "TesselPdu.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto WAIT = std::chrono::seconds(30);  // generous: a slow machine must pass

// The value of a top-level "key": in a JSON line (numbers, strings, literals).
std::string field(const std::string& line, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\":(\"[^\"]*\"|[-0-9.]+|true|false|null)");
    if (!std::regex_search(line, m, re)) return "";
    std::string v = m[1];
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}
long num(const std::string& line, const std::string& key) {
    std::string v = field(line, key);
    return v.empty() || v == "null" ? -1 : std::stol(v);
}
bool isEvent(const std::string& line, const std::string& event) { return field(line, "event") == event; }

// One tavo-box process with pipes to its standard input and output.
class BoxProcess {
public:
    explicit BoxProcess(std::vector<std::string> args) {
        // Everything the child needs is made before fork: other threads (GStreamer's)
        // may hold the allocator's lock at that moment.
        std::vector<char*> argv{const_cast<char*>(TAVO_BOX_PATH)};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execv(TAVO_BOX_PATH, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_reader = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[4096];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                buf.append(chunk, size_t(n));
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_lines.push_back(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                    m_changed.notify_all();
                }
            }
            close(fd);
            std::lock_guard<std::mutex> g(m_lock);
            m_eof = true;
            m_changed.notify_all();
        });
        m_ready = waitLine([](const std::string& l) { return isEvent(l, "ready"); });
    }

    ~BoxProcess() {
        if (m_pid > 0) stop();
    }

    const std::string& ready() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    int port(const char* which) const { return int(num(m_ready, which)); }

    // The first line from `from` on that satisfies `pred`; empty after WAIT.
    std::string waitLine(const std::function<bool(const std::string&)>& pred, size_t* from = nullptr) {
        std::unique_lock<std::mutex> g(m_lock);
        size_t i = from ? *from : 0;
        const auto deadline = Clock::now() + WAIT;
        for (;;) {
            for (; i < m_lines.size(); ++i) {
                if (pred(m_lines[i])) {
                    if (from) *from = i + 1;
                    return m_lines[i];
                }
            }
            if (m_eof || m_changed.wait_until(g, deadline) == std::cv_status::timeout) return "";
        }
    }
    std::string waitEvent(const std::string& event, size_t* from = nullptr) {
        return waitLine([&](const std::string& l) { return isEvent(l, event); }, from);
    }
    // Among the lines from `from` on.
    bool sawEvent(const std::string& event, size_t from = 0) {
        std::lock_guard<std::mutex> g(m_lock);
        return std::any_of(m_lines.begin() + std::min(from, m_lines.size()), m_lines.end(),
                           [&](const std::string& l) { return isEvent(l, event); });
    }
    size_t lineCount() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines.size();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }

    // Sends one command on standard input and returns its reply line.
    std::string command(const std::string& line) {
        size_t from = lineCount();
        std::string text = line + "\n";
        EXPECT_EQ(ssize_t(text.size()), write(m_stdin, text.data(), text.size()));
        // A stats command is answered with a stats line, or with a reply when it is refused.
        const bool stats = line.rfind("stats", 0) == 0;
        return waitLine([&](const std::string& l) { return isEvent(l, "reply") || (stats && isEvent(l, "stats")); },
                        &from);
    }

    // Waits, bounded, until the statistics satisfy `pred`; returns the last line.
    std::string statsUntil(const std::function<bool(const std::string&)>& pred) {
        std::string last;
        const auto deadline = Clock::now() + WAIT;
        while (Clock::now() < deadline) {
            last = command("stats");
            if (pred(last)) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling interval, not a wait for state
        }
        return last;
    }

    // SIGTERM, then the exit status; the final stats line is among the lines.
    int stop() {
        kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + WAIT;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_pid = -1;
        close(m_stdin);
        if (m_reader.joinable()) m_reader.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_eof = false;
    std::string m_ready;
};

// ---- a scripted signalling client --------------------------------------------

class Client {
public:
    // To the box on `to` (loopback unless named), from `from` when named.
    explicit Client(int port, const char* to = "127.0.0.1", const char* from = nullptr) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (from) {
            inet_pton(AF_INET, from, &sa.sin_addr);
            if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
        }
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, to, &sa.sin_addr);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~Client() { close(m_fd); }
    bool connected() const { return m_connected; }

    void sendRaw(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(ssize_t(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }

    // One message from the box, header included; empty on close or after WAIT.
    std::vector<uint8_t> receive() {
        std::vector<uint8_t> msg(cm::PDU_HEADER_LEN);
        if (!readExactly(msg.data(), msg.size())) return {};
        cm::PduHeader h{};
        cm::decodeBase(msg.data(), msg.size(), &h);
        if (h.bodyLen > 65536) return {};
        msg.resize(cm::PDU_HEADER_LEN + h.bodyLen);
        if (!readExactly(msg.data() + cm::PDU_HEADER_LEN, h.bodyLen)) return {};
        return msg;
    }

    // True when the box closed the connection (within WAIT).
    bool closedByBox() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(WAIT).count())) <= 0) return false;
        char c;
        return recv(m_fd, &c, 1, 0) <= 0;
    }

    std::vector<uint8_t> login(const char* user) {
        std::vector<uint8_t> m(cm::PDU_HEADER_LEN + cm::LOGIN_RQST_BODY_LEN);
        cm::PduHeader h = cm::makeHeader(cm::MSG_LOGIN_RQST, cm::LOGIN_RQST_BODY_LEN);
        cm::LoginRqst rq{};
        cm::copyText(rq.userName, user);
        cm::encodeBase(m.data(), &h);
        cm::encodeLoginRqst(m.data() + cm::PDU_HEADER_LEN, &rq);
        sendRaw(m);
        return receive();
    }

    // Logs in and sets up; returns the setup result (and the ports when accepted).
    int32_t loginAndSetup(cm::CallBase* call, uint32_t* videoPort = nullptr, uint32_t* audioPort = nullptr,
                          const char* device = "test-pc") {
        std::vector<uint8_t> rsp = login("pc-client");
        cm::LoginRsp lr{};
        if (rsp.empty() || cm::decodeLoginRsp(rsp.data() + 28, rsp.size() - 28, &lr) != 0) return 99;
        call->callId = lr.callId;
        call->callSeq = ++m_seq;
        std::vector<uint8_t> m(cm::PDU_HEADER_LEN + cm::SETUP_CALL_RQST_BODY_LEN);
        cm::PduHeader h = cm::makeHeader(cm::MSG_SETUP_CALL_RQST, cm::SETUP_CALL_RQST_BODY_LEN);
        cm::_CallInfo info{};
        cm::_MediaDesp desp{};
        desp.type = 3;
        cm::UserEquipmentInfo eq{};
        cm::copyText(eq.deviceName, device);
        cm::copyText(eq.ipAddress, "127.0.0.1");
        cm::copyText(eq.macAddress, "00-00-00-00-00-00");
        eq.deviceType = 5;
        cm::copyText(eq.versionA, "0.0.00000");
        cm::copyText(eq.versionB, "0.0.0.0");
        cm::encodeBase(m.data(), &h);
        cm::encodeSetupCallRqst(m.data() + 28, call, &info, &desp, &eq);
        sendRaw(m);
        std::vector<uint8_t> answer = receive();
        cm::CallBase cb{};
        int32_t result = 0;
        cm::_MediaDesp remote{};
        if (answer.empty() || cm::decodeSetupCallRsp(answer.data() + 28, answer.size() - 28, &cb, &result, &remote))
            return 98;
        EXPECT_EQ(*call, cb);
        if (videoPort) *videoPort = remote.videoAddr.port;
        if (audioPort) *audioPort = remote.audioAddr.port;
        return result;
    }

    void connectCall(const cm::CallBase& call, uint32_t w, uint32_t h) {
        std::vector<uint8_t> m(cm::PDU_HEADER_LEN + cm::CALL_MEDIA_BODY_LEN);
        cm::PduHeader hd = cm::makeHeader(cm::MSG_CONNECT_CALL_RQST, cm::CALL_MEDIA_BODY_LEN);
        cm::_MediaDesp d;
        std::memset(&d, 0xFF, sizeof d);
        d.type = 3;
        d.videoFormat.codec = 12;
        d.videoFormat.payloadType = 96;
        d.videoFormat.width = w;
        d.videoFormat.height = h;
        d.videoFormat.frameRate = 30;
        d.videoFormat.maxBitrate = 4000;
        cm::encodeBase(m.data(), &hd);
        cm::encodeCallBase(m.data() + 28, &call);
        cm::encodeMediaDesp(m.data() + 36, sizeof d, &d);
        sendRaw(m);
    }

    void modifyCall(const cm::CallBase& call, bool fullScreen) {
        std::vector<uint8_t> m(cm::PDU_HEADER_LEN + cm::CALL_MEDIA_BODY_LEN);
        cm::PduHeader hd = cm::makeHeader(cm::MSG_MODIFY_CALL_RQST, cm::CALL_MEDIA_BODY_LEN);
        cm::_MediaDesp d{};
        d.type = 3;
        d.videoFormat.width = d.videoFormat.height = fullScreen ? 0xFFFFFFFFu : 0u;
        cm::encodeBase(m.data(), &hd);
        cm::encodeCallBase(m.data() + 28, &call);
        cm::encodeMediaDesp(m.data() + 36, cm::CALL_MEDIA_BODY_LEN, &d);
        sendRaw(m);
    }

    void hangUp(const cm::CallBase& call) {
        std::vector<uint8_t> m(cm::PDU_HEADER_LEN + cm::CALL_BASE_BODY_LEN);
        cm::PduHeader hd = cm::makeHeader(cm::MSG_HANGUP_CALL_RQST, cm::CALL_BASE_BODY_LEN);
        cm::encodeBase(m.data(), &hd);
        cm::encodeCallBase(m.data() + 28, &call);
        sendRaw(m);
    }

private:
    bool readExactly(uint8_t* p, size_t n) {
        const auto deadline = Clock::now() + WAIT;
        while (n > 0) {
            pollfd pf{m_fd, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || poll(&pf, 1, int(left)) <= 0) return false;
            ssize_t r = recv(m_fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    uint32_t m_seq = 0;
};

cm::PduHeader headerOf(const std::vector<uint8_t>& m) {
    cm::PduHeader h{};
    cm::decodeBase(m.data(), m.size(), &h);
    return h;
}

cm::CallBase callOf(const std::vector<uint8_t>& m) {
    cm::CallBase cb{};
    if (m.size() >= 36) cm::decodeCallBase(m.data() + 28, m.size() - 28, &cb);
    return cb;
}

// A sender's call: the box shows and plays only the media of the call's
// sender (from the address of its signalling connection).
struct Call {
    explicit Call(int signallingPort) : client(signallingPort) {
        EXPECT_EQ(0, client.loginAndSetup(&call)) << "no call";
    }
    Client client;
    cm::CallBase call{};
};

// A box of one call (as a box was before it took several; `extra` may name
// another --max-senders, the last one counts).
std::vector<std::string> boxArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"--headless", "--bind", "127.0.0.1", "--port", "0", "--discovery-bind", "127.0.0.1",
                               "--discovery-port", "0", "--rtp-bind", "127.0.0.1", "--timeout", "120",
                               "--max-senders", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// ---- discovery -----------------------------------------------------------------

std::vector<uint8_t> probe(uint32_t magic, uint32_t seq) {
    std::vector<uint8_t> p(80, 0);
    for (int i = 0; i < 4; ++i) {
        p[size_t(i)] = uint8_t(magic >> (8 * i));
        p[size_t(8 + i)] = uint8_t(seq >> (8 * i));
    }
    return p;
}

// A bad command line: exit code 1 and one line on standard error that names
// the option, not the whole usage text.
TEST(TavoBox, BadOptionIsOneLine) {
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"--bogus", "bad option --bogus"},
        {"--headless=3", "bad option --headless=3"},
        {"--port", "--port needs a value"},
        {"--port abc", "bad value 'abc' for --port"},
        {"--timeout 0", "bad value '0' for --timeout"},
        // Beyond the clock's range, or no number: refused, not an instant stop.
        {"--timeout 1e10", "bad value '1e10' for --timeout (more than 0, at most 1000000 seconds)"},
        {"--timeout inf", "bad value 'inf' for --timeout"},
        {"--timeout nan", "bad value 'nan' for --timeout"},
        {"--name ''", "--name needs a name that is not empty"},
        {"--video-port 65535", "bad value '65535' for --video-port (0 to 65534: the RTCP port is the next one)"},
        {"--box-version 1.2", "bad value '1.2' for --box-version"},
        {"--max-senders 0", "bad value '0' for --max-senders"},
        {"--max-senders 5", "bad value '5' for --max-senders"},
        {"--max-senders 2 --audio-port 5000", "--audio-port cannot be used with --max-senders above 1"},
        {"--max-senders 4 --video-port 65522", "--video-port 65522 leaves no room for the ports of 4 calls (at most 65520)"},
        // Four calls unless told otherwise.
        {"--video-port 65530", "--video-port 65530 leaves no room for the ports of 4 calls (at most 65520)"},
        {"extra", "bad value 'extra' for argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Standard error only; the arguments are this table's own.
        const std::string command = std::string(TAVO_BOX_PATH) + " " + c.args + " 2>&1 >/dev/null </dev/null";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string err;
        char chunk[512];
        while (size_t n = fread(chunk, 1, sizeof chunk, p)) err.append(chunk, n);
        const int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status)) << err;
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    }
}

TEST(TavoBox, AnswersDiscoveryProbesOnLoopback) {
    BoxProcess box(boxArgs({"--name", "Room 4", "--serial", "SN-0042", "--box-version", "3.1.4"}));
    ASSERT_FALSE(box.ready().empty());
    const int signalling = box.port("signalling_port");

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(box.port("discovery_port")));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendProbe = [&](const std::vector<uint8_t>& p) {
        ASSERT_EQ(ssize_t(p.size()), sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    };
    // A wrong magic and a short probe get no answer; the whole probe after them does.
    sendProbe(probe(0x01EFCDAB, 5));
    std::vector<uint8_t> shortProbe = probe(0xFCFDFEFF, 6);
    shortProbe.pop_back();
    sendProbe(shortProbe);
    sendProbe(probe(0xFCFDFEFF, 0x01020304));

    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, int(std::chrono::milliseconds(WAIT).count())));
    uint8_t reply[512];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    close(fd);
    ASSERT_EQ(380, n);
    std::vector<uint8_t> want(380, 0);
    const uint8_t head[] = {0xAB, 0xCD, 0xEF, 0x01, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
    std::memcpy(want.data(), head, sizeof head);
    std::memcpy(&want[12], "SN-0042", 7);
    std::memcpy(&want[76], "Room 4", 6);
    want[372] = uint8_t(signalling >> 8);
    want[373] = uint8_t(signalling);
    want[375] = 3;  // 3.1.4, big-endian 16-bit each
    want[377] = 1;
    want[379] = 4;
    EXPECT_EQ(want, std::vector<uint8_t>(reply, reply + n));
}

// ---- signalling ------------------------------------------------------------------

TEST(TavoBox, LoginSetupConnectAndCommands) {
    BoxProcess box(boxArgs({"--first-call-id", "7"}));
    ASSERT_FALSE(box.ready().empty());
    Client a(box.port("signalling_port"));
    ASSERT_TRUE(a.connected());

    std::vector<uint8_t> rsp = a.login("pc-client");
    ASSERT_EQ(28u + 132u, rsp.size());
    EXPECT_EQ(uint32_t(cm::MSG_LOGIN_RSP), headerOf(rsp).msgType);
    cm::LoginRsp lr{};
    ASSERT_EQ(0, cm::decodeLoginRsp(rsp.data() + 28, 132, &lr));
    EXPECT_EQ(0, lr.result);
    EXPECT_EQ(7u, lr.callId);

    cm::CallBase call{};
    uint32_t video = 0, audio = 0;
    ASSERT_EQ(0, a.loginAndSetup(&call, &video, &audio));  // a second login keeps the id
    EXPECT_EQ((cm::CallBase{7, 1}), call);
    EXPECT_EQ(uint32_t(box.port("video_port")), video);
    EXPECT_EQ(uint32_t(box.port("audio_port")), audio);
    std::string setup = box.waitEvent("setup");
    EXPECT_EQ("test-pc", field(setup, "device"));

    a.connectCall(call, 1280, 720);
    std::string connected = box.waitEvent("connect");
    EXPECT_EQ(1280, num(connected, "width"));
    EXPECT_EQ(720, num(connected, "height"));

    // The sender's own full-screen request shows in the box's call state.
    a.modifyCall(call, true);
    EXPECT_EQ("true", field(box.waitEvent("modify"), "fullscreen"));
    std::string stats = box.command("stats");
    EXPECT_NE(std::string::npos, stats.find("\"connected\":true,\"fullscreen\":true")) << stats;

    // Commands reach the client as the box's requests for this call.
    struct Expect {
        const char* command;
        uint32_t msgType;
        uint32_t width;  // for modify requests
    } steps[] = {{"fullscreen on", cm::MSG_MODIFY_CALL_RQST, 0xFFFFFFFF},
                 {"fullscreen off", cm::MSG_MODIFY_CALL_RQST, 0},
                 {"iframe", cm::MSG_IFRAME_RQST, 0},
                 {"hangup", cm::MSG_HANGUP_CALL_RQST, 0}};
    for (const Expect& s : steps) {
        EXPECT_EQ("true", field(box.command(s.command), "ok")) << s.command;
        std::vector<uint8_t> m = a.receive();
        ASSERT_FALSE(m.empty()) << s.command;
        EXPECT_EQ(s.msgType, headerOf(m).msgType) << s.command;
        EXPECT_EQ(call, callOf(m));
        if (s.msgType == cm::MSG_MODIFY_CALL_RQST) {
            cm::CallBase cb;
            cm::_MediaDesp d;
            ASSERT_EQ(0, cm::decodeCallMediaBody(m.data() + 28, m.size() - 28, &cb, &d));
            EXPECT_EQ(s.width, d.videoFormat.width);
            EXPECT_EQ(s.width, d.videoFormat.height);
            EXPECT_EQ(3u, d.type);
        }
    }
    // After the hang-up there is no call to command.
    EXPECT_EQ("false", field(box.command("iframe"), "ok"));
}

TEST(TavoBox, ScreenFullForASecondSenderAndOnRefuse) {
    BoxProcess box(boxArgs());
    ASSERT_FALSE(box.ready().empty());
    // Another computer: another address (the box's own sender comes back, below).
    Client a(box.port("signalling_port")), b(box.port("signalling_port"), "127.0.0.1", "127.0.0.2");
    cm::CallBase ca{}, cb{};
    ASSERT_EQ(0, a.loginAndSetup(&ca));
    EXPECT_EQ(-15, b.loginAndSetup(&cb));
    EXPECT_NE(ca.callId, cb.callId);  // each login gets its own id

    a.hangUp(ca);  // the sender's hang-up frees the screen
    EXPECT_FALSE(box.waitEvent("hangup").empty());
    EXPECT_EQ(0, b.loginAndSetup(&cb));

    EXPECT_EQ("true", field(box.command("refuse on"), "ok"));
    EXPECT_EQ(-15, b.loginAndSetup(&cb));
    EXPECT_EQ("true", field(box.command("refuse off"), "ok"));
    EXPECT_EQ(0, b.loginAndSetup(&cb));

    // Dropping ends the connection; the client sees it closed.
    EXPECT_EQ("true", field(box.command("drop"), "ok"));
    EXPECT_TRUE(b.closedByBox());
}

// A sender whose connection went dead comes back on a new one before the box
// noticed: its setup takes the screen over at once, the old connection hears
// the hang-up, and a sender from another address is still refused.
TEST(TavoBox, TheSameSenderTakesItsCallBack) {
    BoxProcess box(boxArgs());
    ASSERT_FALSE(box.ready().empty());
    const int port = box.port("signalling_port");
    Client first(port), back(port), other(port, "127.0.0.1", "127.0.0.2");
    cm::CallBase old{}, resumed{}, refused{};
    ASSERT_EQ(0, first.loginAndSetup(&old));
    size_t from = box.lineCount();

    ASSERT_EQ(0, back.loginAndSetup(&resumed));
    const std::string taken = box.waitEvent("call_taken_over", &from);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(long(old.callId), num(taken, "call_id"));
    const std::vector<uint8_t> hangup = first.receive();
    EXPECT_EQ(uint32_t(cm::MSG_HANGUP_CALL_RQST), headerOf(hangup).msgType);
    EXPECT_EQ(old, callOf(hangup));
    const std::string stats = box.command("stats");
    EXPECT_EQ(long(resumed.callId), num(stats, "call_id")) << stats;  // the call on screen

    EXPECT_EQ(-15, other.loginAndSetup(&refused));
    // The old connection names a call that is over: ignored, the new one stays.
    first.hangUp(old);
    EXPECT_EQ("true", field(box.command("iframe"), "ok"));
    const std::vector<uint8_t> iframe = back.receive();
    EXPECT_EQ(uint32_t(cm::MSG_IFRAME_RQST), headerOf(iframe).msgType);
    EXPECT_EQ(resumed, callOf(iframe));
    // refuse on holds for the same sender too.
    EXPECT_EQ("true", field(box.command("refuse on"), "ok"));
    Client again(port);
    cm::CallBase again1{};
    EXPECT_EQ(-15, again.loginAndSetup(&again1));
    EXPECT_EQ(0, box.stop());
}

// A command line over the limit is dropped whole: its tail is no command.
TEST(TavoBox, AnOverlongCommandLineIsDroppedWhole) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    const std::string reply = box.command(std::string(10000, ' ') + "refuse on\nhelp");
    EXPECT_EQ("help", field(reply, "command")) << reply;
    // The next line is a command again.
    EXPECT_EQ("refuse", field(box.command("refuse off"), "command"));
}

TEST(TavoBox, MalformedOrOversizedInputClosesOnlyThatConnection) {
    BoxProcess box(boxArgs());
    ASSERT_FALSE(box.ready().empty());
    const int port = box.port("signalling_port");
    Client good(port);
    cm::CallBase call{};
    ASSERT_EQ(0, good.loginAndSetup(&call));

    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto header = [](uint32_t type, uint32_t bodyLen) {
        std::vector<uint8_t> m(28);
        cm::PduHeader h = cm::makeHeader(type, bodyLen);
        cm::encodeBase(m.data(), &h);
        return m;
    };
    std::vector<uint8_t> shortLogin = header(cm::MSG_LOGIN_RQST, 10);
    shortLogin.resize(38, 'x');
    std::vector<uint8_t> shortHangup = header(cm::MSG_HANGUP_CALL_RQST, 4);
    shortHangup.resize(32, 0);
    const Bad cases[] = {
        {"oversized", header(cm::MSG_SETUP_CALL_RQST, 0x7FFFFFFF)},
        {"short login body", shortLogin},
        {"short hangup body", shortHangup},
    };
    for (const Bad& c : cases) {
        size_t from = box.lineCount();
        Client bad(port);
        ASSERT_TRUE(bad.connected());
        bad.sendRaw(c.bytes);
        EXPECT_TRUE(bad.closedByBox()) << c.name;
        EXPECT_FALSE(box.waitEvent("protocol", &from).empty()) << c.name;
        EXPECT_FALSE(box.waitEvent("connection_closed", &from).empty()) << c.name;
    }
    // A message of an unknown type and a wrong fixed field only give log lines.
    {
        size_t from = box.lineCount();
        Client odd(port);
        std::vector<uint8_t> m = header(0x15099, 0);
        m[11] = 7;  // senderType, low byte
        odd.sendRaw(m);
        std::string problem = box.waitEvent("protocol", &from);
        EXPECT_NE(std::string::npos, problem.find("sender type 7")) << problem;
        std::vector<uint8_t> rsp = odd.login("still-open");
        EXPECT_EQ(28u + 132u, rsp.size());
    }
    // The good client's call is untouched.
    EXPECT_EQ("true", field(box.command("iframe"), "ok"));
    std::vector<uint8_t> m = good.receive();
    EXPECT_EQ(uint32_t(cm::MSG_IFRAME_RQST), headerOf(m).msgType);
    EXPECT_EQ(call, callOf(m));
    EXPECT_EQ(0, box.stop());
}

// ---- a box that cannot be locked out -----------------------------------------

// What a shell command prints on standard output.
std::string runText(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char chunk[512];
        while (size_t n = fread(chunk, 1, sizeof chunk, p)) out.append(chunk, n);
        pclose(p);
    }
    return out;
}

// As many idle connections as the box takes: each is closed once the login
// time-out passes, with keep-alive on while it is open, and a sender gets in.
TEST(TavoBox, IdleConnectionsAreClosedAndASenderGetsIn) {
    BoxProcess box(boxArgs({"--login-timeout", "1"}));
    ASSERT_FALSE(box.ready().empty());
    const int port = box.port("signalling_port");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The box's side of each connection probes a silent peer (the client's values).
    const std::string sockets = runText("ss -tnoH state established '( sport = :" + std::to_string(port) + " )'");
    EXPECT_EQ(16, std::count(sockets.begin(), sockets.end(), '\n')) << sockets;
    EXPECT_NE(std::string::npos, sockets.find("keepalive")) << sockets;

    for (auto& c : idle) EXPECT_TRUE(c->closedByBox());
    EXPECT_NE(std::string::npos, box.waitEvent("connection_closed").find("no login within 1 s"));
    Client sender(port);
    cm::CallBase call{};
    EXPECT_EQ(0, sender.loginAndSetup(&call));
    EXPECT_EQ(0, box.stop());
}

// A sender that sets up a call and sends no media gets a hang-up once the start
// bound passes; the next sender, refused while it squatted, then gets in.
TEST(TavoBox, ASquattingCallIsHungUp) {
    BoxProcess box(boxArgs({"--media-start-timeout", "2"}));
    ASSERT_FALSE(box.ready().empty());
    const int port = box.port("signalling_port");
    Client squatter(port), sender(port, "127.0.0.1", "127.0.0.2");
    cm::CallBase squatted{}, call{};
    ASSERT_EQ(0, squatter.loginAndSetup(&squatted));
    EXPECT_EQ(-15, sender.loginAndSetup(&call));

    const std::vector<uint8_t> hangup = squatter.receive();
    EXPECT_EQ(uint32_t(cm::MSG_HANGUP_CALL_RQST), headerOf(hangup).msgType);
    EXPECT_EQ(squatted, callOf(hangup));
    const std::string ended = box.waitEvent("call_timeout");
    EXPECT_NE(std::string::npos, ended.find("no media within 2 s of the setup")) << ended;
    EXPECT_EQ(0, sender.loginAndSetup(&call));
    EXPECT_EQ(0, box.stop());
}

// ---- bad input is not amplified ---------------------------------------------

long countEvents(BoxProcess& box, const std::string& event, long conn) {
    const std::vector<std::string> lines = box.lines();
    return long(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return isEvent(l, event) && num(l, "conn") == conn; }));
}

// Two hundred requests for a call that is not the connection's: the first few
// complaints are written, the rest counted and summed up once at the close.
TEST(TavoBox, RepeatedComplaintsAreCountedNotWritten) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    size_t from = box.lineCount();
    {
        Client noisy(box.port("signalling_port"));
        ASSERT_EQ(28u + 132u, noisy.login("noisy").size());
        std::vector<uint8_t> flood;
        for (uint32_t i = 0; i < 200; ++i) {
            std::vector<uint8_t> m(cm::PDU_HEADER_LEN + cm::CALL_BASE_BODY_LEN);
            const cm::PduHeader h = cm::makeHeader(cm::MSG_IFRAME_RQST, cm::CALL_BASE_BODY_LEN);
            const cm::CallBase call{9999, i + 1};
            cm::encodeBase(m.data(), &h);
            cm::encodeCallBase(m.data() + 28, &call);
            flood.insert(flood.end(), m.begin(), m.end());
        }
        noisy.sendRaw(flood);
        // Still served: a login after the flood is answered.
        ASSERT_EQ(28u + 132u, noisy.login("noisy").size());
    }
    const std::string summary = box.waitEvent("protocol_summary", &from);
    ASSERT_FALSE(summary.empty());
    EXPECT_EQ(201, num(summary, "problems")) << summary;  // the second login is one too
    EXPECT_EQ(8, countEvents(box, "protocol", num(summary, "conn")));
}

// Messages no client sends, over and over: the connection is closed.
TEST(TavoBox, AConnectionOfUndecodableMessagesIsClosed) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    Client junk(box.port("signalling_port"));
    std::vector<uint8_t> flood;
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> m(cm::PDU_HEADER_LEN, 0xEE);  // every field wrong
        m[24] = m[25] = m[26] = m[27] = 0;                 // no body
        flood.insert(flood.end(), m.begin(), m.end());
    }
    junk.sendRaw(flood);
    EXPECT_TRUE(junk.closedByBox());
    const std::string closed = box.waitEvent("connection_closed");
    EXPECT_NE(std::string::npos, closed.find("16 messages of another version or of no client's type")) << closed;
}

// A probe flood from one sender gets a burst of replies, then five a second; the
// rest are dropped and counted, and a probe after a pause is answered again.
TEST(TavoBox, ProbeRepliesAreRateLimitedPerSender) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(box.port("discovery_port")));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> p = probe(0xFCFDFEFF, 77);
    const auto start = Clock::now();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ssize_t(p.size()), sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    const std::string stats = box.statsUntil([](const std::string& s) {
        return num(s, "probes_answered") + num(s, "probes_dropped") >= 200;
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(num(stats, "probes_answered"), 10) << stats;
    EXPECT_LE(num(stats, "probes_answered"), long(10 + 5 * seconds + 1)) << stats;
    EXPECT_EQ(200, num(stats, "probes_answered") + num(stats, "probes_dropped")) << stats;

    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the rate refills two tokens
    uint8_t reply[512];
    while (recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) {
    }
    ASSERT_EQ(ssize_t(p.size()), sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&pf, 1, int(std::chrono::milliseconds(WAIT).count())));
    EXPECT_EQ(380, recv(fd, reply, sizeof reply, 0));
    close(fd);
}

// ---- media -------------------------------------------------------------------

// A GStreamer sender like the client's media library: H.264 over RTP with the
// capture time in a one-byte header extension (id 1, 64-bit NTP), plus Opus.
class Sender {
public:
    // `from`: the address it sends from; null: the kernel's choice (127.0.0.1).
    // `argb`: one colour all over (0xAARRGGBB) instead of the test bars.
    // `hz`: the pitch of its sound.
    Sender(int videoPort, int audioPort, int keyInterval, const char* from = nullptr, uint32_t argb = 0,
           int hz = 440) {
        gst_init(nullptr, nullptr);
        const std::string picture =
            argb ? "pattern=solid-color foreground-color=" + std::to_string(argb) : std::string("pattern=smpte");
        std::string desc =
            "videotestsrc is-live=true " + picture + " ! video/x-raw,width=320,height=240,framerate=30/1 ! "
            "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=" + std::to_string(keyInterval) +
            " ! rtph264pay name=pay pt=96 config-interval=-1 mtu=1200 ! udpsink host=127.0.0.1 sync=false port=" +
            std::to_string(videoPort) + (from ? std::string(" bind-address=") + from : std::string());
        if (audioPort > 0)
            desc += " audiotestsrc is-live=true wave=sine freq=" + std::to_string(hz) +
                    " volume=0.5 ! audio/x-raw,rate=48000,channels=2 ! "
                    "opusenc ! rtpopuspay pt=111 ! udpsink host=127.0.0.1 sync=false port=" +
                    std::to_string(audioPort) + (from ? std::string(" bind-address=") + from : std::string());
        GError* err = nullptr;
        m_pipeline = gst_parse_launch(desc.c_str(), &err);
        if (!m_pipeline) throw std::runtime_error(err ? err->message : "pipeline");
        GstElement* pay = gst_bin_get_by_name(GST_BIN(m_pipeline), "pay");
        GstPad* pad = gst_element_get_static_pad(pay, "src");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &Sender::onPackets, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(pay);
    }
    ~Sender() {
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
    }
    void play() { gst_element_set_state(m_pipeline, GST_STATE_PLAYING); }
    // Ends the stream with every counted packet sent: the end of stream drains
    // the pipeline first (a plain change to NULL may drop a packet that was
    // counted on its way to the socket).
    void stop() {
        gst_element_send_event(m_pipeline, gst_event_new_eos());
        GstBus* bus = gst_element_get_bus(m_pipeline);
        GstMessage* end =
            gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (end) gst_message_unref(end);
        gst_object_unref(bus);
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
    }
    // The first RTP sequence number (before play).
    void setFirstSeq(guint seq) {
        GstElement* pay = gst_bin_get_by_name(GST_BIN(m_pipeline), "pay");
        g_object_set(pay, "seqnum-offset", gint(seq), nullptr);
        gst_object_unref(pay);
    }
    void setSsrc(guint ssrc) {
        GstElement* pay = gst_bin_get_by_name(GST_BIN(m_pipeline), "pay");
        g_object_set(pay, "ssrc", ssrc, nullptr);
        gst_object_unref(pay);
    }
    // Packets to drop before the next one goes out.
    std::atomic<int> drop{0};
    std::atomic<int> sent{0};
    void forceKeyFrame() {
        GstElement* enc = gst_bin_get_by_name(GST_BIN(m_pipeline), "enc");
        gst_element_send_event(enc, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE,
                                                                                  GST_CLOCK_TIME_NONE,
                                                                                  GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(enc);
    }

private:
    // The payloader pushes single packets and, for fragmented pictures, lists.
    static GstPadProbeReturn onPackets(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<Sender*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            if (self->takeDrop()) return GST_PAD_PROBE_DROP;
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            self->stamp(buffer);
            return GST_PAD_PROBE_OK;
        }
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        GST_PAD_PROBE_INFO_DATA(info) = list;
        for (guint i = 0; i < gst_buffer_list_length(list);) {
            if (self->takeDrop()) {
                gst_buffer_list_remove(list, i, 1);
                continue;
            }
            self->stamp(gst_buffer_list_get_writable(list, i));
            ++i;
        }
        return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    bool takeDrop() {
        int left = drop.load();
        while (left > 0 && !drop.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }
    // The capture time as the client's sender writes it: NTP 32.32 of CLOCK_REALTIME.
    void stamp(GstBuffer* buffer) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t ntp = (uint64_t(ts.tv_sec + 2208988800LL) << 32) | ((uint64_t(ts.tv_nsec) << 32) / 1000000000ull);
        uint8_t ext[8];
        for (int i = 0; i < 8; ++i) ext[i] = uint8_t(ntp >> (56 - 8 * i));
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) {
            gst_rtp_buffer_add_extension_onebyte_header(&rtp, 1, ext, sizeof ext);
            gst_rtp_buffer_unmap(&rtp);
        }
        ++sent;
    }
    GstElement* m_pipeline = nullptr;
};

bool isPng320x240(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> head(24);
    if (!in.read(reinterpret_cast<char*>(head.data()), 24)) return false;
    const uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto be32 = [&](size_t o) { return (head[o] << 24) | (head[o + 1] << 16) | (head[o + 2] << 8) | head[o + 3]; };
    return std::memcmp(head.data(), sig, 8) == 0 && std::memcmp(&head[12], "IHDR", 4) == 0 && be32(16) == 320 &&
           be32(20) == 240;
}

TEST(TavoBox, DecodesTheStreamsWithStatsAndSnapshot) {
    const fs::path dir = fs::temp_directory_path() / ("tavo-box-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path control = dir / "control.sock";
    BoxProcess box(boxArgs({"--control", control.string(), "--snapshot", (dir / "exit.png").string()}));
    ASSERT_FALSE(box.ready().empty());
    EXPECT_EQ(control.string(), field(box.ready(), "control"));
    Call up(box.port("signalling_port"));

    Sender sender(box.port("video_port"), box.port("audio_port"), 30);
    sender.play();
    std::string stats = box.statsUntil([](const std::string& s) {
        return num(s, "frames") >= 30 && num(s, "audio_samples") >= 48000 && field(s, "audio_nonsilent") == "true";
    });
    EXPECT_GE(num(stats, "frames"), 30) << stats;
    EXPECT_EQ(320, num(stats, "width")) << stats;
    EXPECT_EQ(240, num(stats, "height")) << stats;
    EXPECT_GE(num(stats, "key_frames"), 1) << stats;
    EXPECT_EQ(0, num(stats, "packets_lost")) << stats;
    EXPECT_GT(num(stats, "latency_samples"), 0) << stats;
    double p50 = std::stod(field(stats, "latency_p50_ms")), p95 = std::stod(field(stats, "latency_p95_ms"));
    EXPECT_GE(p50, 0.0) << stats;
    EXPECT_GE(p95, p50);
    EXPECT_GT(num(stats, "audio_packets"), 0) << stats;
    EXPECT_EQ("true", field(stats, "audio_nonsilent")) << stats;
    EXPECT_NEAR(440.0, std::stod(field(stats, "audio_freq_hz")), 30.0) << stats;
    // A stream received from its first key frame on, without loss, needs no other.
    EXPECT_FALSE(box.sawEvent("key_frame_request"));
    // A sender that sends no RTCP gets none: the box does not know where it would go.
    EXPECT_EQ(0, num(stats, "rtcp_sent")) << stats;
    EXPECT_EQ(0, num(stats, "packets_stale")) << stats;

    // The snapshot command, through the local control socket.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, control.c_str());
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    const std::string cmd = "snapshot " + (dir / "now.png").string() + "\n";
    ASSERT_EQ(ssize_t(cmd.size()), write(fd, cmd.data(), cmd.size()));
    std::string answer;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (answer.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 && read(fd, &c, 1) == 1) answer += c;
    close(fd);
    EXPECT_EQ("true", field(answer, "ok")) << answer;
    EXPECT_TRUE(isPng320x240(dir / "now.png"));

    EXPECT_EQ(0, box.stop());
    EXPECT_TRUE(isPng320x240(dir / "exit.png"));
    std::string last = box.waitEvent("stats");
    EXPECT_FALSE(last.empty());
    fs::remove_all(dir);
}

// The members of the JSON objects in the array "key" of a line, one string each.
std::vector<std::string> arrayItems(const std::string& line, const std::string& key) {
    std::vector<std::string> items;
    size_t at = line.find("\"" + key + "\":[");
    if (at == std::string::npos) return items;
    at += key.size() + 4;
    int depth = 0;
    size_t start = at;
    for (size_t i = at; i < line.size(); ++i) {
        const char ch = line[i];
        if (ch == '"') {
            i = line.find('"', i + 1);  // the box's strings hold no quotes of their own
            if (i == std::string::npos) break;
        } else if (ch == '{' || ch == '[') {
            if (depth++ == 0) start = i;
        } else if (ch == '}' || ch == ']') {
            if (depth == 0) break;  // the array's end
            if (--depth == 0) items.push_back(line.substr(start, i - start + 1));
        } else if (depth == 0 && line.compare(i, 4, "null") == 0) {
            items.push_back("null");
        }
    }
    return items;
}

std::vector<long> numbers(const std::string& line, const std::string& key) {
    std::vector<long> out;
    size_t at = line.find("\"" + key + "\":[");
    if (at == std::string::npos) return out;
    std::istringstream in(line.substr(at + key.size() + 4, line.find(']', at) - at - key.size() - 4));
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item == "null" ? -1 : std::stol(item));
    return out;
}

// Three senders from three computers (three loopback addresses) into a box of
// three calls: each gets its own ports in call order and its stream is received
// on them; a fourth is refused until one hangs up and then gets that place; the
// hangup command ends every call.
TEST(TavoBox, SeveralSendersEachWithTheirOwnPorts) {
    BoxProcess box(boxArgs({"--max-senders", "3"}));
    ASSERT_FALSE(box.ready().empty());
    const std::vector<long> video = numbers(box.ready(), "video_ports"), audio = numbers(box.ready(), "audio_ports");
    ASSERT_EQ(3u, video.size()) << box.ready();
    ASSERT_EQ(3u, audio.size()) << box.ready();
    EXPECT_EQ(video[0], box.port("video_port"));
    EXPECT_EQ(audio[0], box.port("audio_port"));
    std::set<long> distinct(video.begin(), video.end());
    distinct.insert(audio.begin(), audio.end());
    EXPECT_EQ(6u, distinct.size()) << box.ready();

    const int port = box.port("signalling_port");
    const char* from[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<cm::CallBase> calls(4);
    for (int k = 0; k < 4; ++k) clients.push_back(std::make_unique<Client>(port, "127.0.0.1", from[k]));
    for (int k = 0; k < 3; ++k) {
        uint32_t v = 0, a = 0;
        ASSERT_EQ(0, clients[size_t(k)]->loginAndSetup(&calls[size_t(k)], &v, &a)) << k;
        EXPECT_EQ(video[size_t(k)], long(v)) << k;
        EXPECT_EQ(audio[size_t(k)], long(a)) << k;
    }
    EXPECT_EQ(-15, clients[3]->loginAndSetup(&calls[3]));

    // Each stream from its call's sender, on its call's port (the sound of the
    // first only: a sender's sound leaves from the kernel's choice of address).
    std::vector<std::unique_ptr<Sender>> senders;
    for (int k = 0; k < 3; ++k) {
        senders.push_back(std::make_unique<Sender>(int(video[size_t(k)]), k == 0 ? int(audio[0]) : 0, 30, from[k]));
        senders.back()->play();
    }
    std::string stats = box.statsUntil([](const std::string& s) {
        const std::vector<std::string> streams = arrayItems(s, "streams");
        return streams.size() == 3 && std::all_of(streams.begin(), streams.end(), [](const std::string& t) {
                   return num(t, "frames") >= 30;
               });
    });
    const std::vector<std::string> streams = arrayItems(stats, "streams");
    ASSERT_EQ(3u, streams.size()) << stats;
    for (const std::string& t : streams) {
        EXPECT_GE(num(t, "frames"), 30) << t;
        EXPECT_EQ(320, num(t, "width")) << t;
        EXPECT_EQ(0, num(t, "packets_lost")) << t;
    }
    EXPECT_GT(num(streams[0], "audio_packets"), 0) << streams[0];
    const std::vector<std::string> held = arrayItems(stats, "calls");
    ASSERT_EQ(3u, held.size()) << stats;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(long(calls[k].callId), num(held[k], "call_id")) << held[k];
    // "call" names the newest.
    EXPECT_EQ(long(calls[2].callId), num(stats.substr(stats.rfind("\"call\":")), "call_id")) << stats;

    // The second hangs up: its place (and ports) go to the fourth.
    senders[1]->stop();
    size_t mark = box.lineCount();
    clients[1]->hangUp(calls[1]);
    ASSERT_FALSE(box.waitEvent("hangup", &mark).empty());
    uint32_t v = 0, a = 0;
    ASSERT_EQ(0, clients[3]->loginAndSetup(&calls[3], &v, &a));
    EXPECT_EQ(video[1], long(v));
    EXPECT_EQ(audio[1], long(a));

    // Without a call's number, hangup ends them all; each sender hears it.
    const std::string answer = box.command("hangup");
    EXPECT_EQ("true", field(answer, "ok")) << answer;
    for (size_t k : {size_t(0), size_t(2), size_t(3)}) {
        const std::vector<uint8_t> m = clients[k]->receive();
        EXPECT_EQ(uint32_t(cm::MSG_HANGUP_CALL_RQST), headerOf(m).msgType) << k;
        EXPECT_EQ(calls[k], callOf(m)) << k;
    }
    EXPECT_EQ("null", field(box.command("stats"), "call"));
    EXPECT_EQ(0, box.stop());
}

// With a port base, call K's video is on base + 4K and its sound on base + 4K + 2.
TEST(TavoBox, SeveralSendersPortsFollowTheBase) {
    // A free base is found by trying: another program may hold one (bounded).
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int base = 20000 + int((getpid() * 40 + attempt * 997) % 30000) / 4 * 4;
        BoxProcess box(boxArgs({"--max-senders", "2", "--video-port", std::to_string(base)}));
        if (box.ready().empty()) continue;
        EXPECT_EQ(std::vector<long>({base, base + 4}), numbers(box.ready(), "video_ports")) << box.ready();
        EXPECT_EQ(std::vector<long>({base + 2, base + 6}), numbers(box.ready(), "audio_ports")) << box.ready();
        EXPECT_EQ(0, box.stop());
        return;
    }
    FAIL() << "no free port block found";
}

// Without --max-senders a box takes four calls; a command line that names the
// audio port is a box of one call, as it was before (its firewall was opened
// for those ports).
TEST(TavoBox, FourCallsUnlessTheAudioPortIsNamed) {
    const std::vector<std::string> base{"--headless", "--bind",     "127.0.0.1", "--port",    "0", "--no-discovery",
                                        "--rtp-bind", "127.0.0.1", "--timeout", "60"};
    {
        BoxProcess box(base);
        ASSERT_FALSE(box.ready().empty());
        EXPECT_EQ(4u, numbers(box.ready(), "video_ports").size()) << box.ready();
        Client a(box.port("signalling_port"), "127.0.0.1", "127.0.0.1"), b(box.port("signalling_port"), "127.0.0.1", "127.0.0.2");
        cm::CallBase ca{}, cb{};
        EXPECT_EQ(0, a.loginAndSetup(&ca));
        EXPECT_EQ(0, b.loginAndSetup(&cb));
    }
    // A free port for the sound: one the kernel just gave (tried a bounded number of times).
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        socklen_t len = sizeof sa;
        const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        close(fd);
        if (!bound) continue;
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--audio-port", std::to_string(ntohs(sa.sin_port))});
        BoxProcess box(args);
        if (box.ready().empty()) continue;
        EXPECT_EQ(int(ntohs(sa.sin_port)), box.port("audio_port"));
        EXPECT_EQ(std::string::npos, box.ready().find("video_ports")) << box.ready();
        Client a(box.port("signalling_port"), "127.0.0.1", "127.0.0.1"), b(box.port("signalling_port"), "127.0.0.1", "127.0.0.2");
        cm::CallBase ca{}, cb{};
        EXPECT_EQ(0, a.loginAndSetup(&ca));
        EXPECT_EQ(-15, b.loginAndSetup(&cb));
        return;
    }
    FAIL() << "no free audio port found";
}

// Where the pictures go, stage by stage: every datagram off the socket counted
// once through the jitter buffer, every picture depayloaded, decoded and handed
// to the sink; and datagrams the kernel dropped for a full receive buffer (a
// burst while the box was stopped) counted as such, beside those it kept.
TEST(TavoBox, CountsEveryStageOfTheVideoPath) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    Call up(box.port("signalling_port"));
    Sender sender(box.port("video_port"), -1, 30);
    sender.play();
    std::string stats = box.statsUntil([](const std::string& s) { return num(s, "frames") >= 30; });
    ASSERT_GE(num(stats, "frames"), 30) << stats;
    sender.stop();
    const long sent = sender.sent;
    stats = box.statsUntil([&](const std::string& s) {
        return num(s, "video_packets") == sent && num(s, "frames_shown") == num(s, "access_units");
    });
    for (const char* key : {"packets_received", "jitter_pushed", "video_packets", "jitter_waits"})
        EXPECT_EQ(sent, num(stats, key)) << key << ": " << stats;
    for (const char* key : {"socket_drops", "jitter_lost", "jitter_late", "jitter_duplicates", "packets_lost"})
        EXPECT_EQ(0, num(stats, key)) << key << ": " << stats;
    EXPECT_EQ(num(stats, "access_units"), num(stats, "frames")) << stats;
    EXPECT_EQ(num(stats, "frames"), num(stats, "frames_shown")) << stats;
    EXPECT_EQ(num(stats, "frames"), num(stats, "decodes")) << "every picture's decode is timed: " << stats;
    EXPECT_GE(std::stod(field(stats, "jitter_wait_mean_ms")), 0.0) << stats;
    EXPECT_GT(std::stod(field(stats, "decode_mean_ms")), 0.0) << stats;
    EXPECT_GT(num(stats, "key_frame_max_bytes"), 0) << stats;
    // A picture's last packet comes before the decoded picture.
    EXPECT_GE(std::stod(field(stats, "arrival_p50_ms")), 0.0) << stats;
    EXPECT_LE(std::stod(field(stats, "arrival_p50_ms")), std::stod(field(stats, "latency_p50_ms"))) << stats;
    // The kernel grants up to net.core.rmem_max (more to a process that may
    // force it) and reports twice what it was asked for.
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    EXPECT_GE(num(stats, "receive_buffer_bytes"), 2 * std::min(rmemMax, 4L << 20)) << stats;

    // Far more than any receive buffer holds, while the box cannot read.
    const long before = num(stats, "packets_received");
    constexpr int kBurst = 12000;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(box.port("video_port")));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> junk(1400, 0);  // version 0: no RTP, the session drops it
    ASSERT_EQ(0, kill(box.pid(), SIGSTOP));
    int burst = 0;
    for (; burst < kBurst; ++burst)
        if (sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(junk.size()))
            break;
    ASSERT_EQ(0, kill(box.pid(), SIGCONT));
    close(fd);
    ASSERT_EQ(kBurst, burst);
    stats = box.statsUntil([&](const std::string& s) {
        return num(s, "packets_received") + num(s, "socket_drops") >= before + kBurst;
    });
    EXPECT_GT(num(stats, "socket_drops"), 0) << stats;
    EXPECT_EQ(before + kBurst, num(stats, "packets_received") + num(stats, "socket_drops")) << stats;
}

// Senders one after another, each with its own stream and sequence numbers:
// the jump between them is no packet loss.
// Media that stops (the sender's machine gone) ends the call after the silence
// bound, with a hang-up to the sender; media that keeps coming does not.
TEST(TavoBox, ACallWhoseMediaStopsIsHungUp) {
    BoxProcess box(boxArgs({"--no-audio", "--media-silence-timeout", "1"}));
    ASSERT_FALSE(box.ready().empty());
    Client client(box.port("signalling_port"));
    cm::CallBase call{};
    uint32_t videoPort = 0;
    ASSERT_EQ(0, client.loginAndSetup(&call, &videoPort));
    {
        Sender sender(int(videoPort & 0xFFFF), -1, 30);
        sender.play();
        std::string stats = box.statsUntil([](const std::string& s) { return num(s, "frames") >= 60; });
        ASSERT_GE(num(stats, "frames"), 60) << stats;  // two seconds of media: longer than the bound
        EXPECT_FALSE(box.sawEvent("call_timeout"));
    }
    // Key-frame requests the box sent while media flowed (a packet lost on a
    // loaded machine) come first; the hang-up follows them.
    std::vector<uint8_t> hangup = client.receive();
    for (int i = 0; i < 100 && !hangup.empty() && headerOf(hangup).msgType == cm::MSG_IFRAME_RQST; ++i)
        hangup = client.receive();
    EXPECT_EQ(uint32_t(cm::MSG_HANGUP_CALL_RQST), headerOf(hangup).msgType);
    EXPECT_EQ(call, callOf(hangup));
    EXPECT_NE(std::string::npos, box.waitEvent("call_timeout").find("no media for 1 s"));
    EXPECT_EQ("null", field(box.command("stats"), "call"));
}

TEST(TavoBox, ANextSenderIsNoPacketLoss) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    Call up(box.port("signalling_port"));
    long frames = 0;
    for (guint firstSeq : {0u, 20000u}) {
        Sender sender(box.port("video_port"), -1, 30);
        sender.setFirstSeq(firstSeq);
        sender.play();
        std::string stats = box.statsUntil([&](const std::string& s) { return num(s, "frames") >= frames + 10; });
        ASSERT_GE(num(stats, "frames"), frames + 10) << stats;
        frames = num(stats, "frames");
    }
    const std::string stats = box.command("stats");
    EXPECT_EQ(0, num(stats, "packets_lost")) << stats;
}

TEST(TavoBox, AsksForAKeyFrameMidStreamAndAfterLoss) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    Client client(box.port("signalling_port"));
    cm::CallBase call{};
    ASSERT_EQ(0, client.loginAndSetup(&call));

    // Key frames only on request: the receiver joins after the first one is gone.
    Sender sender(box.port("video_port"), -1, 100000);
    sender.drop = 20;
    sender.play();
    std::vector<uint8_t> m = client.receive();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(uint32_t(cm::MSG_IFRAME_RQST), headerOf(m).msgType);
    EXPECT_EQ(call, callOf(m));

    sender.forceKeyFrame();
    std::string stats = box.statsUntil([](const std::string& s) { return num(s, "key_frames") >= 1; });
    ASSERT_GE(num(stats, "key_frames"), 1) << stats;

    // Losing packets mid-stream asks again.
    size_t from = box.lineCount();
    sender.drop = 5;
    std::string request = box.waitLine(
        [](const std::string& l) { return isEvent(l, "key_frame_request") && field(l, "sent") == "true"; }, &from);
    EXPECT_FALSE(request.empty());
    m = client.receive();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(uint32_t(cm::MSG_IFRAME_RQST), headerOf(m).msgType);
    stats = box.statsUntil([](const std::string& s) { return num(s, "packets_lost") > 0; });
    EXPECT_GT(num(stats, "packets_lost"), 0) << stats;
}

// A new call starts a fresh stream even when the sender keeps its SSRC and
// starts its sequence numbers anew: the call before's jitter buffer is gone, the
// pictures come, and the call's own first key frame is waited for, not asked for.
TEST(TavoBox, ANextCallWithTheSameStreamStartsClean) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    long frames = 0;
    for (guint firstSeq : {30000u, 100u}) {
        SCOPED_TRACE("first sequence number " + std::to_string(firstSeq));
        Client client(box.port("signalling_port"));
        cm::CallBase call{};
        ASSERT_EQ(0, client.loginAndSetup(&call));
        size_t from = box.lineCount();
        Sender sender(box.port("video_port"), -1, 100000);
        sender.setSsrc(0x5EED5EED);
        sender.setFirstSeq(firstSeq);
        sender.play();
        std::string stats = box.statsUntil([&](const std::string& s) { return num(s, "frames") >= frames + 15; });
        ASSERT_GE(num(stats, "frames"), frames + 15) << stats;
        frames = num(stats, "frames");
        EXPECT_FALSE(box.sawEvent("key_frame_request", from))
            << "a key frame was asked for although the call's first one came";
        client.hangUp(call);
    }
}

// A box that stalled (stopped, then continued) finds seconds of packets in its
// socket: it drops what is too old to show and asks for a key frame instead of
// playing the past.
TEST(TavoBox, AfterAStallOldPicturesAreDroppedAndAKeyFrameIsAsked) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    Client client(box.port("signalling_port"));
    cm::CallBase call{};
    ASSERT_EQ(0, client.loginAndSetup(&call));
    Sender sender(box.port("video_port"), -1, 100000);
    sender.play();
    std::string stats = box.statsUntil([](const std::string& s) { return num(s, "frames") >= 15; });
    ASSERT_GE(num(stats, "frames"), 15) << stats;
    size_t from = box.lineCount();

    ASSERT_EQ(0, kill(box.pid(), SIGSTOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the stall itself
    ASSERT_EQ(0, kill(box.pid(), SIGCONT));

    std::string request = box.waitLine(
        [](const std::string& l) { return isEvent(l, "key_frame_request") && field(l, "reason") == "stale pictures dropped"; },
        &from);
    EXPECT_FALSE(request.empty());
    std::vector<uint8_t> m = client.receive();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(uint32_t(cm::MSG_IFRAME_RQST), headerOf(m).msgType);
    stats = box.command("stats");
    // About 1.5 s of the 2.5 s stall were older than the bound.
    EXPECT_GT(num(stats, "packets_stale"), 0) << stats;
}

// RTCP with a sender that sends reports: the box answers to where they come
// from with receiver reports about the stream, and a gap the depayloader finds
// goes out as a picture-loss indication.
TEST(TavoBox, ReportsAndPictureLossGoBackToTheSenderOfTheReports) {
    BoxProcess box(boxArgs({"--no-audio"}));
    ASSERT_FALSE(box.ready().empty());
    Call up(box.port("signalling_port"));
    constexpr guint kSsrc = 0xFEEDF00D;
    Sender sender(box.port("video_port"), -1, 100000);
    sender.setSsrc(kSsrc);
    sender.play();
    std::string stats = box.statsUntil([](const std::string& s) { return num(s, "frames") >= 5; });
    ASSERT_GE(num(stats, "frames"), 5) << stats;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self));
    sockaddr_in boxRtcp = self;
    boxRtcp.sin_port = htons(uint16_t(box.port("video_port") + 1));
    auto sendSenderReport = [&] {
        GstBuffer* buffer = gst_rtcp_buffer_new(1400);
        GstRTCPBuffer r = GST_RTCP_BUFFER_INIT;
        gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &r);
        GstRTCPPacket packet;
        gst_rtcp_buffer_add_packet(&r, GST_RTCP_TYPE_SR, &packet);
        gst_rtcp_packet_sr_set_sender_info(&packet, kSsrc, 0, 0, guint32(sender.sent), 0);
        gst_rtcp_buffer_unmap(&r);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        sendto(fd, map.data, map.size, 0, reinterpret_cast<sockaddr*>(&boxRtcp), sizeof boxRtcp);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    };
    // RTCP packets from the box until one satisfies `pred` (a report a second,
    // each answered by one of ours).
    auto receiveUntil = [&](const std::function<bool(const uint8_t*, size_t)>& pred) {
        const auto deadline = Clock::now() + WAIT;
        while (Clock::now() < deadline) {
            sendSenderReport();
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1) continue;
            uint8_t buf[1500];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Each packet of the compound packet in turn.
            for (ssize_t at = 0; n > 0 && at + 4 <= n;) {
                size_t len = 4 * (size_t((buf[at + 2] << 8) | buf[at + 3]) + 1);
                if (at + ssize_t(len) > n) break;
                if (pred(buf + at, len)) return true;
                at += ssize_t(len);
            }
        }
        return false;
    };
    auto be32 = [](const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; };
    EXPECT_TRUE(receiveUntil([&](const uint8_t* p, size_t len) {
        // RR with at least one report block about our stream.
        return p[1] == GST_RTCP_TYPE_RR && (p[0] & 0x1F) >= 1 && len >= 32 && be32(p + 8) == kSsrc;
    })) << "no receiver report about the stream";

    sender.drop = 5;
    EXPECT_TRUE(receiveUntil([&](const uint8_t* p, size_t len) {
        return p[1] == GST_RTCP_TYPE_PSFB && (p[0] & 0x1F) == GST_RTCP_PSFB_TYPE_PLI && len >= 12 &&
               be32(p + 8) == kSsrc;
    })) << "no PLI after a gap";
    close(fd);
    stats = box.command("stats");
    EXPECT_GT(num(stats, "rtcp_received"), 0) << stats;
    EXPECT_GT(num(stats, "rtcp_sent"), 0) << stats;
}

}  // namespace

namespace {

// Run by the tavo_box_window_test entry on an Xvfb of its own (tests/tools/with-x).
std::string windowTree() { return runText("xwininfo -root -tree"); }
// " WxH+0+0 " of the screen, as the window tree shows a window that covers it.
std::string rootGeometry() {
    std::smatch m;
    const std::string root = runText("xwininfo -root");
    if (!std::regex_search(root, m, std::regex("-geometry (\\d+x\\d+)\\+0\\+0"))) return "";
    return " " + m[1].str() + "+0+0 ";
}
// Polls the window tree until `pred` holds (true) or WAIT passed.
bool windowsUntil(const std::function<bool(const std::string&)>& pred) {
    const auto deadline = Clock::now() + WAIT;
    while (Clock::now() < deadline) {
        if (pred(windowTree())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling interval
    }
    return false;
}

// "WxH" of the top-level window titled `title`, or "" when there is none.
std::string windowSize(const std::string& tree, const std::string& title) {
    std::smatch m;
    if (!std::regex_search(tree, m, std::regex("\"" + title + "\":[^\n]*?(\\d+x\\d+)\\+"))) return "";
    return m[1].str();
}

// The box's window is the operator's (--fullscreen or not): a sender's
// "full screen" or the operator's `fullscreen` command fills the screen with
// that sender's picture inside the window, and never resizes the window (it
// once did; on a box already covering the room's screen that did nothing, and
// in a window it covered the box's own desktop). With the GL sink and with the
// X sink: the sink keeps drawing into the box's window (it never opens a
// window of its own), and the box goes on decoding and taking calls.
TEST(TavoBoxWindow, KeepsItsWindowWhateverTheSendersAsk) {
    if (!std::getenv("TAVO_BOX_WINDOW_TEST")) GTEST_SKIP() << "runs only on its own X server";
    gst_init(nullptr, nullptr);
    std::smatch m;
    const std::string root = rootGeometry();
    ASSERT_TRUE(std::regex_search(root, m, std::regex("(\\d+x\\d+)"))) << root;
    const std::string screen = m[1].str();
    const std::string title = "box under test";
    for (const char* sink : {"glimagesink", "ximagesink"}) {
        SCOPED_TRACE(sink);
        GstElementFactory* factory = gst_element_factory_find(sink);
        ASSERT_NE(nullptr, factory) << sink << " is not installed (scripts/setup installs it)";
        gst_object_unref(factory);
        BoxProcess box({"--bind", "127.0.0.1", "--port", "0", "--no-discovery", "--rtp-bind", "127.0.0.1", "--no-audio",
                        "--timeout", "120", "--name", title, "--video-sink", sink, "--max-senders", "1"});
        ASSERT_FALSE(box.ready().empty());
        Sender sender(box.port("video_port"), -1, 30);
        sender.play();
        auto stillDecoding = [&] {
            const long before = num(box.command("stats"), "frames");
            const std::string s = box.statsUntil([&](const std::string& x) { return num(x, "frames") >= before + 15; });
            EXPECT_GE(num(s, "frames"), before + 15) << s;
        };
        // The window of its own size, the sink's drawing inside it.
        std::string own;
        EXPECT_TRUE(windowsUntil([&](const std::string& t) {
            own = windowSize(t, title);
            return !own.empty() && own != screen;
        })) << windowTree();
        auto windowed = [&](const std::string& t) {
            return windowSize(t, title) == own && t.find("320x240+") == std::string::npos &&
                   t.find(" " + screen + "+") == std::string::npos;
        };
        EXPECT_TRUE(windowsUntil(windowed)) << windowTree();
        Client a(box.port("signalling_port"));
        ASSERT_TRUE(a.connected());
        cm::CallBase call{};
        ASSERT_EQ(0, a.loginAndSetup(&call));
        a.connectCall(call, 320, 240);
        // The box handles each request before it writes its event or reply,
        // so the window tree after them is the one the request left.
        for (bool on : {true, false, true}) {
            size_t mark = box.lineCount();
            a.modifyCall(call, on);
            EXPECT_EQ(on ? "true" : "false", field(box.waitEvent("modify", &mark), "fullscreen"));
            EXPECT_TRUE(windowed(windowTree())) << "sender asked " << on << ": " << windowTree();
        }
        for (const char* command : {"fullscreen on", "fullscreen off", "fullscreen on 1"}) {
            EXPECT_EQ("true", field(box.command(command), "ok")) << command;
            EXPECT_TRUE(windowed(windowTree())) << command << ": " << windowTree();
        }
        stillDecoding();
        a.hangUp(call);
        EXPECT_FALSE(box.waitEvent("hangup").empty());
        EXPECT_TRUE(windowed(windowTree())) << windowTree();
        // Still taking calls.
        Client c(box.port("signalling_port"));
        ASSERT_TRUE(c.connected());
        cm::CallBase next{};
        EXPECT_EQ(0, c.loginAndSetup(&next));
        EXPECT_EQ(0, box.stop());
    }
}

// --fullscreen: the window covers the screen from the start and stays so,
// whatever the sender asks and after its call ends.
TEST(TavoBoxWindow, FullScreenOptionKeepsTheScreenCovered) {
    if (!std::getenv("TAVO_BOX_WINDOW_TEST")) GTEST_SKIP() << "runs only on its own X server";
    std::smatch m;
    const std::string root = rootGeometry();
    ASSERT_TRUE(std::regex_search(root, m, std::regex("(\\d+x\\d+)"))) << root;
    const std::string screen = m[1].str();
    const std::string title = "kiosk box";
    BoxProcess box({"--bind", "127.0.0.1", "--port", "0", "--no-discovery", "--rtp-bind", "127.0.0.1", "--no-audio",
                    "--timeout", "120", "--name", title, "--fullscreen", "--max-senders", "1"});
    ASSERT_FALSE(box.ready().empty());
    auto covered = [&](const std::string& t) { return windowSize(t, title) == screen; };
    EXPECT_TRUE(windowsUntil(covered)) << windowTree();
    Sender sender(box.port("video_port"), -1, 30);
    sender.play();
    Client a(box.port("signalling_port"));
    ASSERT_TRUE(a.connected());
    cm::CallBase call{};
    ASSERT_EQ(0, a.loginAndSetup(&call));
    a.connectCall(call, 320, 240);
    // Pictures are shown only inside a call: wait for them before the call ends.
    const std::string stats = box.statsUntil([](const std::string& s) { return num(s, "frames") > 0; });
    EXPECT_GT(num(stats, "frames"), 0) << stats;
    a.modifyCall(call, true);
    a.modifyCall(call, false);
    EXPECT_EQ("true", field(box.command("fullscreen off"), "ok"));
    a.hangUp(call);
    EXPECT_FALSE(box.waitEvent("hangup").empty());
    // The box's replies come after the window changed, so the tree is current.
    EXPECT_TRUE(covered(windowTree())) << windowTree();
    EXPECT_EQ(0, box.stop());
}

// The screen as the X server has it (import's PPM), and what its pixels show.
struct Screenshot {
    int width = 0, height = 0;
    // Shares of the screen: the idle screen's background, white (its text),
    // and strong colours (a test picture's bars, never on the idle screen).
    double idle = 0, white = 0, colour = 0;
};
Screenshot takeScreenshot() {
    Screenshot shot;
    const std::string ppm = runText("import -window root -depth 8 ppm:-");
    std::smatch m;
    if (!std::regex_search(ppm.begin(), ppm.begin() + long(std::min<size_t>(ppm.size(), 64)), m,
                           std::regex("^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s")))
        return shot;
    const size_t start = size_t(m.length(0));
    const size_t pixels = std::stoul(m[1]) * std::stoul(m[2]);
    if (ppm.size() < start + 3 * pixels) return shot;
    size_t idle = 0, white = 0, colour = 0;
    for (size_t i = start; i < start + 3 * pixels; i += 3) {
        const int r = uint8_t(ppm[i]), g = uint8_t(ppm[i + 1]), b = uint8_t(ppm[i + 2]);
        if (std::abs(r - 0x1b) <= 8 && std::abs(g - 0x28) <= 8 && std::abs(b - 0x36) <= 8) ++idle;
        if (r > 200 && g > 200 && b > 200) ++white;
        if (std::max({r, g, b}) - std::min({r, g, b}) > 100) ++colour;
    }
    shot.width = std::stoi(m[1]);
    shot.height = std::stoi(m[2]);
    shot.idle = double(idle) / double(pixels);
    shot.white = double(white) / double(pixels);
    shot.colour = double(colour) / double(pixels);
    return shot;
}
std::string describe(const Screenshot& s) {
    char text[160];
    std::snprintf(text, sizeof text, "screen %dx%d: idle background %.3f, white %.4f, strong colours %.3f", s.width,
                  s.height, s.idle, s.white, s.colour);
    return text;
}
// Takes pictures (screenshots, snapshots) until one is whole and `pred`
// holds, or WAIT passed; the last one.
template <class Shot>
Shot shotUntil(const std::function<Shot()>& take, const std::function<bool(const Shot&)>& pred) {
    Shot shot;
    const auto deadline = Clock::now() + WAIT;
    while (Clock::now() < deadline) {
        shot = take();
        if (shot.width > 0 && pred(shot)) return shot;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // polling interval
    }
    return shot;
}
Screenshot screenUntil(const std::function<bool(const Screenshot&)>& pred) {
    return shotUntil<Screenshot>(takeScreenshot, pred);
}
// Keeps a PNG of the screen in $TAVO_BOX_SCREENSHOTS (to look at), when set.
void keepScreenshot(const std::string& name) {
    if (const char* dir = std::getenv("TAVO_BOX_SCREENSHOTS"))
        runText("import -window root '" + std::string(dir) + "/" + name + ".png'");
}

// The idle screen (name, addresses, ports, "waiting for a sender") fills the
// box's window while no one mirrors, a stream without a call does not replace
// it, the call's picture does, and it comes back when the call ends by a
// hang-up or a dropped connection, in a window and full screen, through
// either sink. Judged on the screen's pixels: the idle screen's background
// and white text, or the test picture's strong colours.
TEST(TavoBoxWindow, IdleScreenWhileNoOneMirrors) {
    if (!std::getenv("TAVO_BOX_WINDOW_TEST")) GTEST_SKIP() << "runs only on its own X server";
    gst_init(nullptr, nullptr);
    auto idleIn = [](double share) {
        return [share](const Screenshot& s) { return s.idle > share && s.white > 0.002 && s.colour < 0.001; };
    };
    auto picture = [](const Screenshot& s) { return s.colour > 0.1 && s.idle < 0.01; };
    struct Case {
        const char* sink;
        bool kiosk;           // --fullscreen
        const char* senders;  // --max-senders: 1, or the composed screen of several
    };
    for (const Case& c : {Case{"glimagesink", false, "1"}, Case{"ximagesink", false, "1"},
                          Case{"glimagesink", true, "1"}, Case{"ximagesink", true, "1"},
                          Case{"glimagesink", false, "4"}, Case{"ximagesink", true, "4"}}) {
        const std::string sinkName = c.sink;
        SCOPED_TRACE(sinkName + (c.kiosk ? " --fullscreen" : " in a window") + ", senders " + c.senders);
        const std::string tag = sinkName + (c.kiosk ? "-fullscreen" : "-window") + "-" + c.senders;
        std::vector<std::string> args{"--bind",   "127.0.0.1", "--port", "0",          "--no-discovery",
                                      "--rtp-bind", "127.0.0.1", "--no-audio", "--timeout", "120",
                                      "--name",   "Room 4 box", "--video-sink", c.sink, "--max-senders", c.senders};
        if (c.kiosk) args.push_back("--fullscreen");
        BoxProcess box(args);
        ASSERT_FALSE(box.ready().empty());
        // The window covers 3/4 x 3/4 of the screen, or all of it.
        const double windowShare = c.kiosk ? 0.85 : 0.4;
        auto expectIdle = [&] {
            const Screenshot shot = screenUntil(idleIn(windowShare));
            EXPECT_TRUE(idleIn(windowShare)(shot)) << describe(shot);
            return shot;
        };
        expectIdle();
        EXPECT_EQ("idle", field(box.command("stats"), "screen"));
        keepScreenshot("idle-" + tag);

        // A stream that belongs to no call is neither decoded nor shown.
        Sender sender(box.port("video_port"), -1, 30);
        sender.play();
        std::string stats = box.statsUntil([](const std::string& s) { return num(s, "foreign_packets") >= 30; });
        ASSERT_GE(num(stats, "foreign_packets"), 30) << stats;
        EXPECT_EQ(0, num(stats, "frames")) << stats;
        EXPECT_EQ("idle", field(stats, "screen"));
        const Screenshot stray = takeScreenshot();
        EXPECT_TRUE(idleIn(windowShare)(stray)) << describe(stray);

        // A call: its picture replaces the idle screen.
        auto callUntilPicture = [&](Client& from) {
            cm::CallBase call{};
            EXPECT_TRUE(from.connected());
            EXPECT_EQ(0, from.loginAndSetup(&call));
            from.connectCall(call, 320, 240);
            const std::string s = box.statsUntil([](const std::string& x) { return field(x, "screen") == "picture"; });
            EXPECT_EQ("picture", field(s, "screen")) << s;
            const Screenshot shot = screenUntil(picture);
            EXPECT_TRUE(picture(shot)) << describe(shot);
            return call;
        };
        {
            Client a(box.port("signalling_port"));
            const cm::CallBase call = callUntilPicture(a);
            keepScreenshot("picture-" + tag);
            // Full screen and back keep the picture.
            a.modifyCall(call, true);
            a.modifyCall(call, false);
            EXPECT_EQ("picture", field(box.command("stats"), "screen"));
            a.hangUp(call);
            EXPECT_FALSE(box.waitEvent("hangup").empty());
            EXPECT_EQ("idle", field(box.command("stats"), "screen"));
            expectIdle();
        }
        {
            // Full screen, then the connection drops: idle in the window's own size.
            Client b(box.port("signalling_port"));
            callUntilPicture(b);
            EXPECT_EQ("true", field(box.command("fullscreen on"), "ok"));
            const Screenshot shot = screenUntil(picture);
            EXPECT_TRUE(picture(shot)) << describe(shot);
        }
        EXPECT_FALSE(box.waitEvent("connection_closed").empty());
        const Screenshot after = expectIdle();
        if (!c.kiosk) {
            EXPECT_LT(after.idle, 0.85) << "the window did not go back to its size; " << describe(after);
        }
        EXPECT_EQ(0, box.stop());
    }
}

// A PNG the box wrote, as RGB pixels, and the colour names the room tests use.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // 'r', 'g', 'b', 'y' (yellow), 'k' (black), 'w' (white), '?' (anything else).
    char at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return '?';
        const uint8_t* p = &rgb[3 * (size_t(y) * size_t(width) + size_t(x))];
        const bool r = p[0] > 180, g = p[1] > 180, b = p[2] > 180;
        const bool r0 = p[0] < 70, g0 = p[1] < 70, b0 = p[2] < 70;
        if (r && g && b) return 'w';
        if (r && g && b0) return 'y';
        if (r && g0 && b0) return 'r';
        if (g && r0 && b0) return 'g';
        if (b && r0 && g0) return 'b';
        if (p[0] < 40 && p[1] < 40 && p[2] < 40) return 'k';
        return '?';
    }
    // How many pixels of colour `c` in the rectangle.
    int count(char c, int x0, int y0, int x1, int y1) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += at(x, y) == c;
        return n;
    }
};
Picture readPng(const fs::path& file) {
    Picture out;
    const std::string ppm = runText("convert '" + file.string() + "' -depth 8 ppm:-");
    std::smatch m;
    if (!std::regex_search(ppm.begin(), ppm.begin() + long(std::min<size_t>(ppm.size(), 64)), m,
                           std::regex("^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s")))
        return out;
    const size_t start = size_t(m.length(0));
    const int width = std::stoi(m[1]), height = std::stoi(m[2]);
    if (ppm.size() < start + 3 * size_t(width) * size_t(height)) return out;
    out.width = width;
    out.height = height;
    out.rgb.assign(ppm.begin() + long(start), ppm.begin() + long(start + 3 * size_t(width) * size_t(height)));
    return out;
}
// "(x,y)=c ..." of the points a check looked at, for its failure message.
std::string colours(const Picture& p, const std::vector<std::pair<int, int>>& points) {
    std::string text = std::to_string(p.width) + "x" + std::to_string(p.height) + ":";
    for (const auto& [x, y] : points) text += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + p.at(x, y);
    return text;
}

// A room of senders of one colour each, from addresses of their own, into one box.
struct RoomSender {
    const char* from;
    uint32_t argb;
    char colour;
    const char* device;
    int hz;  // its sound's pitch
};
const RoomSender ROOM[] = {{"127.0.0.1", 0xffff0000, 'r', "Red laptop", 440},
                           {"127.0.0.2", 0xff00ff00, 'g', "Green laptop", 1000},
                           {"127.0.0.3", 0xff0000ff, 'b', "Blue laptop", 660},
                           {"127.0.0.4", 0xffffff00, 'y', "Yellow laptop", 880}};

class Room {
public:
    explicit Room(BoxProcess& box, const fs::path& dir) : m_box(box), m_dir(dir) {}
    // Sender k's call and stream (and its sound); the setup's result.
    int32_t join(size_t k, bool sound = false) {
        m_clients[k] = std::make_unique<Client>(m_box.port("signalling_port"), "127.0.0.1", ROOM[k].from);
        uint32_t video = 0, audio = 0;
        const int32_t result = m_clients[k]->loginAndSetup(&m_calls[k], &video, &audio, ROOM[k].device);
        if (result != 0) return result;
        m_clients[k]->connectCall(m_calls[k], 320, 240);
        m_senders[k] = std::make_unique<Sender>(int(video), sound ? int(audio) : -1, 30, ROOM[k].from, ROOM[k].argb,
                                                ROOM[k].hz);
        m_senders[k]->play();
        return result;
    }
    void hangUp(size_t k) {
        size_t mark = m_box.lineCount();
        m_clients[k]->hangUp(m_calls[k]);
        EXPECT_FALSE(m_box.waitEvent("hangup", &mark).empty());
        m_senders[k].reset();
    }
    Client& client(size_t k) { return *m_clients[k]; }
    const std::string& lastAnswer() const { return m_answer; }
    const cm::CallBase& call(size_t k) const { return m_calls[k]; }
    // The box's snapshot of its screen now.
    Picture snapshot() {
        const fs::path file = m_dir / ("screen-" + std::to_string(m_shots++) + ".png");
        m_answer = m_box.command("snapshot " + file.string());
        return field(m_answer, "ok") == "true" ? readPng(file) : Picture{};
    }
    Picture snapshotUntil(const std::function<bool(const Picture&)>& pred) {
        return shotUntil<Picture>([this] { return snapshot(); }, pred);
    }

private:
    BoxProcess& m_box;
    fs::path m_dir;
    int m_shots = 0;
    std::string m_answer;  // to the last snapshot command
    std::unique_ptr<Client> m_clients[4];
    cm::CallBase m_calls[4]{};
    std::unique_ptr<Sender> m_senders[4];
};

// Points and the colour each must have.
using Expect = std::vector<std::tuple<int, int, char>>;
bool shows(const Picture& p, const Expect& e) {
    return std::all_of(e.begin(), e.end(), [&](const auto& t) { return p.at(std::get<0>(t), std::get<1>(t)) == std::get<2>(t); });
}
std::string describe(const Picture& p, const Expect& e) {
    std::vector<std::pair<int, int>> points;
    std::string want;
    for (const auto& [x, y, c] : e) {
        points.emplace_back(x, y);
        want += c;
    }
    return "want " + want + ", " + colours(p, points);
}

// Several senders share the screen: each call's picture is a tile (one
// fills the screen, two side by side, three or four in a 2 x 2 grid, the
// third of three centred), kept in its aspect with black bars, with its
// sender's computer name in a caption; a call that starts or ends re-lays
// the others out, and their pictures never go black meanwhile. Judged on the
// box's snapshot of what its screen shows: 4:3 pictures of one colour each on
// an 800 x 600 screen that the box covers (--fullscreen).
TEST(TavoBoxWindow, SplitsTheScreenBetweenTheSenders) {
    if (!std::getenv("TAVO_BOX_WINDOW_TEST")) GTEST_SKIP() << "runs only on its own X server";
    gst_init(nullptr, nullptr);
    const fs::path dir = fs::temp_directory_path() / ("tavo-box-room-" + std::to_string(getpid()));
    fs::create_directories(dir);
    BoxProcess box({"--bind", "127.0.0.1", "--port", "0", "--no-discovery", "--rtp-bind", "127.0.0.1", "--no-audio",
                    "--timeout", "180", "--name", "room box", "--max-senders", "4", "--fullscreen"});
    ASSERT_FALSE(box.ready().empty());
    Room room(box, dir);
    // The window covers the screen: the composed picture has its size.
    std::string stats = box.statsUntil([](const std::string& s) { return s.find("\"screen_size\":[800,600]") != std::string::npos; });
    ASSERT_NE(std::string::npos, stats.find("\"screen_size\":[800,600]")) << stats;

    ASSERT_EQ(0, room.join(0));
    const Expect one{{400, 300, 'r'}, {10, 10, 'r'}, {790, 590, 'r'}};
    Picture p = room.snapshotUntil([&](const Picture& x) { return shows(x, one); });
    EXPECT_TRUE(shows(p, one)) << describe(p, one) << " " << room.lastAnswer();

    ASSERT_EQ(0, room.join(1));
    // Side by side: 400 x 600 tiles, the 4:3 pictures 400 x 300 between black bars.
    const Expect two{{200, 300, 'r'}, {600, 300, 'g'}, {200, 50, 'k'}, {600, 550, 'k'}, {200, 200, 'r'}};
    p = room.snapshotUntil([&](const Picture& x) { return shows(x, two); });
    EXPECT_TRUE(shows(p, two)) << describe(p, two) << " " << room.lastAnswer();

    // The third call comes: the red picture stays on screen through the re-layout.
    ASSERT_EQ(0, room.join(2));
    const Expect three{{200, 150, 'r'}, {600, 150, 'g'}, {400, 450, 'b'}, {100, 450, 'k'}, {700, 450, 'k'}};
    bool laidOut = false;
    for (int i = 0; i < 60 && !laidOut; ++i) {
        p = room.snapshot();
        EXPECT_EQ('r', p.at(200, 200)) << "snapshot " << i << ": " << describe(p, three) << " " << room.lastAnswer();
        laidOut = shows(p, three);
    }
    p = room.snapshotUntil([&](const Picture& x) { return shows(x, three); });
    EXPECT_TRUE(shows(p, three)) << describe(p, three) << " " << room.lastAnswer();

    ASSERT_EQ(0, room.join(3));
    const Expect four{{200, 150, 'r'}, {600, 150, 'g'}, {200, 450, 'b'}, {600, 450, 'y'}};
    p = room.snapshotUntil([&](const Picture& x) { return shows(x, four); });
    EXPECT_TRUE(shows(p, four)) << describe(p, four) << " " << room.lastAnswer();
    // Each caption in its tile's bottom left corner: white text on the picture.
    const int tileX[] = {0, 400, 0, 400}, tileY[] = {0, 0, 300, 300};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_GT(p.count('w', tileX[k], tileY[k] + 250, tileX[k] + 200, tileY[k] + 300), 20) << ROOM[k].device;
    keepScreenshot("room-four");

    // A fifth sender: the screen is full.
    {
        Client fifth(box.port("signalling_port"), "127.0.0.1", "127.0.0.5");
        cm::CallBase call{};
        EXPECT_EQ(-15, fifth.loginAndSetup(&call));
    }

    // Green hangs up: the other three close up in call order, red never black.
    room.hangUp(1);
    const Expect after{{200, 150, 'r'}, {600, 150, 'b'}, {400, 450, 'y'}, {100, 450, 'k'}};
    laidOut = false;
    for (int i = 0; i < 60 && !laidOut; ++i) {
        p = room.snapshot();
        EXPECT_EQ('r', p.at(200, 200)) << "snapshot " << i << ": " << describe(p, after) << " " << room.lastAnswer();
        laidOut = shows(p, after);
    }
    EXPECT_TRUE(laidOut) << describe(p, after) << " " << room.lastAnswer();
    stats = box.command("stats");
    const std::vector<std::string> tiles = arrayItems(stats, "tiles");
    ASSERT_EQ(4u, tiles.size()) << stats;
    EXPECT_EQ("null", tiles[1]) << stats;
    EXPECT_EQ(200, num(tiles[3], "x")) << stats;

    // Everyone gone: the idle screen.
    for (size_t k : {size_t(0), size_t(2), size_t(3)}) room.hangUp(k);
    const Screenshot idle = screenUntil([](const Screenshot& s) { return s.idle > 0.85; });
    EXPECT_GT(idle.idle, 0.85) << describe(idle);
    EXPECT_EQ(0, box.stop());
    fs::remove_all(dir);
}

// The next message the box sends the sender, passing over its I-frame
// requests (the box asks for a key frame whenever its stream needs one).
std::vector<uint8_t> nextRequest(Client& c) {
    std::vector<uint8_t> m;
    for (int i = 0; i < 100; ++i) {
        m = c.receive();
        if (m.empty() || headerOf(m).msgType != uint32_t(cm::MSG_IFRAME_RQST)) break;
    }
    return m;
}

// The next message the sender hears should be the box's modify request: full
// screen (width -1) or normal display (0). "" when it is, else what it was.
std::string expectModify(Client& c, bool fullScreen) {
    const std::vector<uint8_t> m = nextRequest(c);
    if (m.empty()) return "nothing";
    if (headerOf(m).msgType != uint32_t(cm::MSG_MODIFY_CALL_RQST)) return "message type " + std::to_string(headerOf(m).msgType);
    cm::CallBase cb;
    cm::_MediaDesp d;
    if (cm::decodeCallMediaBody(m.data() + 28, m.size() - 28, &cb, &d) != 0) return "undecodable";
    const uint32_t want = fullScreen ? 0xFFFFFFFF : 0;
    return d.videoFormat.width == want ? "" : "width " + std::to_string(d.videoFormat.width);
}

// One sender's picture fills the screen: at its sender's request (the
// newest request wins, and the sender it displaced hears "normal display"),
// at the operator's keys in the box's window (1 to 4: that tile, 0 or Escape:
// the split) and by command with a call number; "normal display" or that
// call's end brings the split back. The other calls go on being decoded.
// The commands take call numbers; the events name the call.
TEST(TavoBoxWindow, OneSendersPictureFillsTheScreen) {
    if (!std::getenv("TAVO_BOX_WINDOW_TEST")) GTEST_SKIP() << "runs only on its own X server";
    gst_init(nullptr, nullptr);
    const fs::path dir = fs::temp_directory_path() / ("tavo-box-full-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string title = "full screen box";
    BoxProcess box({"--bind", "127.0.0.1", "--port", "0", "--no-discovery", "--rtp-bind", "127.0.0.1", "--no-audio",
                    "--timeout", "180", "--name", title, "--max-senders", "3", "--fullscreen"});
    ASSERT_FALSE(box.ready().empty());
    Room room(box, dir);
    for (size_t k = 0; k < 3; ++k) ASSERT_EQ(0, room.join(k)) << k;
    const Expect split{{200, 150, 'r'}, {600, 150, 'g'}, {400, 450, 'b'}, {100, 450, 'k'}};
    Picture p = room.snapshotUntil([&](const Picture& x) { return shows(x, split); });
    ASSERT_TRUE(shows(p, split)) << describe(p, split) << " " << room.lastAnswer();
    auto filledWith = [](char c) { return Expect{{400, 300, c}, {10, 10, c}, {790, 590, c}, {10, 590, c}}; };
    auto expectScreen = [&](const Expect& e, const std::string& why) {
        const Picture shot = room.snapshotUntil([&](const Picture& x) { return shows(x, e); });
        EXPECT_TRUE(shows(shot, e)) << why << ": " << describe(shot, e) << " " << room.lastAnswer();
    };

    // Green asks: its picture fills the screen, the others still decode.
    size_t mark = box.lineCount();
    room.client(1).modifyCall(room.call(1), true);
    const std::string modify = box.waitEvent("modify", &mark);
    EXPECT_EQ(2, num(modify, "call_number")) << modify;
    expectScreen(filledWith('g'), "green full screen");
    std::string stats = box.command("stats");
    EXPECT_EQ(1, num(stats, "full_screen")) << stats;
    std::vector<long> before;
    for (const std::string& t : arrayItems(stats, "streams")) before.push_back(num(t, "frames"));
    stats = box.statsUntil([&](const std::string& x) {
        const std::vector<std::string> t = arrayItems(x, "streams");
        return t.size() == 3 && num(t[0], "frames") >= before[0] + 15 && num(t[2], "frames") >= before[2] + 15;
    });
    const std::vector<std::string> streams = arrayItems(stats, "streams");
    ASSERT_EQ(3u, streams.size()) << stats;
    EXPECT_GE(num(streams[0], "frames"), before[0] + 15) << "red is decoded while green fills the screen";
    EXPECT_GE(num(streams[2], "frames"), before[2] + 15) << "blue is decoded while green fills the screen";
    EXPECT_EQ("idle", field(streams[0], "screen")) << streams[0];
    EXPECT_EQ("picture", field(streams[1], "screen")) << streams[1];

    // Blue asks too: the newest wins, and green hears that it is back in the split.
    room.client(2).modifyCall(room.call(2), true);
    expectScreen(filledWith('b'), "blue, the newest request");
    EXPECT_EQ("", expectModify(room.client(1), false)) << "green is told normal display";
    // Blue's normal display: the split again.
    room.client(2).modifyCall(room.call(2), false);
    expectScreen(split, "blue's normal display");

    // Red full screen, then red hangs up: the split of the two others.
    room.client(0).modifyCall(room.call(0), true);
    expectScreen(filledWith('r'), "red full screen");
    room.hangUp(0);
    const Expect two{{200, 300, 'g'}, {600, 300, 'b'}, {200, 50, 'k'}};
    expectScreen(two, "red's call ended");

    // The operator's keys in the box's window: 2 is the second tile (blue).
    const std::string window = runText("xdotool search --name '^" + title + "$' | head -n 1");
    ASSERT_FALSE(window.empty());
    auto press = [&](const char* key) {
        runText("xdotool key --window " + window.substr(0, window.find('\n')) + " " + key);
    };
    press("2");
    expectScreen(filledWith('b'), "key 2");
    EXPECT_EQ("", expectModify(room.client(2), true)) << "blue is told it is full screen";
    press("Escape");
    expectScreen(two, "Escape");
    EXPECT_EQ("", expectModify(room.client(2), false)) << "blue is told normal display";
    press("1");
    expectScreen(filledWith('g'), "key 1");
    EXPECT_EQ("", expectModify(room.client(1), true));
    press("0");
    expectScreen(two, "key 0");
    EXPECT_EQ("", expectModify(room.client(1), false));

    // Commands with a call number (the place: red's, 1, is free now).
    struct Bad {
        const char* command;
        const char* detail;
    } bad[] = {{"fullscreen on 1", "no active call 1"},
               {"fullscreen on 4", "usage: fullscreen on|off [CALL]; a call number is 1 to 3"},
               {"hangup 0", "usage: hangup [CALL]; a call number is 1 to 3"},
               {"stats 2 3", "usage: stats [CALL]; a call number is 1 to 3"}};
    for (const Bad& b : bad) {
        const std::string answer = box.command(b.command);
        EXPECT_EQ("false", field(answer, "ok")) << b.command;
        EXPECT_EQ(b.detail, field(answer, "detail")) << b.command;
    }
    EXPECT_EQ("true", field(box.command("fullscreen on 3"), "ok"));
    EXPECT_EQ("", expectModify(room.client(2), true));
    expectScreen(filledWith('b'), "fullscreen on 3");
    const std::string one = box.command("stats 2");
    EXPECT_EQ(2, num(one, "call_number")) << one;
    EXPECT_EQ(long(room.call(1).callId), num(one, "call_id")) << one;
    EXPECT_GT(num(one, "frames"), 0) << one;
    // Blue's end brings back the one left: green fills the screen as the only tile.
    EXPECT_EQ("true", field(box.command("hangup 3"), "ok"));
    EXPECT_EQ(uint32_t(cm::MSG_HANGUP_CALL_RQST), headerOf(nextRequest(room.client(2))).msgType);
    expectScreen(filledWith('g'), "green alone");
    EXPECT_EQ("null", field(box.command("stats"), "full_screen"));
    // Without a number: every call (green's).
    EXPECT_EQ("true", field(box.command("hangup"), "ok"));
    EXPECT_EQ(uint32_t(cm::MSG_HANGUP_CALL_RQST), headerOf(nextRequest(room.client(1))).msgType);
    EXPECT_EQ(0, box.stop());
    fs::remove_all(dir);
}

// The pitch of what the sound server plays now (its default output's
// monitor, a fifth of a second), 0 for none; run by the entry that gives the
// test a sound server of its own (tests/tools/with-pulse).
double playedPitch() {
    constexpr int RATE = 48000;
    const std::string raw = runText("timeout 5 parec --raw --format=float32le --channels=1 --rate=" +
                                    std::to_string(RATE) + " -d \"$(pactl get-default-sink).monitor\" 2>/dev/null"
                                    " | head -c " + std::to_string(RATE / 5 * 4));
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return box::tonePitch(samples.data(), samples.size(), RATE);
}

// Of several senders one is heard: the full-screen sender's, else the
// newest's. Judged on what the sound server plays (each sender's tone a
// pitch of its own) and on the calls' statistics; the caption of the one
// heard is marked (kept as a screenshot to look at).
TEST(TavoBoxRoomSound, OneSenderIsHeard) {
    if (!std::getenv("TAVO_BOX_ROOM_SOUND_TEST")) GTEST_SKIP() << "runs only with an X and a sound server of its own";
    gst_init(nullptr, nullptr);
    const fs::path dir = fs::temp_directory_path() / ("tavo-box-sound-" + std::to_string(getpid()));
    fs::create_directories(dir);
    BoxProcess box({"--bind", "127.0.0.1", "--port", "0", "--no-discovery", "--rtp-bind", "127.0.0.1", "--timeout",
                    "180", "--name", "sound box", "--max-senders", "3", "--fullscreen"});
    ASSERT_FALSE(box.ready().empty());
    Room room(box, dir);
    auto heard = [&](size_t k, const std::string& why) {
        double pitch = 0;
        const auto deadline = Clock::now() + WAIT;
        while (Clock::now() < deadline) {
            pitch = playedPitch();
            if (std::abs(pitch - ROOM[k].hz) < ROOM[k].hz * 0.03) break;
        }
        EXPECT_NEAR(ROOM[k].hz, pitch, ROOM[k].hz * 0.03) << why;
        const std::vector<std::string> streams = arrayItems(box.command("stats"), "streams");
        ASSERT_EQ(3u, streams.size());
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(i == k ? "true" : "false", field(streams[i], "audio_heard")) << why << ", call " << i + 1;
    };
    ASSERT_EQ(0, room.join(0, true));
    heard(0, "red alone");
    ASSERT_EQ(0, room.join(1, true));
    heard(1, "green, the newest");
    const Expect two{{200, 300, 'r'}, {600, 300, 'g'}};
    const Picture p = room.snapshotUntil([&](const Picture& x) { return shows(x, two); });
    EXPECT_TRUE(shows(p, two)) << describe(p, two);
    keepScreenshot("room-sound-green");
    room.client(0).modifyCall(room.call(0), true);
    heard(0, "red full screen");
    room.client(0).modifyCall(room.call(0), false);
    heard(1, "red back in the split: green, the newest");
    room.hangUp(1);
    heard(0, "green gone");
    EXPECT_EQ(0, box.stop());
    fs::remove_all(dir);
}

// Run by the tavo_box_netns_test entry inside a network namespace of its own
// (tests/tools/in-netns): a sender on 10.231.8.5 whose address disappears while
// its call is up, so that not even a reset reaches the box. Without the media
// bound (and keep-alive) the box would keep that call, and refuse everyone, for
// ever.
TEST(TavoBoxNetns, AVanishedSenderLosesItsCall) {
    if (!std::getenv("TAVO_BOX_NETNS_TEST")) GTEST_SKIP() << "runs only in a network namespace of its own";
    BoxProcess box({"--headless", "--bind", "10.231.7.1", "--port", "0", "--no-discovery", "--rtp-bind", "127.0.0.1",
                    "--no-audio", "--timeout", "120", "--media-silence-timeout", "2", "--max-senders", "1"});
    ASSERT_FALSE(box.ready().empty());
    const int port = box.port("signalling_port");
    auto vanishing = std::make_unique<Client>(port, "10.231.7.1", "10.231.8.5");
    ASSERT_TRUE(vanishing->connected());
    cm::CallBase call{};
    uint32_t videoPort = 0;
    ASSERT_EQ(0, vanishing->loginAndSetup(&call, &videoPort));
    {
        Sender sender(int(videoPort & 0xFFFF), -1, 30, "10.231.8.5");
        sender.play();
        std::string stats = box.statsUntil([](const std::string& s) { return num(s, "frames") >= 10; });
        ASSERT_GE(num(stats, "frames"), 10) << stats;
        // The sender's side goes: its address first, then the process.
        ASSERT_EQ(0, std::system("ip addr del 10.231.8.5/24 dev tavo0"));
    }
    vanishing.reset();

    Client next(port, "10.231.7.1");
    cm::CallBase nextCall{};
    EXPECT_EQ(-15, next.loginAndSetup(&nextCall));  // the call is still held
    EXPECT_NE(std::string::npos, box.waitEvent("call_timeout").find("no media for 2 s"));
    EXPECT_EQ(0, next.loginAndSetup(&nextCall));
    // The vanished sender's connection is still open on the box's side (the
    // hang-up waits in it): only the call bound freed the screen.
    const std::string sockets = runText("ss -tnH state established '( sport = :" + std::to_string(port) + " )'");
    EXPECT_NE(std::string::npos, sockets.find("10.231.8.5")) << sockets;
}

}  // namespace
