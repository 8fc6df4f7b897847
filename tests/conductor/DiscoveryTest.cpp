// Discovery against a test box on UDP port 8089. Everything here broadcasts, so
// this program runs only inside the private network namespace that
// tests/tools/in-netns makes (tavo0 with 10.231.7.1/24 and 10.231.8.5/24), and
// refuses to start anywhere else.
#include "BoxMessages.h"
#include "Conductor.h"
#include "ScriptedBox.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

using namespace testing_support;

namespace {

// Runs before main: a broadcast on the machine's real network would be a defect.
bool requirePrivateNamespace() {
    const char* mark = std::getenv("TAVO_NETNS");
    std::set<std::string> names;
    // The list ends at an entry whose index is 0 and must be handed back to if_freenameindex. If
    // the call fails, names stays empty and the comparison below refuses to run.
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.insert(i->if_name);
        if_freenameindex(list);
    }
    const std::set<std::string> expected{"lo", "tavo0", "tavo1"};
    // The sets must match exactly, so one additional interface such as eth0 is enough to refuse.
    // The null test comes first because building a std::string from a null pointer is undefined.
    if (!mark || std::string(mark) != "fresh" || names != expected) {
        std::fprintf(stderr, "discovery tests broadcast: run them only through tests/tools/in-netns\n");
        std::exit(1);
    }
    return true;
}
// Initialising this namespace-scope constant is what runs the check before main, so the exit
// happens before gtest has started a test. Removing it as an unused value would remove the guard.
const bool kInPrivateNamespace = requirePrivateNamespace();

// Host order, one byte per part: 0x0A is 10, 0xE7 is 231, then 7 and 1.
constexpr uint32_t kAddr1 = 0x0AE70701;  // 10.231.7.1
constexpr uint32_t kAddr2 = 0x0AE70805;  // 10.231.8.5

struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t from = 0, to = 0;  // host order; `to` is the address it was sent to
    uint16_t fromPort = 0;
};

// A box's discovery side: bound to 0.0.0.0:8089, sees where each probe was
// addressed, answers what the test tells it to.
class TestBox {
public:
    // Port 0 lets the kernel pick a free port. A failed bind is only recorded here, so tests must
    // check bound() before relying on the box.
    explicit TestBox(uint16_t port = 8089) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // IP_PKTINFO makes the kernel attach the destination address to every datagram. Without it
        // a socket bound to the wildcard address could not tell a subnet broadcast from the
        // limited one.
        int on = 1;
        ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // The zeroed address is INADDR_ANY. A socket bound to one interface address would not
        // receive the broadcasts.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TestBox() { ::close(m_fd); }
    bool bound() const { return m_bound; }

