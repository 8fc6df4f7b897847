// The trace library seen from its callers: lines written through the three
// operations, read back from the file the configuration names.
#include "FifoTrap.h"
#include "Nimlog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test here gets a scratch folder, writes a small configuration into it, initialises the
// library from that, traces some lines and checks what landed on disk. The library is called
// through free functions, so the settings of the last init govern every later trace, and each test
// of this fixture therefore calls init before it traces. Checks compare the text after the time
// stamp and thread id, since those two differ from run to run. A separate parameterised suite,
// with no files involved, checks how function names are cut out of compiler signatures.
class NimlogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart and the test name keeps tests of one run apart.
        m_dir = fs::temp_directory_path() / ("nimlog-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        // A parameterised test's name ends in a slash and an index, such as "/0", so the path can
        // be two levels deep and a single mkdir would fail.
        fs::create_directories(m_dir);
        m_logFile = (m_dir / "out.log").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Writes a configuration that sends lines to m_logFile, plus `extra` lines.
    std::string config(const std::string& extra) {
        // The path is the same on each call, so a second call in one test replaces the earlier
        // configuration and a path already handed to init stays valid.
        std::string path = (m_dir / "log.properties").string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the path is returned. The `file=` line comes first, which lets `extra` be empty or hold
        // several lines.
        std::ofstream(path) << "file=" << m_logFile << "\n" << extra;
        return path;
    }

    // A log file that does not exist gives an empty vector, not an error, so tests that expect no
    // output can call this too.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(m_logFile);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // The message part of a line: what follows the time stamp and thread id.
    static std::string message(const std::string& line) {
        // Only the head goes through the regex: std::regex recurses per character.
        static const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ )");
        std::smatch m;
        // The stamp and its space take 24 characters, which leaves 40 of the 64 for the thread id
        // and its space.
        std::string head = line.substr(0, 64);
        // The marker can equal no expected message, so a malformed line fails the caller's
        // comparison and shows itself in the failure text.
        if (!std::regex_search(head, m, shape)) return "<bad shape: " + line + ">";
        // The pattern is anchored at the start, so the length of the match is also the offset
        // where the message begins.
        return line.substr(m.length(0));
    }

    fs::path m_dir;
    std::string m_logFile;
};

// One row of the level table: the level in the configuration, the level of the traced line, and
// whether that line must reach the file.
struct LevelCase {
    int configured;
    int line;
    bool written;
};

class NimlogLevelTest : public NimlogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(NimlogLevelTest, WritesLinesAtOrBelowTheConfiguredLevel) {
    const LevelCase& c = GetParam();
    ASSERT_EQ(0, logModuleInitByConfigFile(config("level=" + std::to_string(c.configured) + "\n").c_str(), "lv"));
    trace(c.line, "line at %d", c.line);
    auto got = lines();
    if (c.written) {
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("[" + std::to_string(c.line) + "] line at " + std::to_string(c.line), message(got[0]));
    } else {
        EXPECT_TRUE(got.empty());
    }
}

// The rows sit on and around the boundary: with level 4 configured, a line of 4 is written and one
// of 5 is not. Level 0 drops even a line of 2.
INSTANTIATE_TEST_SUITE_P(Levels, NimlogLevelTest,
                         ::testing::Values(LevelCase{4, 2, true}, LevelCase{4, 4, true}, LevelCase{4, 5, false},
                                           LevelCase{2, 3, false}, LevelCase{6, 6, true}, LevelCase{0, 2, false},
                                           LevelCase{5, 5, true}));

TEST_F(NimlogTest, MissingFileMeansDefaultsInTheWorkingDirectory) {
    fs::path old = fs::current_path();
    // Without a configuration the log is named after the module and made in the working directory,
    // so the test moves into its scratch folder first.
    fs::current_path(m_dir);
    EXPECT_EQ(0, logModuleInitByConfigFile("no-such.properties", "defmod"));
    trace(4, "normal %s", "event");
    trace(5, "detail is above the default level");
    // Restored before the first ASSERT, which returns at once on failure and would otherwise leave
    // the process in a folder that TearDown deletes.
    fs::current_path(old);
    std::ifstream in(m_dir / "defmod.log");
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) got.push_back(l);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("[4] normal event", message(got[0]));
}

