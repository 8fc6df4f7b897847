// `tavo discover` finds a software box. The sweep broadcasts, so this test runs
// only inside a network namespace of its own (tests/tools/in-netns), where the
// box answers on the namespace's addresses.
#include "Discovery.h"
#include "E2eSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <cstdlib>
#include <regex>
#include <sstream>

namespace {

TEST(DiscoveryTest, DiscoverListsTheSoftwareBoxWithNameAddressPortAndVersion) {
    ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
    // Discovery on its real port, 8089: the client probes nothing else.
    e2e::Child box({e2e::boxPath(), "--headless", "--no-audio", "--no-stdin", "--port", "0",
                    "--name", "Room 4 box", "--serial", "E2E-0001", "--box-version", "2.0.3"});
    const std::string ready =
        box.waitOut([](const std::string& l) { return e2e::isEvent(l, "ready"); });
    ASSERT_FALSE(ready.empty()) << box.errText();
    ASSERT_EQ(8089, e2e::jsonNumber(ready, "discovery_port")) << ready;
    const std::string port = std::to_string(int(e2e::jsonNumber(ready, "signalling_port")));

    e2e::WorkDir dir(640, 360, 10);
    e2e::Child tavo({e2e::tavoPath(), "discover", "--timeout", "2", "--workdir", dir.path()});
    ASSERT_EQ(0, tavo.wait()) << tavo.errText();
    // The box answers the probes to both of the namespace's subnets (in-netns:
    // 10.231.7.1, 10.231.8.5): one line, with both addresses.
    ASSERT_EQ(1u, tavo.outLines()) << tavo.errText();
    const std::string line = tavo.waitOut([](const std::string&) { return true; });
    const std::string a = "10\\.231\\.7\\.1:" + port, b = "10\\.231\\.8\\.5:" + port;
    const std::regex want("Room 4 box +(" + a + ", " + b + "|" + b + ", " + a +
                          ")  version 2\\.0\\.3  serial E2E-0001");
    EXPECT_TRUE(std::regex_match(line, want)) << "'" << line << "'\n" << tavo.errText();
    EXPECT_EQ("", tavo.errText());
}

// --json: one array, each box once with all its addresses; whatever bytes a box
// puts in its name, the output is valid JSON in valid UTF-8.
TEST(DiscoveryTest, JsonListsEachBoxOnceWithItsAddresses) {
    ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
    e2e::Child first({e2e::boxPath(), "--headless", "--no-audio", "--no-stdin", "--port", "0",
                      "--name", "Caf\xc3\xa9 \"A\"\xc0\x80", "--serial", "E2E-A", "--box-version", "2.0.3"});
    const std::string ready =
        first.waitOut([](const std::string& l) { return e2e::isEvent(l, "ready"); });
    ASSERT_FALSE(ready.empty()) << first.errText();
    const int port = int(e2e::jsonNumber(ready, "signalling_port"));
    e2e::WorkDir dir(640, 360, 10);
    e2e::Child tavo({e2e::tavoPath(), "discover", "--json", "--timeout", "2", "--workdir", dir.path()});
    ASSERT_EQ(0, tavo.wait()) << tavo.errText();
    std::string text;
    for (size_t at = 0; at < tavo.outLines();) text += tavo.waitOut([](const std::string&) { return true; }, &at) + "\n";
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    ASSERT_EQ(QJsonParseError::NoError, error.error) << text;
    ASSERT_TRUE(doc.isArray()) << text;
    ASSERT_EQ(1, doc.array().size()) << text;
    const QJsonObject box = doc.array().at(0).toObject();
    // The overlong C0 80 is no character: U+FFFD for each of its bytes.
    EXPECT_EQ(QString::fromUtf8("Caf\xc3\xa9 \"A\"\xef\xbf\xbd\xef\xbf\xbd"), box.value("name").toString()) << text;
    EXPECT_EQ("E2E-A", box.value("serial").toString());
    EXPECT_EQ("2.0.3", box.value("version").toString());
    const QJsonArray addresses = box.value("addresses").toArray();
    ASSERT_EQ(2, addresses.size()) << text;
    QStringList ips;
    for (const auto& a : addresses) {
        ips << a.toObject().value("ipv4").toString();
        EXPECT_EQ(port, a.toObject().value("port").toInt()) << text;
    }
    ips.sort();
    EXPECT_EQ((QStringList{"10.231.7.1", "10.231.8.5"}), ips) << text;
}

// Anyone can answer a sweep. A flood of forged replies (more boxes than the
// list keeps, and one box with more addresses than it keeps) leaves a bounded
// list and one warning.
TEST(DiscoveryTest, AFloodOfForgedRepliesIsCapped) {
    ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(discovery::kBoxPort);
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any));

    e2e::WorkDir dir(640, 360, 10);
    e2e::Child tavo({e2e::tavoPath(), "discover", "--timeout", "4", "--workdir", dir.path()});
    uint8_t probe[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    pollfd p{sock, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 20000)) << "no probe came";
    const ssize_t n = ::recvfrom(sock, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    uint32_t seq = 0;
    ASSERT_EQ("", box::checkProbe(probe, size_t(n), false, &seq));

    // One box answering with 100 ports, then 1,000 boxes; paced so that the
    // client's socket buffer keeps up.
    int sent = 0;
    auto forge = [&](const std::string& serial, uint16_t port) {
        box::BoxIdentity id;
        id.serial = serial;
        id.name = "forged " + serial;
        id.signallingPort = port;
        const std::vector<uint8_t> reply = box::buildReply(id, seq);
        ::sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        if (++sent % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // pacing
    };
    for (uint16_t port = 9000; port < 9100; ++port) forge("MANY-PORTS", port);
    for (int i = 0; i < 1000; ++i) forge("FORGED-" + std::to_string(i), 8090);
    ::close(sock);

    ASSERT_EQ(0, tavo.wait()) << tavo.errText();
    EXPECT_EQ("tavo: warning: more than 256 boxes answered; the others are not listed\n", tavo.errText());
    ASSERT_EQ(256u, tavo.outLines());
    const std::string many =
        tavo.waitOut([](const std::string& l) { return l.rfind("forged MANY-PORTS", 0) == 0; });
    EXPECT_EQ(16, std::count(many.begin(), many.end(), ':')) << many;
}

// A box's name is the box's to choose: a line break or a terminal escape in it
// must not break the listing's one line per box.
TEST(DiscoveryTest, ControlCharactersInABoxNameStayOnItsLine) {
    ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
    e2e::Child box({e2e::boxPath(), "--headless", "--no-audio", "--no-stdin", "--port", "0",
                    "--name", "Room\n5\x1b[2J", "--serial", "E2E\r0002"});
    ASSERT_FALSE(box.waitOut([](const std::string& l) { return e2e::isEvent(l, "ready"); }).empty())
        << box.errText();
    e2e::WorkDir dir(640, 360, 10);
    e2e::Child tavo({e2e::tavoPath(), "discover", "--timeout", "2", "--workdir", dir.path()});
    ASSERT_EQ(0, tavo.wait()) << tavo.errText();
    const std::string line = tavo.waitOut([](const std::string& l) { return l.find("Room") == 0; });
    EXPECT_EQ(0u, line.find("Room?5?[2J ")) << line;
    EXPECT_NE(std::string::npos, line.find("serial E2E?0002")) << line;
}

TEST(DiscoveryTest, NoBoxMeansExitCode8AndOneLine) {
    ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
    e2e::WorkDir dir(640, 360, 10);
    e2e::Child tavo({e2e::tavoPath(), "discover", "--timeout", "1", "--workdir", dir.path()});
    EXPECT_EQ(8, tavo.wait());
    // Nothing of the control library shares standard error.
    EXPECT_EQ("tavo: no box answered\n", tavo.errText());

    // For a script: an empty array, and the same exit status.
    e2e::Child json({e2e::tavoPath(), "discover", "--json", "--timeout", "1", "--workdir", dir.path()});
    EXPECT_EQ(8, json.wait());
    EXPECT_EQ(1u, json.outLines());
    EXPECT_EQ("[]", json.waitOut([](const std::string&) { return true; }));
}

}  // namespace

namespace {

TEST(DiscoveryTest, MirrorWithoutPortAsksTheBoxForItsPort) {
    ASSERT_STREQ("fresh", std::getenv("TAVO_NETNS")) << "run through tests/tools/in-netns";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through tests/tools/with-x";
    e2e::Box box({"--name", "Room 5 box", "--box-version", "2.0.4"});
    ASSERT_TRUE(box.ready());
    const std::string port = std::to_string(box.signallingPort());
    e2e::WorkDir dir(640, 360, 10);
    e2e::Child tavo({e2e::tavoPath(), "mirror", "127.0.0.1", "--audio", "none", "--duration", "1",
                     "--workdir", dir.path()});
    const int rc = tavo.wait();
    const std::string err = tavo.errText();
    EXPECT_NE(std::string::npos,
              err.find("tavo: found \"Room 5 box\" at 127.0.0.1:" + port + ", version 2.0.4\n"))
        << err;
    EXPECT_NE(std::string::npos, err.find("tavo: warning: the box's version is not 2.0.3")) << err;
    EXPECT_EQ(0, rc) << err;
    EXPECT_NE(std::string::npos, err.find("tavo: mirroring to 127.0.0.1:" + port)) << err;
}

}  // namespace