    // Gives the next datagram with its sender and destination, or nullopt when the timeout passes
    // or receiving fails. Tests use the nullopt both to detect a missing probe and to prove
    // silence.
    std::optional<Datagram> next(std::chrono::milliseconds timeout = kWait) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        Datagram d;
        d.bytes.resize(2048);
        sockaddr_in from{};
        iovec iov{d.bytes.data(), d.bytes.size()};
        // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
        alignas(cmsghdr) char control[256];
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(m_fd, &m, 0);
        if (n < 0) return std::nullopt;
        d.bytes.resize(static_cast<size_t>(n));
        d.from = ntohl(from.sin_addr.s_addr);
        d.fromPort = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because the data behind CMSG_DATA need not be aligned for in_pktinfo.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // ipi_addr is the destination in the packet's IP header, so for a broadcast it is
                // the broadcast address and not the interface's own.
                d.to = ntohl(info.ipi_addr.s_addr);
            }
        }
        return d;
    }

    void send(uint32_t ip, uint16_t port, const std::vector<uint8_t>& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(ip);
        a.sin_port = htons(port);
        // A failed assertion here returns from send only; the calling test is marked failed but
        // goes on.
        ASSERT_EQ(::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int m_fd = -1;
    bool m_bound = false;
};

// Reads a little-endian word; the caller must make sure that at + 4 bytes exist. The casts come
// before the shifts because a byte promoted to int could overflow when shifted by 24.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The defaults describe a reply that is valid for the first sweep, so a test changes only the
// fields it is about. A size other than 380 makes a datagram of the wrong length.
struct ReplyFields {
    uint32_t magic = 0x01EFCDAB;
    uint32_t seq = 1;
    std::string serial = "TV-0001";
    std::string name = "MeetingRoom";
    uint16_t port = 8000, major = 2, minor = 0, build = 3;
    size_t size = 380;
};

// Builds the datagram: magic at 0 and sweep number at 8, both little-endian, serial at 12 (64
// bytes), name at 76 (296 bytes), then four big-endian 16-bit values from 372 to 379. Bytes 4 to 7
// stay zero.
std::vector<uint8_t> reply(const ReplyFields& s) {
    // Never less than 380 bytes at first, so that the field writes below stay in bounds even for a
    // requested size of 379; the final resize then cuts the end off.
    std::vector<uint8_t> b(s.size < 380 ? 380 : s.size, 0);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(s.magic >> (8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(s.seq >> (8 * i));
    // A string that fills its field is copied without a NUL, which lets a test send unterminated
    // text. The limits keep it out of the next field: 12 + 64 = 76 and 76 + 296 = 372.
    std::memcpy(&b[12], s.serial.data(), std::min<size_t>(s.serial.size(), 64));
    std::memcpy(&b[76], s.name.data(), std::min<size_t>(s.name.size(), 296));
    auto be16 = [&](size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v >> 8);
        b[at + 1] = static_cast<uint8_t>(v);
    };
    be16(372, s.port);
    be16(374, s.major);
    be16(376, s.minor);
    be16(378, s.build);
    b.resize(s.size);
    return b;
}

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_box.bound());
        m_facade.reset(createConductor(&m_notify));
        ASSERT_TRUE(m_facade);
        // The port is asked of the concrete class, hence the downcast. Zero means the facade has
        // no discovery socket, and then no test of this fixture could work.
        m_localPort = static_cast<Conductor*>(m_facade.get())->discoveryPort();
        ASSERT_NE(m_localPort, 0);
    }

    // The probes of one sweep: one per distinct destination.
    std::map<uint32_t, Datagram> sweepProbes(size_t destinations) {
        // emplace keeps the first datagram for a destination and ignores repeats, so a broadcast
        // that arrives twice counts once. A timeout ends the loop early, so callers must check the
        // size of the result.
        std::map<uint32_t, Datagram> out;
        while (out.size() < destinations) {
            auto d = m_box.next();
            if (!d) break;
            out.emplace(d->to, *d);
        }
        return out;
    }

    // The replies reach the facade's socket in the order sent, so a valid reply
    // after a bad one proves the bad one was read and dropped.
    void replyToFacade(const ReplyFields& s) { m_box.send(kAddr1, m_localPort, reply(s)); }

    // Members are destroyed in reverse order, so the facade goes first, while the notify object,
    // the box and the scratch directory it may still use are alive.
    ScratchDir m_dir;
    TestBox m_box;
    RecordingNotify m_notify;
    std::unique_ptr<ConductorIntf> m_facade;
    uint16_t m_localPort = 0;
};

TEST_F(DiscoveryTest, SweepProbesEverySubnetAndTheLimitedBroadcastWithANewNumber) {
    // The first sweep carries number 1 and the second number 2; the second round shows that the
    // number moves on.
    for (uint32_t seq = 1; seq <= 2; ++seq) {
        ASSERT_EQ(m_facade->startServerDetecting(), 0);
        auto probes = sweepProbes(3);
        ASSERT_EQ(probes.size(), 3u);
        for (uint32_t to : {0x0AE707FFu, 0x0AE708FFu, 0xFFFFFFFFu}) {
            ASSERT_TRUE(probes.count(to)) << std::hex << to;
            const Datagram& d = probes[to];
            ASSERT_EQ(d.bytes.size(), 80u);
            EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 4),
                      (std::vector<uint8_t>{0xFF, 0xFE, 0xFD, 0xFC}));
            EXPECT_EQ(le32(d.bytes, 4), 0u);
            EXPECT_EQ(le32(d.bytes, 8), seq);
            EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + 12, d.bytes.end()), std::vector<uint8_t>(68, 0));
            // The probe must leave from the discovery socket itself, because a box that answers
            // the sender's port has to reach that socket.
            EXPECT_EQ(d.fromPort, m_localPort);
        }
        // Drain duplicates of this sweep (the limited broadcast may arrive twice).
        while (m_box.next(std::chrono::milliseconds(200))) {
        }
    }
    const std::string log = m_dir.log();
    EXPECT_NE(log.find("(Conductor::startServerDetecting) ff07e70a"), std::string::npos) << log;
    EXPECT_NE(log.find("(Conductor::startServerDetecting) ff08e70a"), std::string::npos) << log;
}

