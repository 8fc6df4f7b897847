// `tavo mirror` on a Wayland desktop of the test's own (tests/tools/with-wayland)
// when the desktop does not share its screen: the user cancels its dialog, the
// desktop refuses, it grants a share without a stream, or no backend serves the
// desktop at all (with-wayland --no-backend). Each has its own exit status and
// one line that says what to do; nothing reaches the software box on loopback.
// The same binary runs on the test backend, on GNOME's (only what its dialog can
// answer) and without any backend (only the cases that need none).
#include "E2eSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using e2e::Box;
using e2e::Child;
using e2e::WorkDir;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

enum class Backend { Test, Gnome, None };

Backend backend() {
    const std::string b = env("TAVO_PORTAL_BACKEND");
    return b == "none" ? Backend::None : b == "gnome" ? Backend::Gnome : Backend::Test;
}

struct ShareCase {
    const char* name;
    const char* control;   // the backend's answers (and GNOME's dialog's)
    Backend needs;         // Test: the test backend (or GNOME where `onGnome`)
    bool onGnome;          // GNOME's dialog can give this answer too
    const char* desktop;   // XDG_CURRENT_DESKTOP for tavo; null: as the desktop set it
    int exitStatus;
    const char* line;      // in the last line of standard error
};

class WaylandShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(WaylandShareTest, SaysWhatHappenedWithItsOwnExitStatus) {
    const ShareCase& c = GetParam();
    ASSERT_FALSE(env("TAVO_PORTAL_CONTROL").empty()) << "run inside tests/tools/with-wayland";
    const Backend here = backend();
    if (c.needs == Backend::None && here != Backend::None) GTEST_SKIP() << "needs with-wayland --no-backend";
    if (c.needs != Backend::None && here == Backend::None) GTEST_SKIP() << "needs a backend";
    if (here == Backend::Gnome && !c.onGnome) GTEST_SKIP() << "only the test backend answers " << c.control;
    { std::ofstream(env("TAVO_PORTAL_CONTROL"), std::ios::trunc) << c.control << "\n"; }
    const std::string savedDesktop = env("XDG_CURRENT_DESKTOP");
    if (c.desktop) setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);

    Box box({"--bind", "127.0.0.1", "--rtp-bind", "127.0.0.1", "--no-discovery", "--port", "0", "--no-audio"});
    ASSERT_TRUE(box.ready()) << box.process().errText();
    WorkDir dir(640, 360, 15);
    Child tavo(e2e::mirrorArgs(dir, box.signallingPort(), {"--audio", "none", "--duration", "5"}), dir.path());
    const int status = tavo.wait();
    setenv("XDG_CURRENT_DESKTOP", savedDesktop.c_str(), 1);
    { std::ofstream(env("TAVO_PORTAL_CONTROL"), std::ios::trunc); }

    const std::string err = tavo.errText();
    EXPECT_EQ(status, c.exitStatus) << err;
    std::istringstream lines(err);
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) last = line;
    EXPECT_NE(last.find(c.line), std::string::npos) << "last line: " << last << "\n" << err;
    EXPECT_EQ(last.rfind("tavo: mirroring failed: ", 0), 0u) << last;
    if (c.exitStatus != 10) {
        EXPECT_EQ(last.find("refused"), std::string::npos) << "only a refusal says so: " << last;
    }
    EXPECT_EQ(0, e2e::jsonNumber(box.stats(), "video_packets"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WaylandShareTest,
    ::testing::Values(
        // On GNOME: Alt+C in its dialog.
        ShareCase{"cancelled", "start_response=1", Backend::Test, true, nullptr, 12,
                  "the screen share was cancelled in the desktop's dialog"},
        ShareCase{"refused", "create_response=2", Backend::Test, false, nullptr, 10,
                  "the screen share was refused on this computer"},
        ShareCase{"granted_without_stream", "no_stream=1", Backend::Test, false, nullptr, 14,
                  "the desktop granted the screen share but gave no stream"},
        ShareCase{"no_backend_kde", "", Backend::None, false, "KDE", 13,
                  "this desktop (XDG_CURRENT_DESKTOP=KDE) has no screen-share service: install the package "
                  "xdg-desktop-portal-kde, then log in again"},
        ShareCase{"no_backend_gnome", "", Backend::None, false, "ubuntu:GNOME", 13,
                  "install the package xdg-desktop-portal-gnome"},
        ShareCase{"no_backend_unknown_desktop", "", Backend::None, false, "tavotest", 13,
                  "xdg-desktop-portal-wlr for sway and other wlroots desktops"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
