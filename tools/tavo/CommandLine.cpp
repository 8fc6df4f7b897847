/*
 * Turns the arguments of tavo into a filled CommandLine, or into a text and an exit code. One
 * Boost option set serves all commands, and a table says which options each of them takes, so
 * parsing comes first and the check against the table second. Version and help are answered before
 * those checks, so that they work on an otherwise incomplete line. The result tells the caller to
 * run the command only when every check has passed.
 */
#include "CommandLine.h"

#include "CliSession.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <cmath>

namespace po = boost::program_options;

namespace {

// Written by hand to match the values of CliExit, so a new exit code needs an entry in both.
const char* const kExitCodes =
    "exit codes:\n"
    "  0 done, or stopped by Ctrl-C / --duration    1 bad command line\n"
    "  2 the box could not be reached or refused    3 the box did not accept the call\n"
    "  4 the box's screen is full                   5 the box ended the mirroring\n"
    "  6 the connection to the box was lost         7 TavoClient.ini missing or broken\n"
    "  8 no box answered                            9 nothing to capture, or the media\n"
    "                                                 library did not start\n"
    " 10 the screen share was refused or ended on this computer\n"
    " 11 the desktop sends no picture of the screen (the capture on this computer\n"
    "    delivered none within 3 s, or stopped delivering)\n"
    " 12 the screen share was cancelled in the desktop's dialog\n"
    " 13 this desktop has no screen-share service (its portal backend is missing)\n"
    " 14 the desktop granted the screen share but gave no stream of the screen\n";

const char* const kCommonOptions =
    "common options:\n"
    "  --workdir DIR            work in DIR: TavoClient.ini (profiles), log.properties\n"
    "                           and the log file are there (default: the desktop\n"
    "                           program's folder, $XDG_DATA_HOME/TavoClient, which\n"
    "                           gets the installed default profile when it has none)\n"
    "  -h, --help               help (of a command: tavo COMMAND --help)\n"
    "  --version                the program's version\n";

// The names in options decide what parseCommandLine accepts for a command; they are written
// without dashes and must match those given to add_options. An option registered there but missing
// here is refused. The common options are not listed, because the check skips them.
const Command kCommands[] = {
    {"discover",
     {"timeout", "json"},
     "usage: tavo discover [--timeout S] [--json]\n"
     "List the boxes that answer on the local network (one sweep).\n"
     "One line per box: name, every address:port it answered from, version,\n"
     "serial.\n"
     "\n"
     "  --timeout S              wait S seconds for answers (default 3, at most 600)\n"
     "  --json                   a JSON array instead: name, serial, version and\n"
     "                           addresses [{ipv4, port}] of each box\n"},
    {"mirror",
     {"mode", "screen", "window", "audio", "fullscreen", "duration", "no-resume", "fps", "bitrate", "size", "preset"},
     "usage: tavo mirror HOST[:PORT] [options]\n"
     "Mirror the screen (and sound) to the box at HOST. Without PORT the box is\n"
     "asked for its port first (a discovery probe to HOST). Mirroring ends with\n"
     "Ctrl-C, after --duration, or when the box ends the call. A lost connection\n"
     "is mended: tavo says it is reconnecting and goes on once the box is back\n"
     "(for [Resume] seconds of TavoClient.ini, 60 by default). While it mirrors,\n"
     "SIGUSR1 asks the box to show the stream full screen, SIGUSR2 in normal\n"
     "display (kill -USR1 PID).\n"
     "\n"
     "  --mode office|video|performance  profile of TavoClient.ini (default video)\n"
     "  --screen N               screen to mirror (default 0, see `tavo screens`)\n"
     "  --window [ID|NAME]       one window instead of the whole screen (put it\n"
     "                           after HOST). Without a value you pick it (X11:\n"
     "                           click on it, Escape cancels; Wayland: in the\n"
     "                           desktop's dialog); on X11 also its id (0x3a00007,\n"
     "                           see xwininfo) or its title (or a part of it that\n"
     "                           only one window's title holds). Mirroring ends\n"
     "                           when the window closes (exit 10)\n"
     "  --audio SELECTOR|none    sound source: none, -3 what you hear (default),\n"
     "                           -2 default recording, -1 communication,\n"
     "                           0.. a device of `tavo audio-devices`\n"
     "  --fullscreen             ask the box to show the stream full screen\n"
     "  --duration S             stop after S (more than 0) seconds (default: until\n"
     "                           Ctrl-C)\n"
     "  --no-resume              end at once when the connection is lost (exit 6)\n"
     "For this run only (the profile file is not changed):\n"
     "  --fps N                  frames per second, 1..240\n"
     "  --bitrate RATE           highest bit rate in kbit/s (1..2048000), or with\n"
     "                           a unit: 8000k, 8M\n"
     "  --size WxH               picture size, 16x16..7680x4320\n"
     "  --preset NAME            encoder speed: ultrafast superfast veryfast faster\n"
     "                           fast medium slow slower veryslow placebo\n"},
    {"screens",
     {},
     "usage: tavo screens\n"
     "List the screens that can be mirrored: index (for mirror --screen), name,\n"
     "size and position (WIDTHxHEIGHT+X+Y), and which one is primary.\n"},
    {"audio-devices",
     {},
     "usage: tavo audio-devices\n"
     "List the sound sources and their selectors (for mirror --audio).\n"},
    {"encoders",
     {"json"},
     "usage: tavo encoders [--json]\n"
     "Show which video encoder mirroring uses on this machine and why: the\n"
     "setting (encoder=auto|x264|vaapi in [Capture] of TavoClient.ini), the\n"
     "render nodes (/dev/dri/renderD*, or $TAVO_MEDIAPUMP_DRI_DIR), every\n"
     "encoder element tried and whether it is installed, and the choice.\n"
     "\n"
     "  --json                   a JSON object instead: setting, settings_file,\n"
     "                           render_node_dir, render_nodes [{path, opens,\n"
     "                           error}], elements [{name, hardware, installed}]\n"
     "                           and choice {element, hardware, reason}\n"},
    {"help",
     {},
     "usage: tavo help [COMMAND]\n"
     "The help of tavo, or of one command.\n"},
};

// Ends in a blank line because the common options are appended directly after it.
const char* const kUsage =
    "usage: tavo COMMAND [options]\n"
    "Mirror this machine's screen to a presentation box from the terminal.\n"
    "\n"
    "commands:\n"
    "  discover                 list the boxes that answer on the local network\n"
    "  mirror HOST[:PORT]       mirror the screen (and sound) to the box at HOST\n"
    "  screens                  list the screens that can be mirrored\n"
    "  audio-devices            list the sound sources\n"
    "  encoders                 show which video encoder mirroring uses, and why\n"
    "  help [COMMAND]           this text, or a command's (also tavo COMMAND --help)\n"
    "\n";

ParseResult exitWith(int code, const std::string& out, const std::string& err) {
    ParseResult r;
    r.exitCode = code;
    r.out = out;
    r.err = err;
    return r;
}

ParseResult usageError(const std::string& message) {
    return exitWith(kExitUsage, "", "tavo: " + message + "\n");
}

}  // namespace