// A network that changes (here an address on a new subnet) is swept again at
// once with the current sweep's number, without the program asking: a box on
// the new network answers within the round.
TEST_F(DiscoveryTest, ANetworkChangeSweepsAgainByItself) {
    ASSERT_EQ(m_facade->startServerDetecting(), 0);
    ASSERT_EQ(sweepProbes(3).size(), 3u);
    while (m_box.next(std::chrono::milliseconds(300))) {
    }
    ASSERT_EQ(0, std::system("ip addr add 10.231.9.1/24 dev tavo1"));
    auto probes = sweepProbes(4);
    EXPECT_EQ(0, std::system("ip addr del 10.231.9.1/24 dev tavo1"));
    ASSERT_TRUE(probes.count(0x0AE709FFu)) << "no sweep after the change";
    EXPECT_EQ(le32(probes[0x0AE709FFu].bytes, 8), 1u) << "the current sweep's number";
    ASSERT_TRUE(probes.count(0xFFFFFFFFu));
}

TEST_F(DiscoveryTest, DetectServerSendsOneProbeOfTheCurrentSweep) {
    ServerRecord target{};
    std::strcpy(target.ipv4, "10.231.8.5");
    std::strcpy(target.name, "ignored");
    ASSERT_EQ(m_facade->detectServer(&target), 0);
    auto d = m_box.next();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->to, kAddr2);
    EXPECT_EQ(d->bytes.size(), 80u);
    // No sweep has started yet, so the probe carries number 0.
    EXPECT_EQ(le32(d->bytes, 8), 0u);

    ASSERT_EQ(m_facade->startServerDetecting(), 0);
    sweepProbes(3);
    while (m_box.next(std::chrono::milliseconds(200))) {
    }
    ASSERT_EQ(m_facade->detectServer(&target), 0);
    ASSERT_EQ(m_facade->detectServer(&target), 0);
    for (int i = 0; i < 2; ++i) {
        d = m_box.next();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->to, kAddr2);
        EXPECT_EQ(le32(d->bytes, 8), 1u) << "detectServer must not start a sweep";
    }
}

TEST_F(DiscoveryTest, DetectServerRejectsWhatIsNotAnAddressAndSendsNothing) {
    const char* bad[] = {"", "10.231.8", "10.231.8.5.1", "10.231.8.256", "10.231.8.x", "box.local", "10.231.8.5 ",
                         "1234.1.1.1"};
    for (const char* text : bad) {
        ServerRecord r{};
        // The record is zeroed and at most size - 1 bytes are copied, so the text stays terminated
        // and only its content can be the reason for refusal.
        std::strncpy(r.ipv4, text, sizeof r.ipv4 - 1);
        EXPECT_EQ(m_facade->detectServer(&r), CONDUCTOR_BAD_ADDRESS) << '"' << text << '"';
    }
    // Sixteen digits and dots with no NUL inside the field.
    ServerRecord full;
    std::memset(&full, 0, sizeof full);
    std::memcpy(full.ipv4, "10.231.8.5555555", 16);
    EXPECT_EQ(m_facade->detectServer(&full), CONDUCTOR_BAD_ADDRESS);
    EXPECT_EQ(m_facade->detectServer(nullptr), CONDUCTOR_NULL_RECORD);
    // Nothing was read from the box before this, so one silent wait covers all the rejected calls
    // above.
    EXPECT_FALSE(m_box.next(std::chrono::milliseconds(300)));
}