// A program that logs nothing (or nothing at its level) leaves no empty log
// file in its folder; the first line that is written makes the file.
TEST_F(NimlogTest, TheFileIsMadeByItsFirstLine) {
    const std::string cfg = config("level=3\n");
    ASSERT_EQ(0, logModuleInitByConfigFile(cfg.c_str(), "lazy"));
    trace(4, "above the level: no line, no file");
    EXPECT_FALSE(fs::exists(m_logFile));
    trace(3, "first");
    ASSERT_TRUE(fs::exists(m_logFile));
    ASSERT_EQ(1u, lines().size());
    EXPECT_EQ("[3] first", message(lines()[0]));

    // A file that exists is appended to, from the first init on.
    ASSERT_EQ(0, logModuleInitByConfigFile(cfg.c_str(), "lazy"));
    trace(2, "second");
    ASSERT_EQ(2u, lines().size());
    EXPECT_EQ("[2] second", message(lines()[1]));
}

// Each refused line is reported in the log itself, in the order of the configuration, and the rest
// still applies. Five complaints and one traced line make six; `max_size_kb=1` is valid and adds
// none. The refused `level=banana` leaves the default of 4, so the line of level 5 is dropped.
TEST_F(NimlogTest, BadLinesAreReportedOnceAndIgnored) {
    std::string cfg = config("level=banana\nmax_files=-3\ncolour=blue\nnot a pair\nconsole=maybe\nmax_size_kb=1\n");
    ASSERT_EQ(0, logModuleInitByConfigFile(cfg.c_str(), "bad"));
    trace(4, "still works");
    trace(5, "level stayed at the default");
    auto got = lines();
    ASSERT_EQ(6u, got.size());
    EXPECT_NE(std::string::npos, message(got[0]).find("bad value 'banana' for 'level'"));
    EXPECT_NE(std::string::npos, message(got[1]).find("bad value '-3' for 'max_files'"));
    EXPECT_NE(std::string::npos, message(got[2]).find("unknown key 'colour'"));
    EXPECT_NE(std::string::npos, message(got[3]).find("not a key=value line"));
    EXPECT_NE(std::string::npos, message(got[4]).find("bad value 'maybe' for 'console'"));
    EXPECT_EQ("[4] still works", message(got[5]));
}

// A FIFO in the configuration's place is not waited on (it would stop the
// program's start in open() for good): no configuration, and the log says why.
TEST_F(NimlogTest, AFifoInPlaceOfTheConfigurationIsNotWaitedOn) {
    const std::string path = (m_dir / "log.properties").string();
    FifoTrap trap(path);
    ASSERT_TRUE(trap.made());
    fs::path old = fs::current_path();
    fs::current_path(m_dir);
    EXPECT_EQ(0, logModuleInitByConfigFile(path.c_str(), "fifo"));
    trace(4, "after the FIFO");
    fs::current_path(old);
    // The trap reports a release when something had to free a blocked open, so false here means
    // that init came back by itself.
    EXPECT_FALSE(trap.released()) << "the configuration's open blocked";
    std::ifstream in(m_dir / "fifo.log");
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) got.push_back(l);
    // One line gives the reason for refusing the FIFO, the other is the traced one. Both are in
    // `fifo.log` because the defaults apply when no configuration is read.
    ASSERT_EQ(2u, got.size());
    EXPECT_NE(std::string::npos, message(got[0]).find("log.properties: not a regular file")) << got[0];
    EXPECT_EQ("[4] after the FIFO", message(got[1]));
}

