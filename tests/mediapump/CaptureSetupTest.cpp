// The capture choice (settings file and session) and the remembered grant's
// file, on real files in a folder of the test's own. No display, no bus.
#include "CaptureConfig.h"
#include "FifoTrap.h"
#include "RestoreToken.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace mediapump;

namespace {

// Gives each test its own directory and deletes it with everything inside when the test ends.
// Declare it before the objects that use its paths, so that it is destroyed after them. Don't copy
// it: the copy would hold the same path, and the first destructor to run would delete the
// directory under the other.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X characters in place and returns the same buffer, so this
        // must be a writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/tavo-capture-setup.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~Folder() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string write(const std::string& name, const std::string& text) const {
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned. Binary mode and the std::string length let damaged
        // contents, even NUL bytes, through unchanged.
        std::ofstream(path + "/" + name, std::ios::binary) << text;
        return path + "/" + name;
    }
    std::string path;
};

// A settings file with profile keys but no [Capture] section. The adjacent literals join into one
// string, so "width=" and "1920" form a single line.
const char* const kProfiles =
    "# "
    "profiles\n[General]\nframerate=25\npreset=veryfast\nrf=23\nmaxbitrate=6000\nwidth="
    "1920\nheight=1080\n";

struct ConfigCase {
    const char* name;
    const char* text;  // null: no file
    CaptureSource source;
    // Tells a deliberate auto from a fallback: both give CaptureSource::Auto, but only a value or
    // file that can't be used adds a warning.
    bool warned;
};

class CaptureConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(CaptureConfigTest, ReadsTheCaptureSectionBesideTheProfiles) {
    Folder folder;
    const ConfigCase& c = GetParam();
    // For a null text the path is still built but nothing is written, so the reader meets a
    // missing file in an existing folder.
    std::string path =
        c.text ? folder.write(kConfigFileName, c.text) : folder.path + "/" + kConfigFileName;
    std::vector<std::string> warnings;
    CaptureConfig config = readCaptureConfig(path, warnings);
    EXPECT_EQ(config.source, c.source);
    // Only the presence of a warning is checked, not its wording; the first one is printed if the
    // check fails.
    EXPECT_EQ(!warnings.empty(), c.warned) << (warnings.empty() ? "" : warnings[0]);
}