TEST_F(DiscoveryTest, ValidRepliesGiveExactRecords) {
    ASSERT_EQ(m_facade->startServerDetecting(), 0);
    ReplyFields a;
    ReplyFields b;
    b.serial = std::string(70, 'S');  // no NUL within its 64 bytes
    b.name = std::string(296, 'N');   // no NUL within the datagram
    b.port = 0xBEEF;
    b.major = 0x12;
    b.minor = 0x34;
    b.build = 0x5678;
    replyToFacade(a);
    replyToFacade(b);
    replyToFacade(a);  // the same box twice: reported twice
    ASSERT_TRUE(m_notify.waitServers(3));
    auto s = m_notify.servers();
    EXPECT_STREQ(s[0].serial, "TV-0001");
    EXPECT_STREQ(s[0].ipv4, "10.231.7.1");
    EXPECT_EQ(s[0].port, 8000);
    EXPECT_STREQ(s[0].name, "MeetingRoom");
    // The version packs major into the top byte, minor into the next and build into the low 16
    // bits: 2, 0 and 3 give 0x02000003.
    EXPECT_EQ(s[0].version, 0x02000003u);
    // Of the 70 characters the reply carries 64, and the record keeps 63 and a terminating NUL.
    EXPECT_EQ(std::string(s[1].serial), std::string(63, 'S'));
    EXPECT_EQ(std::string(s[1].name), std::string(37, 'N'));
    EXPECT_EQ(s[1].port, 0xBEEF);
    EXPECT_EQ(s[1].version, 0x12345678u);
    // Compares whole records, including the bytes behind the terminators, so leftovers from the
    // long reply in between would show up here.
    EXPECT_EQ(std::memcmp(&s[0], &s[2], sizeof(ServerRecord)), 0);
}

TEST_F(DiscoveryTest, MalformedAndStaleRepliesAreDropped) {
    ASSERT_EQ(m_facade->startServerDetecting(), 0);
    ASSERT_EQ(m_facade->startServerDetecting(), 0);  // sweep 2: replies to 1 are stale
    struct Case {
        const char* what;
        ReplyFields fields;
    };
    std::vector<Case> cases(5);
    cases[0] = {"379 bytes", {}};
    cases[0].fields.size = 379;
    cases[1] = {"381 bytes", {}};
    cases[1].fields.size = 381;
    cases[2] = {"wrong magic", {}};
    cases[2].fields.magic = 0x01EFCDAC;
    cases[3] = {"stale sweep", {}};
    cases[3].fields.seq = 1;
    cases[4] = {"future sweep", {}};
    cases[4].fields.seq = 3;
    for (auto& c : cases) {
        // The default number 1 is stale in sweep 2. The cases about size and magic need the
        // current number, or they would be dropped for the wrong reason.
        if (std::string(c.what) != "stale sweep" && std::string(c.what) != "future sweep") c.fields.seq = 2;
        // The case travels as the box name, so a reply that wrongly gets through names itself in
        // the record.
        c.fields.name = c.what;
        replyToFacade(c.fields);
    }
    m_box.send(kAddr1, m_localPort, {});  // an empty datagram must not end discovery
    ReplyFields marker;
    marker.seq = 2;
    marker.name = "marker";
    replyToFacade(marker);
    ASSERT_TRUE(m_notify.waitServers(1));
    auto s = m_notify.servers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_STREQ(s[0].name, "marker");
    EXPECT_NE(m_dir.log().find("recvfrom SOCKET_ERROR return WSAEMSGSIZE"), std::string::npos);
}

// The log line that holds `text`, empty when there is none.
std::string lineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return {};
    const size_t begin = log.rfind('\n', at);
    // For text in the first line begin is npos, and npos + 1 wraps to 0, so the length is still
    // right. Without a closing newline the length comes out too large and substr stops at the end
    // of the log.
    return log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - (begin + 1));
}