TEST_F(NimlogTest, BinaryGarbageConfigurationDoesNotCrash) {
    std::string path = (m_dir / "garbage.properties").string();
    {
        std::ofstream out(path, std::ios::binary);
        // A fixed seed gives the same bytes on each run with the same C library, so a failure can
        // be repeated.
        std::srand(7);
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(std::rand() & 0xff));
        // The leading newline ends whatever line the random bytes left open, so that `file=`
        // starts a line of its own.
        out << "\nfile=" << m_logFile << "\n";
    }
    logModuleInitByConfigFile(path.c_str(), "garbage");
    trace(2, "after garbage");
    auto got = lines();
    ASSERT_FALSE(got.empty());
    // Only the last line is compared, because complaints about the random bytes may come before
    // it.
    EXPECT_EQ("[2] after garbage", message(got.back()));
}

TEST_F(NimlogTest, UnwritableLogFileFallsBackWithoutCrashing) {
    std::string cfg = (m_dir / "p").string();
    std::ofstream(cfg) << "file=" << (m_dir / "no" / "such" / "dir" / "x.log").string() << "\n";
    // Without write permission an ordinary user cannot create the missing folders, while read and
    // execute still let init reach the configuration.
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
    int r = logModuleInitByConfigFile(cfg.c_str(), "unwritable");
    // Given back before anything else, since TearDown needs write permission to empty the folder.
    fs::permissions(m_dir, fs::perms::owner_all);
    // Root may create the folders anyway; either way a line must not crash.
    EXPECT_TRUE(r == 0 || r == -1);
    trace(2, "goes somewhere");
}

