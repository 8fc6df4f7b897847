// `tavo discover` finds a software box. The sweep broadcasts, so this test runs
// only inside a network namespace of its own (tests/tools/in-netns), where the
// box answers on the namespace's addresses.
#include "E2eSupport.h"

#include <gtest/gtest.h>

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
    const std::string line =
        tavo.waitOut([](const std::string& l) { return l.find("Room 4 box") == 0; });
    // The box answers from the namespace's own addresses (in-netns: 10.231.7.1,
    // 10.231.8.5), whichever probe reached it first.
    const std::regex want("Room 4 box +10\\.231\\.(7\\.1|8\\.5):" + port +
                          "  version 2\\.0\\.3  serial E2E-0001");
    EXPECT_TRUE(std::regex_match(line, want)) << "'" << line << "'\n" << tavo.errText();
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
    // The control library's own ACE log lines ("ACE init.") share standard error;
    // the client's part is the one "tavo:" line.
    std::istringstream err(tavo.errText());
    std::string own;
    for (std::string l; std::getline(err, l);) {
        if (l.rfind("tavo:", 0) == 0) own += l + "\n";
    }
    EXPECT_EQ("tavo: no box answered\n", own) << tavo.errText();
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