TEST_F(DiscoveryTest, StopEndsTheBlockedReceiverAndDiscoveryForGood) {
    EXPECT_EQ(m_facade->stopServerDetecting(), 0);
    // The normal end is an event, not a failure that would alarm whoever reads the log.
    EXPECT_NE(lineWith(m_dir.log(), "close SOCKET now").find("[4] "), std::string::npos) << m_dir.log();
    EXPECT_EQ(m_facade->stopServerDetecting(), -1) << "nothing left to wait for";
    // The exact code is left open; what counts is that it is not 0 and that detectServer and the
    // log give the same one.
    int err = m_facade->startServerDetecting();
    EXPECT_NE(err, 0);
    ServerRecord r{};
    std::strcpy(r.ipv4, "10.231.7.1");
    EXPECT_EQ(m_facade->detectServer(&r), err);
    EXPECT_FALSE(m_box.next(std::chrono::milliseconds(300)));
    EXPECT_NE(m_dir.log().find("sendto ret:" + std::to_string(err)), std::string::npos);
}

TEST_F(DiscoveryTest, DestructionEndsTheBlockedReceiver) {
    m_facade.reset();
    EXPECT_NE(m_dir.log().find("stopServerDetecting now"), std::string::npos);
    EXPECT_NE(lineWith(m_dir.log(), "close SOCKET now").find("[4] "), std::string::npos);
}

TEST(DiscoveryPorts, TakenPortMovesOnBy256AndTwoFacadesGetTheirOwn) {
    ScratchDir dir;
    RecordingNotify notify;
    {
        // With 8345 taken the walk goes to 8345 + 256 = 8601. The block then releases both
        // sockets, which the expectation of 8345 further down depends on.
        TestBox squatter(8345);
        ASSERT_TRUE(squatter.bound());
        std::unique_ptr<ConductorIntf> f(createConductor(&notify));
        EXPECT_EQ(static_cast<Conductor*>(f.get())->discoveryPort(), 8601);
    }
    std::unique_ptr<ConductorIntf> a(createConductor(&notify));
    std::unique_ptr<ConductorIntf> b(createConductor(&notify));
    EXPECT_EQ(static_cast<Conductor*>(a.get())->discoveryPort(), 8345);
    EXPECT_EQ(static_cast<Conductor*>(b.get())->discoveryPort(), 8601);
}

TEST(DiscoveryPorts, TwoBoxesAnsweringOneSweepGiveTwoRecords) {
    ScratchDir dir;
    RecordingNotify notify;
    std::unique_ptr<ConductorIntf> f(createConductor(&notify));
    const uint16_t port = static_cast<Conductor*>(f.get())->discoveryPort();
    TestBox box1(8089);
    // box1 holds 8089, so this one takes whatever port the kernel gives. Its reply must be
    // accepted although it comes from another source port.
    TestBox box2(0);
    ASSERT_EQ(f->startServerDetecting(), 0);
    ReplyFields one, two;
    one.name = "one";
    two.name = "two";
    box1.send(kAddr1, port, reply(one));
    box2.send(kAddr2, port, reply(two));
    ASSERT_TRUE(notify.waitServers(2));
    // A set, because the test does not depend on which of the two replies is reported first.
    std::set<std::string> names;
    for (const auto& s : notify.servers()) names.insert(s.name);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
}