// A missing file, section or source key quietly means Auto. Spaces and capitals in the value are
// tolerated, while an unknown or empty value means Auto with a warning. In broken_file the header
// lacks its bracket, so the source=x11 below it must not take effect. The last argument names each
// case; gtest requires these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, CaptureConfigTest,
    ::testing::Values(
        ConfigCase{"no_file", nullptr, CaptureSource::Auto, false},
        ConfigCase{"no_section", kProfiles, CaptureSource::Auto, false},
        ConfigCase{"portal", "[Capture]\nsource=portal\n", CaptureSource::Portal, false},
        ConfigCase{"x11_after_profiles",
                   "# profiles\n[General]\nframerate=25\n\n[Capture]\nsource=x11\n",
                   CaptureSource::X11, false},
        ConfigCase{"auto_spaced_upper", "[Capture]\nsource = AUTO \n", CaptureSource::Auto, false},
        ConfigCase{"other_keys_only", "[Capture]\nencoder=x264\n", CaptureSource::Auto, false},
        ConfigCase{"unknown_word", "[Capture]\nsource=wayland\n", CaptureSource::Auto, true},
        ConfigCase{"empty_value", "[Capture]\nsource=\n", CaptureSource::Auto, true},
        ConfigCase{"broken_file", "[Capture\nsource=x11\n", CaptureSource::Auto, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChoiceCase {
    const char* name;
    CaptureSource setting;
    // Filled by position: the cases give the values of WAYLAND_DISPLAY, XDG_SESSION_TYPE and
    // DISPLAY in that order, with "" for one that is not set.
    SessionEnv env;
    CaptureSource chosen;
    // A fragment that must occur somewhere in the reported reason, so the rest of the wording may
    // change freely.
    const char* reason;
};

class CaptureChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CaptureChoiceTest, TheSessionDecidesUnlessTheSettingDoes) {
    const ChoiceCase& c = GetParam();
    std::string reason;
    CaptureConfig config;
    config.source = c.setting;
    EXPECT_EQ(chooseCaptureSource(config, c.env, &reason), c.chosen);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
}

// An explicit x11 or portal setting wins over the session. Under Auto, either Wayland sign leads
// to the portal, even with DISPLAY set: {"", "Wayland", ":0"} gives Portal, and the reason spells
// the type in lower case. Without such a sign the answer is X11, also for a tty with no display at
// all.
INSTANTIATE_TEST_SUITE_P(
    Sessions, CaptureChoiceTest,
    ::testing::Values(ChoiceCase{"x11",
                                 CaptureSource::Auto,
                                 {"", "x11", ":0"},
                                 CaptureSource::X11,
                                 "X11 session (DISPLAY=:0)"},
                      ChoiceCase{"x11_unknown_type",
                                 CaptureSource::Auto,
                                 {"", "", ":1"},
                                 CaptureSource::X11,
                                 "X11 session"},
                      // XWayland's DISPLAY beside the compositor does not make it an X11 session.
                      ChoiceCase{"wayland_with_display",
                                 CaptureSource::Auto,
                                 {"wayland-0", "wayland", ":0"},
                                 CaptureSource::Portal,
                                 "WAYLAND_DISPLAY=wayland-0"},
                      ChoiceCase{"wayland_by_type_only",
                                 CaptureSource::Auto,
                                 {"", "Wayland", ":0"},
                                 CaptureSource::Portal,
                                 "XDG_SESSION_TYPE=wayland"},
                      ChoiceCase{"forced_x11_on_wayland",
                                 CaptureSource::X11,
                                 {"wayland-0", "wayland", ":0"},
                                 CaptureSource::X11,
                                 "source=x11"},
                      ChoiceCase{"forced_portal_on_x11",
                                 CaptureSource::Portal,
                                 {"", "x11", ":0"},
                                 CaptureSource::Portal,
                                 "source=portal"},
                      ChoiceCase{"nothing",
                                 CaptureSource::Auto,
                                 {"", "tty", ""},
                                 CaptureSource::X11,
                                 "no Wayland session"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RestoreTokenFile, RoundTripsOwnerOnlyAndRemoves) {
    Folder folder;
    RestoreToken grant(folder.path + "/" + kRestoreTokenFileName);
    EXPECT_EQ(grant.load(), "");
    std::string error;
    // Even with a permissive umask the file is the owner's alone.
    mode_t old = umask(0);
    ASSERT_TRUE(grant.save("4f1b2c3d-aaaa-bbbb-cccc-0123456789ab", &error)) << error;
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(grant.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(grant.load(), "4f1b2c3d-aaaa-bbbb-cccc-0123456789ab");
    ASSERT_TRUE(grant.save("second", &error)) << error;
    EXPECT_EQ(grant.load(), "second");
    EXPECT_NE(access((grant.path() + ".new").c_str(), F_OK), 0) << "no temporary file left";
    // An empty grant (a portal that remembers nothing) removes the file.
    ASSERT_TRUE(grant.save("", &error)) << error;
    EXPECT_NE(access(grant.path().c_str(), F_OK), 0);
    EXPECT_TRUE(grant.remove(&error)) << "removing what is not there is fine";
    EXPECT_FALSE(grant.save("two words", &error));
    EXPECT_NE(access(grant.path().c_str(), F_OK), 0);
}

struct DamageCase {
    const char* name;
    // A std::string, not a C string, because the nul_inside case has to carry a NUL byte within
    // its text.
    std::string text;
};

class RestoreTokenDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RestoreTokenDamageTest, ADamagedFileIsNoToken) {
    Folder folder;
    RestoreToken grant(folder.write(kRestoreTokenFileName, GetParam().text));
    EXPECT_EQ(grant.load(), "");
}

// Damage of any kind must load as "", never as a partial token. cut_short lacks just the final
// newline, the trace of an interrupted write. The oversized token consists of plain letters, so
// its length alone must rule it out. nul_inside passes an explicit length because the constructor
// would otherwise stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, RestoreTokenDamageTest,
    ::testing::Values(
        DamageCase{"empty", ""}, DamageCase{"header_only", "TavoClient screen grant 1\n"},
        DamageCase{"other_version", "TavoClient screen grant 2\nabc\n"},
        DamageCase{"no_header", "abc\n"}, DamageCase{"cut_short", "TavoClient screen grant 1\nabc"},
        DamageCase{"two_lines", "TavoClient screen grant 1\nabc\ndef\n"},
        DamageCase{"shell_text", "TavoClient screen grant 1\n$(reboot)\n"},
        DamageCase{"nul_inside", std::string("TavoClient screen grant 1\nab\0cd\n", 33)},
        DamageCase{"oversized", "TavoClient screen grant 1\n" + std::string(2000, 'a') + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO in a file's place is refused without waiting for a writer: a blocking
// open there would stop the pump's start for good.
TEST(ProgramFiles, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
    Folder folder;
    {
        const std::string path = folder.path + "/" + kConfigFileName;
        FifoTrap trap(path);
        ASSERT_TRUE(trap.made());
        std::vector<std::string> warnings;
        const CaptureConfig config = readCaptureConfig(path, warnings);
        EXPECT_FALSE(trap.released()) << "the settings' open blocked";
        EXPECT_EQ(config.source, CaptureSource::Auto);
        ASSERT_EQ(1u, warnings.size());
        EXPECT_NE(std::string::npos, warnings[0].find("not a regular file")) << warnings[0];
    }
    {
        const std::string path = folder.path + "/" + kRestoreTokenFileName;
        FifoTrap trap(path);
        ASSERT_TRUE(trap.made());
        EXPECT_EQ("", RestoreToken(path).load());
        EXPECT_FALSE(trap.released()) << "the grant's open blocked";
    }
}

// A value the warning quotes is cut: the warning is logged on every start.
TEST(CaptureConfigFile, AHugeValueIsQuotedShort) {
    Folder folder;
    const std::string path =
        folder.write(kConfigFileName, "[Capture]\nsource=" + std::string(5000000, 'x') + "\n");
    std::vector<std::string> warnings;
    EXPECT_EQ(readCaptureConfig(path, warnings).source, CaptureSource::Auto);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_LT(warnings[0].size(), 200u);
    EXPECT_NE(std::string::npos, warnings[0].find("source=" + std::string(64, 'x') + "... (5000000 bytes) is not"))
        << warnings[0];
}

TEST(RestoreTokenFile, AFolderInPlaceOfTheFileIsNoTokenAndNoCrash) {
    Folder folder;
    std::string path = folder.path + "/" + kRestoreTokenFileName;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    RestoreToken grant(path);
    EXPECT_EQ(grant.load(), "");
    std::string error;
    EXPECT_FALSE(grant.save("abc", &error));
    EXPECT_NE(error.find(kRestoreTokenFileName), std::string::npos) << error;
}

}  // namespace