// Returns the whole content, or an empty string when the file cannot be opened.
std::string readWhole(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(NimlogTest, FullFilesRotateToNumberedNamesAndTheOldestGoes) {
    ASSERT_EQ(0, logModuleInitByConfigFile(config("max_size_kb=1\nmax_files=2\n").c_str(), "rotate"));
    const std::string pad(70, 'p');
    // Each line is over 100 bytes, so 60 of them exceed 6000 bytes, while three files of 1024 hold
    // 3072 at most: the oldest lines have to go. `%02d` keeps the number two characters wide.
    for (int i = 0; i < 60; ++i) trace(4, "line %02d %s", i, pad.c_str());
    // About 100 bytes a line: ten lines per file, the newest in out.log.
    const fs::path names[] = {m_dir / "out.log", m_dir / "out.1.log", m_dir / "out.2.log"};
    // Above every line number used, so the first comparison passes for the newest file.
    int previousFirst = 100;
    for (const fs::path& name : names) {
        ASSERT_TRUE(fs::exists(name)) << name;
        EXPECT_LE(fs::file_size(name), 1024u) << name;
        std::ifstream in(name);
        std::string first;
        ASSERT_TRUE(std::getline(in, first));
        const int number = std::stoi(message(first).substr(9, 2));
        EXPECT_LT(number, previousFirst) << name;  // each older file holds older lines
        previousFirst = number;
    }
    EXPECT_NE(std::string::npos, readWhole(names[0]).find("line 59 "));
    // `max_files=2` counts the numbered files only; `out.log` comes on top of them.
    EXPECT_FALSE(fs::exists(m_dir / "out.3.log"));
}

// Whatever stands where the log file goes, the library writes only into a regular
// file: a link (even one to a file of the user's) is not followed, a FIFO without a
// reader does not block the start, a device is not written. Lines go to standard
// error instead, and init says so.
TEST_F(NimlogTest, LinksFifosAndDevicesAreNeverWrittenInto) {
    const fs::path target = m_dir / "precious";
    // `plant` puts the obstacle in place and `file` is the path written to the configuration. The
    // device needs no planting, as its path is configured directly.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string file;
    };
    const Case cases[] = {
        {"link to a file", [&] { std::ofstream(target) << "keep"; fs::create_symlink(target, m_logFile); }, m_logFile},
        {"dangling link", [&] { fs::create_symlink(target, m_logFile); }, m_logFile},
        {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(m_logFile.c_str(), 0600)); }, m_logFile},
        {"device", [] {}, "/dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a symlink removes the link and not its target, so both paths are cleared
        // separately. A path that is absent is no error.
        fs::remove(m_logFile);
        fs::remove(target);
        // A failing ASSERT inside `plant` leaves only the lambda; the loop goes on with the
        // failure recorded.
        c.plant();
        const std::string cfg = (m_dir / "p").string();
        std::ofstream(cfg) << "file=" << c.file << "\n";
        EXPECT_EQ(-1, logModuleInitByConfigFile(cfg.c_str(), "planted"));
        trace(2, "to standard error");
        if (std::string(c.name) == "link to a file") {
            EXPECT_EQ("keep", readWhole(target));
        }
        // Opening a dangling link for writing would normally create its target, so a missing
        // target shows the link was not followed.
        if (std::string(c.name) == "dangling link") {
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

TEST_F(NimlogTest, InitTwiceRereadsTheConfiguration) {
    std::string cfg = config("level=2\n");
    ASSERT_EQ(0, logModuleInitByConfigFile(cfg.c_str(), "twice"));
    trace(4, "dropped");
    // Rewrites the same file that `cfg` names. Only a second init that reads it again lets the
    // line of level 5 through.
    config("level=5\n");
    ASSERT_EQ(0, logModuleInitByConfigFile(cfg.c_str(), "twice"));
    trace(5, "kept");
    auto got = lines();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("[5] kept", message(got[0]));
}

TEST_F(NimlogTest, LongLinesAreNotCut) {
    ASSERT_EQ(0, logModuleInitByConfigFile(config("").c_str(), "long"));
    // Far longer than a usual fixed buffer; the "|end" after it proves the tail was written as
    // well.
    std::string big(100000, 'x');
    trace(4, "%s|end", big.c_str());
    auto got = lines();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("[4] " + big + "|end", message(got[0]));
}

// Turns variable arguments into the `va_list` that `trace_fun` takes, as a caller's own logging
// wrapper would do.
void forward(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_fun(level, format, args);
    va_end(args);
}

TEST_F(NimlogTest, TraceFunFormatsAnArgumentList) {
    ASSERT_EQ(0, logModuleInitByConfigFile(config("").c_str(), "fun"));
    // The format's own newline must not add a second one: an extra empty line would make the count
    // below two.
    forward(4, "%s=%d\n", "frames", 42);
    forward(5, "filtered");
    auto got = lines();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("[4] frames=42", message(got[0]));
}

TEST_F(NimlogTest, EightThreadsWriteWholeLinesAndLoseNone) {
    // 1048576 KB is 1 GiB, far more than 16000 short lines need, so no rotation moves lines out of
    // the one file that is read back.
    ASSERT_EQ(0, logModuleInitByConfigFile(config("max_size_kb=1048576\n").c_str(), "threads"));
    const int threads = 8, each = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop changes it while threads run; `each` is a constant and
        // needs no capture.
        pool.emplace_back([t] {
            for (int i = 0; i < each; ++i) trace(4, "thread %d line %d %s", t, i, "abcdefghijklmnopqrstuvwxyz");
        });
    }
    for (auto& th : pool) th.join();
    auto got = lines();
    ASSERT_EQ(static_cast<size_t>(threads * each), got.size());
    // The line count alone would miss one line lost and another doubled. With 16000 lines and
    // 16000 different pairs, each pair was written exactly once.
    std::set<std::pair<int, int>> seen;
    // Anchored at both ends, so two lines mixed together do not match.
    std::regex body(R"(^\[4\] thread (\d) line (\d+) abcdefghijklmnopqrstuvwxyz$)");
    for (const auto& l : got) {
        std::smatch m;
        std::string msg = message(l);
        ASSERT_TRUE(std::regex_match(msg, m, body)) << l;
        seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
    EXPECT_EQ(static_cast<size_t>(threads * each), seen.size());
}

}  // namespace

// Outside the anonymous namespace so that the compiler names them as the
// control library's own classes would be named.
namespace cm {
struct SessionBase {
    int doSend(const char*, int) {
        // The count is a constant, not the argument, so the expected text is fixed: "sent 28
        // bytes".
        NIM_TRACE(4, "sent %d bytes", 28);
        return 0;
    }
};
}  // namespace cm

struct Conductor {
    explicit Conductor(int) { NIM_TRACE(4, ""); }
    static Conductor* create() { return nullptr; }
};

namespace {

TEST_F(NimlogTest, TraceMacroPrintsTheControlLibraryLineShape) {
    ASSERT_EQ(0, logModuleInitByConfigFile(config("").c_str(), "shape"));
    cm::SessionBase().doSend("x", 1);
    Conductor c(1);
    (void)c;
    // The name is passed in here, so the line shows `createConductor` instead of the enclosing
    // test body's name.
    NIM_TRACE_AS("createConductor", 4, "");
    auto got = lines();
    ASSERT_EQ(3u, got.size());
    // The source line number is matched as `\d+`, so edits to this file do not break the check;
    // the path must be the one relative to the source root.
    EXPECT_TRUE(std::regex_match(message(got[0]),
                                 std::regex(R"(^\[4\] tests/nimlog/NimlogTest\.cpp:\d+ \(cm::SessionBase::doSend\) sent 28 bytes$)")))
        << got[0];
    EXPECT_TRUE(std::regex_match(message(got[1]),
                                 std::regex(R"(^\[4\] tests/nimlog/NimlogTest\.cpp:\d+ \(Conductor::Conductor\) $)")))
        << got[1];
    EXPECT_TRUE(std::regex_match(message(got[2]), std::regex(R"(^\[4\] tests/nimlog/NimlogTest\.cpp:\d+ \(createConductor\) $)")))
        << got[2];
}

// A full signature as the compiler spells it, and the qualified name expected from it.
struct NameCase {
    const char* pretty;
    const char* expected;
};

class QualifiedNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(QualifiedNameTest, DropsReturnTypeAndParameters) {
    EXPECT_EQ(GetParam().expected, nimlog::qualifiedName(GetParam().pretty));
}

// The harder rows rule out simple cutting. `std::map<int, int>&` has a space inside the return
// type, so the first space does not start the name. `operator()()` has parentheses that belong to
// the name, so the first one does not end it. The `[with F = boost::function<void()>]` suffix has
// parentheses after the parameters, so the last pair is not the parameter list either.
// Constructors have no return type to drop.
INSTANTIATE_TEST_SUITE_P(
    Names, QualifiedNameTest,
    ::testing::Values(NameCase{"int Conductor::startMirror()", "Conductor::startMirror"},
                      NameCase{"int cm::SessionBase::doSend(const char*, int)", "cm::SessionBase::doSend"},
                      NameCase{"ConductorIntf* createConductor(ConductorNotify*)", "createConductor"},
                      NameCase{"Conductor::Conductor(ConductorNotify*)", "Conductor::Conductor"},
                      NameCase{"virtual int cm::ClientSessionImp::login(const char*, const char*)",
                               "cm::ClientSessionImp::login"},
                      NameCase{"const std::map<int, int>& cm::X::table() const", "cm::X::table"},
                      NameCase{"void cm::ThreadProxy::post<F>(F) [with F = boost::function<void()>]",
                               "cm::ThreadProxy::post<F>"},
                      NameCase{"int cm::ThreadProxy::ProxyEvent::operator()()", "cm::ThreadProxy::ProxyEvent::operator()"},
                      NameCase{"static unsigned int Conductor::recvProc(void*)", "Conductor::recvProc"}));

}  // namespace