// With every port of the walk taken the facade has no discovery, but it still
// logs in and mirrors.
TEST(DiscoveryPorts, FacadeWithoutADiscoverySocketStillMirrors) {
    ScratchDir dir;
    dir.write("TavoClient.ini",
              "[RealtimeVideo]\nframerate=30\npreset=fast\nrf=23\nmaxbitrate=8000\nwidth=1280\nheight=720\n");
    std::vector<std::unique_ptr<TestBox>> squatters;
    for (int k = 0; k < 256; ++k) {
        // The cast wraps modulo 65536: k = 224 gives 65689, which is port 153, and k = 255 gives
        // 8089. The 256 steps thus take every port with the low byte of 8345.
        squatters.push_back(std::make_unique<TestBox>(static_cast<uint16_t>(8345 + 256 * k)));
        ASSERT_TRUE(squatters.back()->bound()) << k;
    }
    RecordingNotify notify;
    std::unique_ptr<ConductorIntf> f(createConductor(&notify));
    ASSERT_TRUE(f);
    EXPECT_EQ(static_cast<Conductor*>(f.get())->discoveryPort(), 0);
    EXPECT_EQ(f->startServerDetecting(), EBADF);
    EXPECT_EQ(f->stopServerDetecting(), -1);

    using namespace box_messages;
    tavo_test::ScriptedBox box;
    // The byte counts are running totals: the login answer is due after 412 bytes, the setup
    // answer after 412 + 1936 = 2348. Call id 3 from the login must come back in the setup answer.
    box.setScript({{kLoginSize, loginRsp(0, 3)}, {kLoginSize + kSetupSize, setupRsp(3, 1, 0, 7000, 7002)}});
    ASSERT_EQ(f->setMirrorMode(RealtimeVideo), 0);
    ASSERT_EQ(f->connectServer("127.0.0.1", box.port()), 0);
    EXPECT_EQ(f->startMirror(), 0);
    EXPECT_EQ(f->stopMirror(), 0);
    // Login, setup, connect and hang-up add up to 412 + 1936 + 1200 + 36 = 3584 bytes, so reaching
    // this total shows that the whole call took place.
    EXPECT_TRUE(box.waitReceived(kLoginSize + kSetupSize + kConnectSize + kHangupSize));
}

}  // namespace

namespace {

// Takes the namespace's link (tavo0) down for the test's life: a laptop that
// starts before its network is there. Back up (with the broadcast route that
// in-netns gave it) by up() or at the end.
class LinkDown {
public:
    LinkDown() { m_down = run("ip link set tavo0 down"); }
    ~LinkDown() {
        if (m_down) up();
    }
    bool down() const { return m_down; }
    bool up() {
        m_down = false;
        return run("ip link set tavo0 up") &&
               run("ip route replace broadcast 255.255.255.255 dev tavo0 table local");
    }

private:
    static bool run(const std::string& command) { return std::system((command + " 2>&1").c_str()) == 0; }
    bool m_down = false;
};

// A sweep that fails because there is no network yet is skipped; the searches
// and probes after the network came up find the box.
TEST(DiscoveryWithoutNetwork, AFailedSweepDoesNotEndDiscovery) {
    ScratchDir dir;
    LinkDown link;
    ASSERT_TRUE(link.down());
    TestBox box;
    ASSERT_TRUE(box.bound());
    RecordingNotify notify;
    std::unique_ptr<ConductorIntf> f(createConductor(&notify));
    const uint16_t port = static_cast<Conductor*>(f.get())->discoveryPort();
    ASSERT_NE(port, 0);

    const int failed = f->startServerDetecting();
    EXPECT_EQ(failed, ENETUNREACH);
    EXPECT_NE(dir.log().find("sendto ret:" + std::to_string(failed)), std::string::npos) << dir.log();
    // A remembered box elsewhere on the subnet cannot be reached either.
    ServerRecord remembered{};
    std::strcpy(remembered.ipv4, "10.231.7.9");
    EXPECT_EQ(f->detectServer(&remembered), ENETUNREACH);

    ASSERT_TRUE(link.up());
    ASSERT_EQ(f->startServerDetecting(), 0);
    std::optional<Datagram> probe = box.next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(le32(probe->bytes, 8), 2u) << "the failed sweep counted";
    EXPECT_EQ(probe->fromPort, port) << "the same socket";
    ReplyFields answer;
    answer.seq = 2;
    answer.name = "after the network came up";
    box.send(kAddr1, port, reply(answer));
    ASSERT_TRUE(notify.waitServers(1));
    EXPECT_STREQ(notify.servers()[0].name, "after the network came up");

    while (box.next(std::chrono::milliseconds(200))) {
    }
    // The probes go out again: one to the remembered box (which is not there),
    // one to an address of this namespace, where the test box hears it.
    EXPECT_EQ(f->detectServer(&remembered), 0);
    std::strcpy(remembered.ipv4, "10.231.8.5");
    ASSERT_EQ(f->detectServer(&remembered), 0);
    probe = box.next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->to, kAddr2);
}

}  // namespace
