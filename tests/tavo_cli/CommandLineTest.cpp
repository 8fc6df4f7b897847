// tavo's command line: which lines run, which print help or the version, and
// which are refused with which one-line reason and exit code, before anything
// else is touched.
#include "CliSession.h"
#include "CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the program name in front, as a real argv has it, so the cases list only what follows
// "tavo". The pointers refer to the strings in args, which outlive the call; a CommandLine that
// must be read after the call may keep none of them beyond the caller's vector.
ParseResult parse(const std::vector<std::string>& args, CommandLine& line) {
    std::vector<const char*> argv{"tavo"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data(), line);
}

// A line that does not run: its exit code, and what stands on which stream.
struct Refused {
    // Becomes the last part of the test's name, so it has to be unique among the rows and use only
    // letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string out;  // part of standard output (empty: nothing there)
    std::string err;  // part of standard error (empty: nothing there)
};

class RefusedLineTest : public ::testing::TestWithParam<Refused> {};

// Help and version lines go through here as well as errors, because they too leave run false; they
// differ in having exit code 0 and their text on standard output.
TEST_P(RefusedLineTest, ExitsWithItsCodeAndSaysWhy) {
    const Refused& c = GetParam();
    CommandLine line;
    const ParseResult r = parse(c.args, line);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(c.code, r.exitCode);
    // An empty expectation is strict: the stream must hold nothing at all. A non-empty one only
    // has to occur somewhere in the text, so rows can quote a short, telling piece of a long help
    // page.
    if (c.out.empty()) {
        EXPECT_EQ("", r.out);
    } else {
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    }
    if (c.err.empty()) {
        EXPECT_EQ("", r.err);
    } else {
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
    // The bare "tavo" row is left out because it gets the usage text on standard error instead of
    // a one-line reason.
    if (c.code == kExitUsage && !c.args.empty()) {
        // One line, in the program's name.
        EXPECT_EQ(0u, r.err.rfind("tavo: ", 0)) << r.err;
        // The first newline has to be the last character, which proves both that the message ends
        // its line and that it has no second one.
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
    }
}

const std::string kVersionLine = std::string("tavo ") + TAVO_VERSION + "\n";

// Several numeric rows sit one step outside a limit whose last good value runs in
// EdgesOfTheRangesRun: timeout 601 against 600, fps 241 against 240, port 65536 against 65535,
// bitrate 2049M against 2048M. Move a limit and both places need changing. The lambda at the end
// names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Lines, RefusedLineTest,
    ::testing::Values(
        Refused{"nothing", {}, 1, "", "usage: tavo COMMAND"},
        Refused{"version", {"--version"}, 0, kVersionLine, ""},
        Refused{"version_wins_over_command", {"mirror", "--version"}, 0, kVersionLine, ""},
        Refused{"help", {"--help"}, 0, " 11 the desktop sends no picture of the screen", ""},
        Refused{"help_command", {"help"}, 0, "usage: tavo COMMAND", ""},
        Refused{"help_of_mirror", {"help", "mirror"}, 0, "usage: tavo mirror HOST", ""},
        Refused{"mirror_help", {"mirror", "-h"}, 0, "--preset NAME", ""},
        Refused{"discover_help", {"discover", "--help"}, 0, "usage: tavo discover", ""},
        Refused{"help_of_unknown", {"help", "frob"}, 1, "", "no command 'frob'"},
        Refused{"help_of_help", {"help", "help"}, 1, "", "no command 'help'"},
        Refused{"unknown_command", {"frob"}, 1, "", "unknown command 'frob'"},
        Refused{"unknown_option", {"--frob"}, 1, "", "unrecognised option '--frob'"},
        Refused{"bad_number", {"mirror", "h", "--screen", "x"}, 1, "", "--screen"},
        Refused{"too_many", {"screens", "a", "b"}, 1, "", "too many arguments"},
        Refused{"mirror_no_host", {"mirror"}, 1, "", "mirror takes HOST[:PORT]"},
        Refused{"screens_argument", {"screens", "extra"}, 1, "", "screens takes no argument"},
        Refused{"option_of_other", {"mirror", "h", "--timeout", "3"}, 1, "", "mirror does not take --timeout"},
        Refused{"no_resume_elsewhere", {"discover", "--no-resume"}, 1, "", "discover does not take --no-resume"},
        Refused{"discover_fps", {"discover", "--fps", "5"}, 1, "", "discover does not take --fps"},
        Refused{"screens_json", {"screens", "--json"}, 1, "", "screens does not take --json"},
        Refused{"timeout_zero", {"discover", "--timeout", "0"}, 1, "", "--timeout takes"},
        Refused{"timeout_long", {"discover", "--timeout", "601"}, 1, "", "--timeout takes"},
        Refused{"timeout_nan", {"discover", "--timeout", "nan"}, 1, "", "--timeout"},
        Refused{"duration_zero", {"mirror", "h", "--duration", "0"}, 1, "", "--duration takes"},
        Refused{"duration_inf", {"mirror", "h", "--duration", "inf"}, 1, "", "--duration takes"},
        Refused{"port_zero", {"mirror", "h:0"}, 1, "", "'h:0' is not HOST[:PORT]"},
        Refused{"port_high", {"mirror", "h:65536"}, 1, "", "is not HOST[:PORT]"},
        Refused{"port_empty", {"mirror", "h:"}, 1, "", "is not HOST[:PORT]"},
        Refused{"port_sign", {"mirror", "h:+5"}, 1, "", "is not HOST[:PORT]"},
        Refused{"host_empty", {"mirror", ":5"}, 1, "", "is not HOST[:PORT]"},
        Refused{"mode", {"mirror", "h", "--mode", "fast"}, 1, "", "unknown mode 'fast'"},
        Refused{"audio_word", {"mirror", "h", "--audio", "abc"}, 1, "", "--audio takes"},
        Refused{"audio_low", {"mirror", "h", "--audio", "-4"}, 1, "", "--audio takes"},
        Refused{"audio_tail", {"mirror", "h", "--audio", "2x"}, 1, "", "--audio takes"},
        Refused{"fps_zero", {"mirror", "h", "--fps", "0"}, 1, "", "--fps takes a whole number"},
        Refused{"fps_high", {"mirror", "h", "--fps", "241"}, 1, "", "--fps takes a whole number"},
        Refused{"fps_fraction", {"mirror", "h", "--fps", "2.5"}, 1, "", "--fps takes a whole number"},
        Refused{"bitrate_unit", {"mirror", "h", "--bitrate", "8G"}, 1, "", "--bitrate takes kbit/s"},
        Refused{"bitrate_high", {"mirror", "h", "--bitrate", "2049M"}, 1, "", "--bitrate takes kbit/s"},
        Refused{"bitrate_unit_only", {"mirror", "h", "--bitrate", "k"}, 1, "", "--bitrate takes kbit/s"},
        Refused{"size_one", {"mirror", "h", "--size", "1280"}, 1, "", "--size takes WIDTHxHEIGHT"},
        Refused{"size_small", {"mirror", "h", "--size", "8x8"}, 1, "", "--size takes WIDTHxHEIGHT"},
        Refused{"size_negative", {"mirror", "h", "--size", "1280x-720"}, 1, "", "--size takes WIDTHxHEIGHT"},
        Refused{"preset_case", {"mirror", "h", "--preset", "Fast"}, 1, "", "--preset takes ultrafast"},
        Refused{"window_empty", {"mirror", "h", "--window", ""}, 1, "", "--window= takes a window's id or title"},
        Refused{"window_equals", {"mirror", "h", "--window="}, 1, "", "should follow immediately after the equal sign"},
        // A value after --window is its value, even a host: HOST comes first.
        Refused{"window_takes_host", {"mirror", "--window", "h"}, 1, "", "mirror takes HOST[:PORT]"},
        Refused{"window_long", {"mirror", "h", "--window=" + std::string(256, 'w')}, 1, "", "at most 255 bytes"},
        Refused{"window_elsewhere", {"screens", "--window"}, 1, "", "screens does not take --window"}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one line through the whole chain: parsing stores the words, then modeNumber,
// audioSelector, splitHostPort and applyOverrides turn them into the values a run uses.
TEST(CommandLineTest, MirrorLineCarriesEveryValue) {
    CommandLine line;
    const ParseResult r =
        parse({"mirror", "box.example:4000", "--mode", "office", "--screen", "1", "--audio", "none",
               "--fullscreen", "--duration", "2.5", "--no-resume", "--fps", "30", "--bitrate", "8M", "--size", "1280X720",
               "--preset", "veryfast", "--workdir", "/tmp/w"},
              line);
    ASSERT_TRUE(r.run) << r.err;
    // A line that runs must leave both streams empty; joining them checks the two at once.
    EXPECT_EQ("", r.out + r.err);
    EXPECT_EQ("mirror", line.command);
    EXPECT_EQ("/tmp/w", line.workdir);
    const MirrorOptions& m = line.mirror;
    // The target is kept as typed, port included; splitHostPort takes it apart further down.
    EXPECT_EQ("box.example:4000", m.target);
    EXPECT_EQ(Screensharing, modeNumber(m.mode));
    EXPECT_EQ(1, m.screen);
    EXPECT_TRUE(m.fullscreen);
    EXPECT_DOUBLE_EQ(2.5, m.duration);
    EXPECT_FALSE(m.resume);
    int selector = 0;
    ASSERT_TRUE(audioSelector(m.audio, selector));
    // The word "none" maps to -4, but typing -4 itself is refused, as the audio_low row shows.
    EXPECT_EQ(-4, selector);
    std::string host;
    int port = 0;
    ASSERT_TRUE(splitHostPort(m.target, host, port));
    EXPECT_EQ("box.example", host);
    EXPECT_EQ(4000, port);

    // The run's values replace the profile's; the others stay.
    MirrorParams p{10, 640, 480, 5, 23, 900};
    std::string error;
    // True here because the line gave encoding options; DefaultsWhenNothingIsGiven checks the
    // opposite case.
    ASSERT_TRUE(m.hasOverrides());
    // Changes p in place, so the starting values are chosen to differ from the ones on the command
    // line; an override that was not applied would show up as the old number.
    ASSERT_TRUE(m.applyOverrides(p, &error)) << error;
    EXPECT_EQ(30, p.framerate);
    // The size was written 1280X720, so a capital X separates width from height as well as a small
    // one does.
    EXPECT_EQ(1280, p.width);
    EXPECT_EQ(720, p.height);
    EXPECT_EQ(2, p.preset);  // ultrafast 0, superfast 1, veryfast 2
    // No option on this line sets rf, so the profile's 23 has to survive.
    EXPECT_EQ(23, p.rf);
    // The M suffix counts in thousands of kbit/s: 8M gives 8 * 1000 = 8000, not 8192.
    EXPECT_EQ(8000, p.maxbitrate);
}

// --window alone picks; with a value it names the window by its id or title.
TEST(CommandLineTest, WindowPickedOrNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string window;
    };
    // An empty window means the option was absent, and "pick" stands for --window without a value.
    // When another option follows, as with --fullscreen, it is not swallowed as the value. Ids
    // stay text in the form they were typed, hexadecimal or decimal.
    const Case cases[] = {
        {{"mirror", "h"}, ""},
        {{"mirror", "h", "--window"}, "pick"},
        {{"mirror", "h", "--window", "--fullscreen"}, "pick"},
        {{"mirror", "h", "--window=0x3a00007"}, "0x3a00007"},
        {{"mirror", "h", "--window", "61865991"}, "61865991"},
        {{"mirror", "h", "--window=Slides - Impress"}, "Slides - Impress"},
    };
    for (const Case& c : cases) {
        // A fresh CommandLine for each case keeps one case's window from showing up in the next.
        CommandLine line;
        const ParseResult r = parse(c.args, line);
        ASSERT_TRUE(r.run) << r.err;
        EXPECT_EQ(c.window, line.mirror.window) << c.args.back();
        EXPECT_EQ(line.mirror.usageError(), "");
        // The host has to stay "h" even when a separate word follows --window, since that word
        // belongs to the option.
        EXPECT_EQ("h", line.mirror.target);
    }
}

TEST(CommandLineTest, DefaultsWhenNothingIsGiven) {
    CommandLine line;
    ASSERT_TRUE(parse({"mirror", "10.1.2.3"}, line).run);
    const MirrorOptions& m = line.mirror;
    EXPECT_EQ(RealtimeVideo, modeNumber(m.mode));
    int selector = 0;
    ASSERT_TRUE(audioSelector(m.audio, selector));
    // Without --audio the selector is -3, distinct from the -4 that "none" gives.
    EXPECT_EQ(-3, selector);
    std::string host;
    int port = 0;
    ASSERT_TRUE(splitHostPort(m.target, host, port));
    // -1 marks a target without a port. It cannot clash with a typed one, because ports outside 1
    // to 65535 are refused.
    EXPECT_EQ(-1, port);  // asked of the box
    EXPECT_TRUE(m.resume);
    EXPECT_FALSE(m.hasOverrides());
    MirrorParams p{10, 640, 480, 5, 23, 900};
    std::string error;
    // With nothing to override, the call still succeeds and leaves the profile's numbers alone, so
    // it can be made without asking hasOverrides first.
    ASSERT_TRUE(m.applyOverrides(p, &error));
    EXPECT_EQ(640, p.width);
    EXPECT_EQ(900, p.maxbitrate);

    CommandLine discover;
    ASSERT_TRUE(parse({"discover"}, discover).run);
    // The timeout has a default of 3 even though zero is refused when typed.
    EXPECT_DOUBLE_EQ(3, discover.timeout);
    EXPECT_FALSE(discover.asJson);
}

TEST(CommandLineTest, EdgesOfTheRangesRun) {
    // Values at or near the ends of the accepted ranges, the counterpart of the refused rows
    // above. 2048000 and 2048M are the same bitrate written two ways, and 1k is 1 kbit/s. A size
    // of 16x16 runs where 8x8 is refused, and --audio takes a plain number such as 7.
    const std::vector<std::vector<std::string>> lines = {
        {"discover", "--timeout", "600", "--json"},
        {"discover", "--timeout", "0.01"},
        {"encoders", "--json"},
        {"audio-devices"},
        {"mirror", "h:65535", "--fps", "240", "--bitrate", "2048000", "--size", "7680x4320"},
        {"mirror", "h:1", "--fps", "1", "--bitrate", "1k", "--size", "16x16", "--audio", "7"},
        {"mirror", "h", "--bitrate", "2048M", "--preset", "placebo", "--mode", "performance"},
    };
    for (const auto& args : lines) {
        CommandLine line;
        const ParseResult r = parse(args, line);
        EXPECT_TRUE(r.run) << args[0] << " " << args[1] << ": " << r.err;
        // The command's name is stored as typed, including the hyphen in audio-devices.
        EXPECT_EQ(args[0], line.command);
    }
}

}  // namespace