// An exact, case-sensitive comparison. The pointer leads into the constant table and stays valid
// for the whole run.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Null asks for the general help, which is also the one that lists the exit codes.
std::string helpText(const Command* command) {
    if (command) return std::string(command->help) + "\n" + kCommonOptions;
    return std::string(kUsage) + kCommonOptions + "\n" + kExitCodes;
}

// The fields of line are filled while parsing, before the checks, so after an error they may hold
// refused or partial values; use them only when the result has run set.
ParseResult parseCommandLine(int argc, const char* const argv[], CommandLine& line) {
    std::string command;
    MirrorOptions& mirror = line.mirror;
    bool help = false, version = false, noResume = false;

    po::options_description opts;
    // A bool_switch has false as its default and so appears in the variables map even when not
    // given; the option check further down has to tell the two apart. --window alone gets
    // kPickWindow as its value. It belongs after HOST, as the help says, since a word that follows
    // it may be taken as its value.
    opts.add_options()("help,h", po::bool_switch(&help))("version", po::bool_switch(&version))(
        "workdir", po::value(&line.workdir))("timeout", po::value(&line.timeout))(
        "json", po::bool_switch(&line.asJson))("mode", po::value(&mirror.mode))(
        "screen", po::value(&mirror.screen))("window", po::value(&mirror.window)->implicit_value(kPickWindow))(
        "audio", po::value(&mirror.audio))(
        "fullscreen", po::bool_switch(&mirror.fullscreen))("duration", po::value(&mirror.duration))("no-resume", po::bool_switch(&noResume))(
        "fps", po::value(&mirror.fps))("bitrate", po::value(&mirror.bitrate))(
        "size", po::value(&mirror.size))("preset", po::value(&mirror.preset))(
        "command", po::value(&command))("target", po::value(&mirror.target));
    po::positional_options_description pos;
    // One word for the command and one for its target; a third makes the parser throw
    // too_many_positional_options_error.
    pos.add("command", 1).add("target", 1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(opts).positional(pos).run(), vm);
        // Only now are the parsed values written to the bound variables, so noResume and the
        // fields of line must not be read earlier.
        po::notify(vm);
        mirror.resume = !noResume;
        // --window has no default, so it is in the map only when it was given; this tells an
        // absent option from one with an empty value.
        mirror.windowGiven = vm.count("window") > 0;
    } catch (const po::too_many_positional_options_error&) {
        // This handler has to come first: the error is also a std::exception, and the first
        // handler that matches wins.
        return usageError("too many arguments (see tavo --help)");
    } catch (const std::exception& e) {
        return usageError(std::string(e.what()) + " (see tavo --help)");
    }
    line.command = command;
    // Wins over everything but a parse error: tavo mirror --version needs no HOST, and even an
    // unknown command is not reported.
    if (version) return exitWith(kExitOk, std::string("tavo ") + TAVO_VERSION + "\n", "");
    const Command* cmd = command.empty() ? nullptr : findCommand(command);
    if (!command.empty() && !cmd) return usageError("unknown command '" + command + "' (see tavo --help)");
    if (help || command == "help") {
        // tavo mirror --help keeps the command found above, tavo help mirror looks up the target
        // instead, and tavo help or tavo --help alone ends with null for the general help.
        const Command* about = cmd;
        if (command == "help" && !mirror.target.empty()) {
            about = findCommand(mirror.target);
            if (!about || mirror.target == "help")
                return usageError("no command '" + mirror.target + "' (see tavo --help)");
        } else if (command == "help") {
            about = nullptr;
        }
        return exitWith(kExitOk, helpText(about), "");
    }
    // A bare tavo counts as a usage error: the text goes to err with exit code 1, and the list of
    // exit codes is left out.
    if (!cmd) return exitWith(kExitUsage, "", std::string(kUsage) + kCommonOptions);
    // Every option given must be one of the command's (or a common one).
    for (const auto& given : vm) {
        const std::string& name = given.first;
        // Switches that were not given stand in the map as defaulted. Without this test a plain
        // tavo screens would be refused for a switch nobody typed.
        if (given.second.defaulted() || name == "command" || name == "target" ||
            name == "workdir" || name == "help" || name == "version")
            continue;
        // tavo discover --fps 30 parses well, as all options share one set, and is stopped here
        // because the entry for discover lists only timeout and json.
        if (std::find(cmd->options.begin(), cmd->options.end(), name) == cmd->options.end()) {
            return usageError(command + " does not take --" + name + " (see tavo " + command +
                              " --help)");
        }
    }
    // Two mistakes in one comparison: both sides are true for mirror without a target, and both
    // are false for another command with one. Equal sides are therefore the error.
    if ((command == "mirror") == mirror.target.empty()) {
        return usageError(command == "mirror" ? "mirror takes HOST[:PORT]"
                                              : command + " takes no argument");
    }
    // The range is tested in the positive and then negated, so a NaN, which fails these
    // comparisons, would be refused as well.
    if (!(line.timeout > 0 && line.timeout <= 600))
        return usageError("--timeout takes more than 0 and at most 600 seconds");
    // Judged only when given, since leaving it out means no time limit. The isfinite test is
    // needed besides the lower bound because infinity is above 0.
    if (vm.count("duration") && !(mirror.duration > 0 && std::isfinite(mirror.duration))) {
        return usageError(
            "--duration takes a number of seconds above 0 (leave it out to mirror until "
            "Ctrl-C)");
    }
    if (command == "mirror") {
        // This is the method of MirrorOptions, not the function above; an empty string means that
        // it found nothing to refuse. It has to run after notify, which fills the fields.
        const std::string bad = mirror.usageError();
        if (!bad.empty()) return usageError(bad);
    }
    ParseResult r;
    r.run = true;
    return r;
}
