// tavo: mirror this machine's screen to a presentation box from the terminal.
// Built on the control library's public API only (ConductorIntf.h).
#include "CaptureConfig.h"
#include "CliSession.h"
#include "ConductorIntf.h"
#include "EncoderChoice.h"
#include "JsonText.h"
#include "ProgressLine.h"
#include "ScreenList.h"
#include "WorkFolder.h"

#include <boost/program_options.hpp>
#include <gst/gst.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace po = boost::program_options;
using namespace std::chrono_literals;

namespace {

// Set by onSignal and polled by the loops of doDiscover and doMirror. Nothing clears it, so an
// interrupt that comes early still counts when a later step looks.
std::atomic<bool> g_interrupted{false};
// Set while the library waits for the box (connect, login, setup: up to 10 s
// each). Nothing is being sent yet, and the box ends a call whose connection
// closes, so Ctrl-C then ends the process at once instead of after the wait.
std::atomic<bool> g_waitingForBox{false};
// Written by main() before installSignals(), so the handler finds the final value.
bool g_terminal = false;

// The flag is set first; outside a wait that is all the handler does, and the polling loops act on
// it. During a wait it writes one line and leaves through _exit, which runs no destructors or exit
// handlers, with status 0, the code the help text gives for Ctrl-C.
void onSignal(int) {
    g_interrupted = true;
    if (g_waitingForBox) {
        // Only async-signal-safe calls here; \r\033[K clears the progress line.
        static const char kPlain[] = "tavo: stopped\n";
        // The writes below pass sizeof minus 1 to leave out the terminating NUL.
        static const char kTerminal[] = "\r\033[Ktavo: stopped\n";
        if (g_terminal) {
            (void)!::write(STDERR_FILENO, kTerminal, sizeof kTerminal - 1);
        } else {
            (void)!::write(STDERR_FILENO, kPlain, sizeof kPlain - 1);
        }
        ::_exit(0);
    }
}

// Marks a blocking wait for the box, for onSignal.
class WaitingForBox {
public:
    WaitingForBox() {
        // The mark is set before the flag is read. In the opposite order a Ctrl-C between the two
        // would be missed by both this check and the handler's own test, and the wait would run
        // its full time.
        g_waitingForBox = true;
        if (g_interrupted) onSignal(SIGINT);  // Ctrl-C came just before
    }
    // From here on a signal only sets g_interrupted again, and the code after the wait has to look
    // at it.
    ~WaitingForBox() { g_waitingForBox = false; }
    WaitingForBox(const WaitingForBox&) = delete;
    WaitingForBox& operator=(const WaitingForBox&) = delete;
};

// Printed by the general help only; the help of a single command leaves it out.
const char* const kExitCodes =
    "exit codes:\n"
    "  0 done, or stopped by Ctrl-C / --duration    1 bad command line\n"
    "  2 the box could not be reached or refused    3 the box did not accept the call\n"
    "  4 the box's screen is full                   5 the box ended the mirroring\n"
    "  6 the connection to the box was lost         7 TavoClient.ini missing or broken\n"
    "  8 no box answered                            9 nothing to capture, or the media\n"
    "                                                 library did not start\n";

const char* const kCommonOptions =
    "common options:\n"
    "  --workdir DIR            work in DIR: TavoClient.ini (profiles), log.properties\n"
    "                           and the log file are there (default: the desktop\n"
    "                           program's folder, $XDG_DATA_HOME/TavoClient, which\n"
    "                           gets the installed default profile when it has none)\n"
    "  -h, --help               help (of a command: tavo COMMAND --help)\n"
    "  --version                the program's version\n";

// One command: its name, its options (besides the common ones), and its help.
struct Command {
    // The exact, case-sensitive word findCommand compares with.
    const char* name;
    // Long names without the dashes, as program_options stores them. main() refuses a given option
    // that is neither here nor a common one.
    std::vector<std::string> options;
    const char* help;
};

// The one table behind command lookup, the option check and the help. A new command needs an entry
// here and also a branch at the end of main(), where a name that matches no earlier test runs
// doAudioDevices.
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
     {"mode", "screen", "audio", "fullscreen", "duration", "fps", "bitrate", "size", "preset"},
     "usage: tavo mirror HOST[:PORT] [options]\n"
     "Mirror the screen (and sound) to the box at HOST. Without PORT the box is\n"
     "asked for its port first (a discovery probe to HOST). Mirroring ends with\n"
     "Ctrl-C, after --duration, or when the box ends the call.\n"
     "\n"
     "  --mode office|video|performance  profile of TavoClient.ini (default video)\n"
     "  --screen N               screen to mirror (default 0, see `tavo screens`)\n"
     "  --audio SELECTOR|none    sound source: none, -3 what you hear (default),\n"
     "                           -2 default recording, -1 communication,\n"
     "                           0.. a device of `tavo audio-devices`\n"
     "  --fullscreen             ask the box to show the stream full screen\n"
     "  --duration S             stop after S (more than 0) seconds (default: until\n"
     "                           Ctrl-C)\n"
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

// Goes to standard output when help is asked for, and to standard error when tavo is started
// without a command.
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

// The result points into the static table and stays valid for the whole run; it is nullptr for an
// unknown name.
const Command* findCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// nullptr asks for the general help.
void printHelp(const Command* command) {
    if (command) {
        std::cout << command->help << "\n" << kCommonOptions;
    } else {
        std::cout << kUsage << kCommonOptions << "\n" << kExitCodes;
    }
}

// Hands `code` back so that a caller can report and leave in one return statement. The message
// goes to standard error, which keeps standard output for results such as the JSON.
int fail(int code, const std::string& message) {
    std::cerr << "tavo: " << message << "\n";
    return code;
}

// Ctrl-C and SIGTERM end the mirroring cleanly; a second one, for instance while
// the library waits for a silent box, ends the process at once.
void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    // SA_RESETHAND restores the default action as the handler is entered, so a second signal of
    // the same kind kills the process without waiting for a polling loop. The two signals reset
    // separately: SIGINT followed by SIGTERM runs the handler twice.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// What the commands share. Members are destroyed in reverse order, so `conductor` goes before
// `notify`, whose address it was given; swapping the two would leave it with a dangling pointer
// during its destruction.
struct Facade {
    CliSession notify;
    std::unique_ptr<ConductorIntf> conductor;
    // Selects the hint in doMirror's message about a missing profile, and the exit code when the
    // folder cannot be entered.
    bool workdirGiven = false;
    std::string defaults;  // the installed defaults' folder
};

// A box's own text (its name, its serial) as one line: control characters,
// which would break the line or drive the terminal, become '?'.
std::string printable(const char* text, size_t size) {
    // strnlen keeps the read inside the field even when the text fills it and has no NUL.
    std::string out(text, strnlen(text, size));
    for (char& c : out) {
        // char may be signed. Without the cast, bytes from 0x80 up would compare as negative and
        // become '?', which would spoil names in UTF-8.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// Joins the pairs as address:port with ", " between them; a box without addresses gives an empty
// string.
std::string addressList(const FoundBox& box) {
    std::string out;
    for (const auto& a : box.addresses) {
        if (!out.empty()) out += ", ";
        out += a.first + ":" + std::to_string(a.second);
    }
    return out;
}

// Builds the whole array in memory and writes it once. The box's text goes through json::quote and
// not printable(), so control characters are kept as escapes. No boxes give "[]" on one line;
// otherwise each object has a line of its own.
void printJson(const std::vector<FoundBox>& boxes) {
    std::string out = "[";
    for (size_t i = 0; i < boxes.size(); ++i) {
        const ServerRecord& r = boxes[i].record;
        out += i ? ",\n  " : "\n  ";
        // Here too strnlen bounds the read, as the record's fields may be full without a NUL.
        out += "{\"name\": " + json::quote(std::string(r.name, strnlen(r.name, sizeof r.name))) +
               ", \"serial\": " + json::quote(std::string(r.serial, strnlen(r.serial, sizeof r.serial))) +
               ", \"version\": " + json::quote(versionText(r.version)) + ", \"addresses\": [";
        for (size_t k = 0; k < boxes[i].addresses.size(); ++k) {
            const auto& a = boxes[i].addresses[k];
            out += std::string(k ? ", " : "") + "{\"ipv4\": " + json::quote(a.first) +
                   ", \"port\": " + std::to_string(a.second) + "}";
        }
        out += "]}";
    }
    out += boxes.empty() ? "]\n" : "\n]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

// Starts the detection, lets the time pass while answers gather in `notify`, stops it and lists
// the result. An interrupted sweep still lists what it has found and takes its exit code from
// that.
int doDiscover(Facade& f, double timeoutSeconds, bool asJson) {
    int r = f.conductor->startServerDetecting();
    if (r != 0)
        return fail(kExitNoBox, std::string("cannot send discovery probes: ") + std::strerror(r));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Sleeping in short slices lets Ctrl-C end the sweep within about 50 ms instead of after the
    // full timeout.
    while (std::chrono::steady_clock::now() < until && !g_interrupted)
        std::this_thread::sleep_for(50ms);
    f.conductor->stopServerDetecting();
    const std::vector<FoundBox> boxes = f.notify.found();
    // Comes before the test for an empty list, so that a script using --json gets "[]" to parse
    // even when the exit code is kExitNoBox.
    if (asJson) printJson(boxes);
    if (f.notify.capped()) {
        std::cerr << "tavo: warning: more than " << CliSession::kMaxBoxes
                  << " boxes answered; the others are not listed\n";
    }
    if (boxes.empty()) return fail(kExitNoBox, "no box answered");
    if (asJson) return kExitOk;
    for (const FoundBox& box : boxes) {
        const ServerRecord& r = box.record;
        std::printf("%-37s %s  version %s  serial %s\n", printable(r.name, sizeof r.name).c_str(),
                    addressList(box).c_str(), versionText(r.version).c_str(),
                    printable(r.serial, sizeof r.serial).c_str());
    }
    return kExitOk;
}

// HOST[:PORT]; port -1 when not given.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
    // Splits at the last colon. "box:7000" gives "box" and 7000, and "box" alone leaves the port
    // at -1, because substr(0, npos) takes the whole text. "box:" fails on its empty port and
    // ":7000" on its empty host.
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = -1;
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        // Five digits cannot overflow the int that stoi returns; "99999" passes here and fails the
        // range test below. Allowing digits only also refuses the signs and leading blanks that
        // stoi would accept.
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoi(p);
        if (port < 1 || port > 65535) return false;
    }
    return !host.empty();
}

// The library takes dotted IPv4 text only; a host name is resolved here (IPv4).
bool resolveIpv4(const std::string& host, std::string& ipv4, std::string& error) {
    in_addr a{};
    // Text that is already dotted IPv4 is passed on without a name lookup.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        ipv4 = host;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        error = "cannot find the address of '" + host + "': " + gai_strerror(rc);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    // The first address of the list is used. The cast holds because the hints ask for AF_INET
    // only, and the text has to be made before the list is freed.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(list);
    ipv4 = text;
    return true;
}

std::string currentDir() {
    char buffer[4096];
    // The fallback "." still gives usable relative names when "/TavoClient.ini" is appended.
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

// -1 stands for an unknown name. mirrorUsageError refuses that, so doMirror gets one of the three
// modes.
int modeNumber(const std::string& name) {
    if (name == "office") return Screensharing;
    if (name == "video") return RealtimeVideo;
    if (name == "performance") return Performance;
    return -1;
}

// Filled directly by program_options; a member whose option is not given keeps the default shown
// here. The four values for this run stay text, so that applyOverrides can tell "not given" from a
// number and can quote the user's own words in its error.
struct MirrorOptions {
    std::string target, mode = "video", audio = "-3";
    int screen = 0;
    bool fullscreen = false;
    // 0 means no time limit. It cannot be asked for explicitly, since main() refuses --duration 0.
    double duration = 0;
    // For this run only; empty when not given.
    std::string fps, bitrate, size, preset;
};

// A whole decimal number within min..max.
bool wholeNumber(const std::string& text, long min, long max, long& out) {
    // Nine digits, at most 999999999, fit even a 32-bit long, so stol cannot throw. Signs, blanks
    // and decimal points fail the digit test, and leading zeros count towards the nine.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stol(text);
    // `out` is written even when the number is out of range, so it has a meaning only when the
    // result is true.
    return out >= min && out <= max;
}

// The profile's values with the command line's for this run; false and a
// one-line `error` for a value out of its range.
bool applyOverrides(const MirrorOptions& o, MirrorParams& p, std::string& error) {
    // Each option given changes only its own fields of `p`, and the others keep the profile's
    // values. On false `p` may already hold earlier changes: a good --fps is stored before a bad
    // --size is found. Both callers give up on `p` in that case.
    long n = 0;
    if (!o.fps.empty()) {
        if (!wholeNumber(o.fps, 1, 240, n)) {
            error = "--fps takes a whole number of frames per second, 1 to 240, not '" + o.fps + "'";
            return false;
        }
        p.framerate = static_cast<int32_t>(n);
    }
    if (!o.bitrate.empty()) {
        std::string digits = o.bitrate;
        long unit = 1;
        // back() needs a non-empty string, which the test around this block guarantees.
        const char last = digits.back();
        if (last == 'k' || last == 'K') {
            digits.pop_back();
        } else if (last == 'm' || last == 'M') {
            digits.pop_back();
            unit = 1000;
        }
        // The limit is divided by the unit so that the product stays in range: with M at most 2048
        // is accepted, and 2048 * 1000 is 2048000, while 2049M is refused. "8M" becomes 8000. A k
        // only drops off, since a plain number is in kbit/s already.
        if (!wholeNumber(digits, 1, 2048000 / unit, n)) {
            error = "--bitrate takes kbit/s from 1 to 2048000 (or 8000k, 8M), not '" + o.bitrate + "'";
            return false;
        }
        p.maxbitrate = static_cast<int32_t>(n * unit);
    }
    if (!o.size.empty()) {
        // "1280x720" splits at 4 into 1280 and 720. An empty side, as in "x720", fails in
        // wholeNumber, and so does a second x, which stays in the height's text and is not a
        // digit.
        const size_t x = o.size.find_first_of("xX");
        long w = 0, h = 0;
        if (x == std::string::npos || !wholeNumber(o.size.substr(0, x), 16, 7680, w) ||
            !wholeNumber(o.size.substr(x + 1), 16, 4320, h)) {
            error = "--size takes WIDTHxHEIGHT from 16x16 to 7680x4320, not '" + o.size + "'";
            return false;
        }
        p.width = static_cast<int32_t>(w);
        p.height = static_cast<int32_t>(h);
    }
    if (!o.preset.empty()) {
        // The position in this list is the number stored in p.preset, "medium" being 5, so the
        // order must not change. The loop's bound of 10 is the length of the list and has to
        // follow it.
        static const char* const names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                            "medium",    "slow",      "slower",   "veryslow", "placebo"};
        int found = -1;
        for (int i = 0; i < 10; ++i) {
            if (o.preset == names[i]) found = i;
        }
        if (found < 0) {
            error = "--preset takes ultrafast, superfast, veryfast, faster, fast, medium, slow, "
                    "slower, veryslow or placebo, not '" + o.preset + "'";
            return false;
        }
        p.preset = found;
    }
    return true;
}

// Lets doMirror skip reading and setting the parameters when the profile is to be used unchanged.
bool hasOverrides(const MirrorOptions& o) {
    return !o.fps.empty() || !o.bitrate.empty() || !o.size.empty() || !o.preset.empty();
}

// -4 for none, else the number; false when the text is neither.
bool audioSelector(const std::string& text, int& selector) {
    if (text == "none") {
        // -4 can be reached only through the word "none"; the text "-4" fails the lower bound of
        // -3 below.
        selector = -4;
        return true;
    }
    try {
        size_t used = 0;
        selector = std::stoi(text, &used);
        // `used` is how many characters stoi read. "2x" converts to 2 but uses one character of
        // two, and is refused.
        return used == text.size() && selector >= -3;
    } catch (const std::exception&) {
        // stoi throws for text that starts with no number and for one that does not fit an int;
        // both count as a bad selector.
        return false;
    }
}

// What is wrong with the mirror command line, before anything is touched;
// empty when nothing is.
std::string mirrorUsageError(const MirrorOptions& o) {
    // Returns the first problem found. It looks at the text alone: whether the sound device or the
    // screen exists is known only to the library, so doMirror checks those.
    std::string host;
    int port = -1, selector = -3;
    if (!splitHostPort(o.target, host, port)) return "'" + o.target + "' is not HOST[:PORT]";
    if (modeNumber(o.mode) < 0) return "unknown mode '" + o.mode + "' (office, video or performance)";
    if (!audioSelector(o.audio, selector))
        return "--audio takes none, -3, -2, -1 or a device number, not '" + o.audio + "'";
    // A trial on scratch values: only the error text is wanted, and it stays empty when the values
    // are good. doMirror applies the same options again to the profile's real values.
    MirrorParams check{};
    std::string error;
    applyOverrides(o, check, error);
    return error;
}

// The command line has passed mirrorUsageError.
int doMirror(Facade& f, const MirrorOptions& o) {
    // Runs in stages: sound device, profile, values for this run, screen and address first, then
    // the port probe, login, setup and the event loop. A wrong local setting is thus reported
    // before the box is contacted. The stages up to the setup return on their first failure, with
    // an exit code for its kind.
    std::string host, ipv4, error;
    int port = -1, selector = -3;
    // The results of these two calls can be ignored, since the same text has already passed the
    // same functions.
    splitHostPort(o.target, host, port);
    audioSelector(o.audio, selector);
    const int modeNo = modeNumber(o.mode);
    const int devices = f.conductor->audioDeviceCount();
    // The negative selectors pass, being smaller than any count. With two devices 0 and 1 are
    // accepted and 2 is refused.
    if (selector >= devices) {
        return fail(kExitUsage, "no sound device " + std::to_string(selector) + " (" +
                                    std::to_string(devices) + " found, see `tavo audio-devices`)");
    }

    const std::string profiles = currentDir() + "/TavoClient.ini";
    // Tested ahead of setMirrorMode so that the message can give the system's reason. The relative
    // name works because main() has already entered the working folder.
    if (::access("TavoClient.ini", R_OK) != 0) {
        // Kept before the string work below, which may change errno.
        const int e = errno;
        std::string why = "cannot read the profile file " + profiles + ": " + std::strerror(e);
        if (!f.workdirGiven)
            why += " (no installed default at " + f.defaults + "/TavoClient.ini either; see --workdir)";
        else
            why += " (see --workdir)";
        return fail(kExitProfile, why);
    }
    try {
        // A profile can be refused by a nonzero result or by an exception; both end in
        // kExitProfile, and the exception's text goes into the message.
        if (f.conductor->setMirrorMode(modeNo) != 0)
            return fail(kExitProfile, "cannot use the " + o.mode + " profile of " + profiles);
    } catch (const std::exception& e) {
        return fail(kExitProfile, "the profile file " + profiles + " is broken: " + e.what());
    }
    if (hasOverrides(o)) {
        // Must follow setMirrorMode, so that the chosen mode is in place before its values are
        // read, changed and set again.
        MirrorParams run{};
        std::string error;
        // applyOverrides fills `error` whenever it returns false, so an empty one here means that
        // mirrorParams failed.
        if (f.conductor->mirrorParams(&run) != 0 || !applyOverrides(o, run, error))
            return fail(kExitUsage, error.empty() ? "cannot read the profile's values" : error);
        if (f.conductor->setMirrorParams(&run) != 0) {
            return fail(kExitMedia, "the media library refused " + std::to_string(run.width) + "x" +
                                        std::to_string(run.height) + " at " +
                                        std::to_string(run.framerate) + " fps, " +
                                        std::to_string(run.maxbitrate) + " kbit/s");
        }
    }
    const int screens = f.conductor->screenCount();
    if (screens <= 0) return fail(kExitMedia, "no screen to mirror (is DISPLAY set?)");
    // Valid indexes run from 0 to screens - 1; a negative --screen gets as far as this check.
    if (o.screen < 0 || o.screen >= screens) {
        return fail(kExitUsage, "no screen " + std::to_string(o.screen) + " (" +
                                    std::to_string(screens) + " found)");
    }
    if (f.conductor->setScreen(o.screen) != 0)
        return fail(kExitMedia, "cannot use screen " + std::to_string(o.screen));
    if (f.conductor->setAudioDevice(selector) != 0) {
        return fail(kExitMedia, "cannot use the sound source " + o.audio);
    }
    // The lookup comes after the local checks, so a wrong screen number is reported without
    // waiting for a name server.
    if (!resolveIpv4(host, ipv4, error)) return fail(kExitConnect, error);

    // Lives until doMirror returns. The failures below call done() before they print, since the
    // ticker would otherwise redraw the step over the message.
    ProgressLine progress(g_terminal);
    // -1 from splitHostPort: the command line names no port, so the box has to supply it.
    if (port < 0) {
        progress.step("asking " + host + " for its port");
        ServerRecord probe{};
        // snprintf cuts the text to the field and terminates it. The other fields of the probe
        // stay zero.
        std::snprintf(probe.ipv4, sizeof probe.ipv4, "%s", ipv4.c_str());
        int r = 0;
        std::optional<ServerRecord> box;
        {
            // The inner block limits the mark to the blocking calls. `r` and `box` are declared
            // outside it because they are examined after the mark is gone.
            WaitingForBox waiting;
            r = f.conductor->detectServer(&probe);
            // There is an answer to wait for only when the probe call succeeded. After 3 seconds
            // without one `box` stays empty, which is reported apart from a failed probe and with
            // another exit code.
            if (r == 0) box = f.notify.waitForBox(ipv4, 3s);
        }
        if (r != 0) {
            progress.done();
            // A positive result is worded as an errno value, a negative one by loginFailure().
            return fail(kExitConnect,
                        "cannot ask " + host + " for its port: " +
                            (r > 0 ? std::string(std::strerror(r)) : loginFailure(r)));
        }
        if (!box) {
            progress.done();
            return fail(kExitNoBox, "no box answered at " + host);
        }
        port = box->port;
        progress.done("found \"" + printable(box->name, sizeof box->name) + "\" at " + ipv4 + ":" +
                      std::to_string(port) + ", version " + versionText(box->version));
        // Another version only brings a warning, and the login is still tried. With a port on the
        // command line there is no probe, and so no such check.
        if (box->version != 0x02000003) {
            std::cerr << "tavo: warning: the box's version is not 2.0.3; mirroring may not work\n";
        }
    }

    // Messages show the host as the user typed it, while the connection uses the resolved address.
    const std::string where = host + ":" + std::to_string(port);
    progress.step("connecting to " + where);
    int r = 0;
    {
        WaitingForBox waiting;
        // A port from the command line has passed the 1..65535 test, so the cast keeps its value.
        r = f.conductor->connectServer(ipv4.c_str(), static_cast<unsigned short>(port));
    }
    if (r != 0) {
        progress.done();
        return fail(kExitConnect,
                    "mirroring failed, cannot log in to " + where + ": " + loginFailure(r));
    }
    // Catches a Ctrl-C that came after the waiting mark was cleared, when the handler only sets
    // the flag. No mirroring has been started yet, so there is nothing to stop.
    if (g_interrupted) {
        progress.done("stopped");
        return kExitOk;
    }
    // step() may follow step() without a done() between them: the text is replaced and the elapsed
    // time starts again from zero.
    progress.step("logged in, setting up the mirroring");
    {
        WaitingForBox waiting;
        r = f.conductor->startMirror();
    }
    if (r != 0) {
        progress.done();
        // A full screen has its own exit code, so that a script can tell it from other refusals.
        if (r == CONDUCTOR_SCREEN_FULL) return fail(kExitScreenFull, setupFailure(r));
        return fail(kExitSetup, "the box did not accept the mirroring: " + setupFailure(r));
    }
    // Acceptance by the box does not show that capture runs here, so the pump is checked as well.
    // The call has been set up by this point and must be ended with stopMirror() before leaving.
    if (f.conductor->mediaPump() == nullptr || f.conductor->mediaPump()->isRunning() == 0) {
        progress.done();
        f.conductor->stopMirror();
        return fail(kExitMedia, "the media library did not start (its log says why)");
    }
    progress.done("mirroring to " + where + (o.duration > 0 ? "" : " (Ctrl-C stops)"));
    if (o.fullscreen) {
        // A refused request only brings a warning; the mirroring goes on in whatever form the box
        // shows it.
        r = f.conductor->requestFullscreen();
        if (r != 0)
            std::cerr << "tavo: warning: cannot ask for full screen: " << setupFailure(r) << "\n";
    }

    // --duration counts from here, so the time spent on connecting and setup is not taken from it.
    const auto start = std::chrono::steady_clock::now();
    int code = kExitOk;
    for (;;) {
        // Waits at most about 100 ms for an event, which is also how late Ctrl-C or the end of
        // --duration may be noticed.
        const std::optional<Reason> ended = f.notify.waitForEvent(100ms);
        // Printed before the end is handled, so that an update arriving together with the end is
        // still shown.
        for (bool full : f.notify.takeUpdates()) {
            std::cerr << "tavo: the box now shows the stream "
                      << (full ? "full screen" : "in a window") << "\n";
        }
        // Looked at before g_interrupted: when the box ends the call just as the user presses
        // Ctrl-C, the box's reason decides the exit code.
        if (ended) {
            std::cerr << "tavo: mirroring ended: " << endReason(*ended) << " (reason " << *ended
                      << ")\n";
            code = exitForEnd(*ended);
            break;
        }
        if (g_interrupted) break;
        // A duration of 0 skips the clock, and the loop then runs until the box or a signal ends
        // it.
        if (o.duration > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(o.duration)) {
            break;
        }
    }
    // Reached from all three ways out of the loop, including an end that came from the box.
    f.conductor->stopMirror();
    if (code == kExitOk) std::cerr << "tavo: stopped\n";
    return code;
}

int doScreens(Facade& f) {
    const int n = f.conductor->screenCount();
    if (n <= 0) return fail(kExitMedia, "no screen found (is DISPLAY set?)");
    // The media library counts the display's monitors in XRandR's order; the
    // same reading gives their names and places.
    mediapump::ScreenList monitors;
    std::string error;
    // The details are used only when both counts agree. Otherwise a name could land beside the
    // wrong index, so the bare indexes are printed, which is what --screen takes.
    const bool detailed = monitors.read(error) && monitors.count() == n;
    for (int i = 0; i < n; ++i) {
        const mediapump::Monitor* m = detailed ? monitors.at(i) : nullptr;
        if (!m) {
            std::printf("%d\n", i);
            continue;
        }
        // Gives for example "1920x1080+1920+0" for a monitor to the right of another one that is
        // 1920 wide.
        const std::string size = std::to_string(m->width) + "x" + std::to_string(m->height) + "+" +
                                 std::to_string(m->x) + "+" + std::to_string(m->y);
        // The "-" keeps the columns in place for a monitor without a name.
        const std::string name = m->name.empty() ? "-" : printable(m->name.c_str(), m->name.size());
        char line[256];
        // snprintf cuts a very long name's line at 255 characters instead of overrunning the
        // buffer.
        std::snprintf(line, sizeof line, "%-3d %-12s %-20s%s", i, name.c_str(), size.c_str(),
                      m->primary ? " primary" : "");
        std::string text(line);
        // The size column is padded to 20 even when no "primary" follows; this removes the
        // padding. The line begins with the index, so there is a character other than a blank to
        // find.
        text.erase(text.find_last_not_of(' ') + 1);
        std::printf("%s\n", text.c_str());
    }
    return kExitOk;
}

int doAudioDevices(Facade& f) {
    // The first column is what --audio accepts: these four fixed choices, then the device indexes
    // printed by the loop.
    std::printf(
        "none  no sound\n-3    what you hear (default playback)\n-2    default recording\n"
        "-1    default communication\n");
    const int n = f.conductor->audioDeviceCount();
    for (int i = 0; i < n; ++i) {
        char name[128] = {};
        // A device whose name cannot be read is left out of the list, and the others keep their
        // own index as selector.
        if (f.conductor->audioDeviceName(i, name) == 0) std::printf("%-5d %s\n", i, name);
    }
    return kExitOk;
}

// What the media library's start would choose, from the same functions it
// calls (the settings file of the working folder, the render nodes, the
// registry), with every step that led there.
int doEncoders(bool asJson) {
    // GStreamer has to be initialised before its registry can be asked about elements. This
    // command runs without the control library, so it does that itself.
    gst_init(nullptr, nullptr);
    const std::string file = currentDir() + "/" + mediapump::kConfigFileName;
    std::vector<std::string> warnings;
    // Read by its relative name from the folder main() has entered; `file` is the same place
    // written out in full for the report.
    const mediapump::CaptureConfig config = mediapump::readCaptureConfig(mediapump::kConfigFileName, warnings);
    const std::string dir = mediapump::renderNodeDir();
    const std::vector<mediapump::RenderNode> nodes = mediapump::renderNodes(dir);
    struct Element {
        std::string name;
        bool hardware, installed;
    };
    std::vector<Element> elements;
    for (const std::string& name : mediapump::hardwareEncoderElements())
        elements.push_back({name, true, mediapump::encoderElementInstalled(name)});
    const mediapump::EncoderChoice software = mediapump::softwareEncoder("");
    elements.push_back({software.element, false, mediapump::encoderElementInstalled(software.element)});
    const mediapump::EncoderChoice choice = mediapump::chooseEncoder(config.encoder, dir);
    // Asked of the element finally chosen. The answer sets the exit code only after the report is
    // printed.
    const bool usable = mediapump::encoderElementInstalled(choice.element);

    // Warnings go to standard error, so the JSON on standard output stays parseable.
    for (const std::string& w : warnings) std::cerr << "tavo: warning: " << w << "\n";
    if (config.encoder == mediapump::EncoderSetting::Vaapi && !choice.hardware)
        std::cerr << "tavo: warning: encoder=vaapi asked, but the hardware encoder cannot be used\n";
    if (asJson) {
        // Text values go through json::quote, while true, false and null are written bare, as JSON
        // needs them.
        std::string out = "{\"setting\": " + json::quote(mediapump::encoderSettingName(config.encoder)) +
                          ", \"settings_file\": " + json::quote(file) +
                          ",\n \"render_node_dir\": " + json::quote(dir) + ", \"render_nodes\": [";
        for (size_t i = 0; i < nodes.size(); ++i) {
            // An empty error text means that the node opens: "opens" is then true and "error" is
            // null instead of an empty string.
            out += std::string(i ? ", " : "") + "{\"path\": " + json::quote(nodes[i].path) +
                   ", \"opens\": " + (nodes[i].error.empty() ? "true" : "false") + ", \"error\": " +
                   (nodes[i].error.empty() ? "null" : json::quote(nodes[i].error)) + "}";
        }
        out += "],\n \"elements\": [";
        for (size_t i = 0; i < elements.size(); ++i) {
            out += std::string(i ? ", " : "") + "{\"name\": " + json::quote(elements[i].name) +
                   ", \"hardware\": " + (elements[i].hardware ? "true" : "false") +
                   ", \"installed\": " + (elements[i].installed ? "true" : "false") + "}";
        }
        out += "],\n \"choice\": {\"element\": " + json::quote(choice.element) +
               ", \"hardware\": " + (choice.hardware ? "true" : "false") +
               ", \"reason\": " + json::quote(choice.reason) + "}}\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    } else {
        std::printf("%-14s encoder=%s ([Capture] of %s)\n", "setting", mediapump::encoderSettingName(config.encoder),
                    file.c_str());
        if (nodes.empty()) std::printf("%-14s none in %s\n", "render nodes", dir.c_str());
        for (size_t i = 0; i < nodes.size(); ++i) {
            // The label stands on the first row only. The temporary string with the error lives
            // until printf returns, so its c_str() is valid for the call.
            std::printf("%-14s %-24s %s\n", i ? "" : "render nodes", nodes[i].path.c_str(),
                        nodes[i].error.empty() ? "opens" : ("does not open: " + nodes[i].error).c_str());
        }
        for (size_t i = 0; i < elements.size(); ++i) {
            std::printf("%-14s %-14s %-9s %s\n", i ? "" : "elements", elements[i].name.c_str(),
                        elements[i].hardware ? "VA-API" : "software",
                        elements[i].installed ? "installed" : "not installed");
        }
        std::printf("%-14s %s (%s): %s\n", "choice", choice.element.c_str(), choice.hardware ? "hardware" : "software",
                    choice.reason.c_str());
    }
    // Comes after the report, so the user sees the nodes, elements and reason behind the choice
    // even when the command fails.
    if (!usable)
        return fail(kExitMedia, choice.element + " is not installed: the media library cannot encode video");
    return kExitOk;
}

}  // namespace

// Parses the command line, answers --version and help, and checks the options before the folder is
// entered or the library started. A mistake found there therefore creates no folder and copies no
// file. Only the sound device and screen numbers wait for doMirror, since the library must count
// them first.
int main(int argc, char** argv) {
    std::string command, workdir;
    MirrorOptions mirror;
    // The default is set here and not with default_value(), so "timeout" is in the option map only
    // when the user gave it, which the check per command relies on.
    double timeout = 3;
    bool help = false, version = false, asJson = false;

    po::options_description opts;
    // The switches and values write straight into the variables above. "command" and "target" are
    // options too, because positional words need a named option to land in.
    opts.add_options()("help,h", po::bool_switch(&help))("version", po::bool_switch(&version))(
        "workdir", po::value(&workdir))("timeout", po::value(&timeout))(
        "json", po::bool_switch(&asJson))("mode", po::value(&mirror.mode))(
        "screen", po::value(&mirror.screen))("audio", po::value(&mirror.audio))(
        "fullscreen", po::bool_switch(&mirror.fullscreen))("duration", po::value(&mirror.duration))(
        "fps", po::value(&mirror.fps))("bitrate", po::value(&mirror.bitrate))(
        "size", po::value(&mirror.size))("preset", po::value(&mirror.preset))(
        "command", po::value(&command))("target", po::value(&mirror.target));
    po::positional_options_description pos;
    // One word for each; a third makes the parser throw the exception caught first below.
    pos.add("command", 1).add("target", 1);
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(opts).positional(pos).run(), vm);
        // store() only fills the map; the bound variables get their values here.
        po::notify(vm);
    } catch (const po::too_many_positional_options_error&) {
        // This type derives from std::exception, so its handler has to stand before the general
        // one.
        return fail(kExitUsage, "too many arguments (see tavo --help)");
    } catch (const std::exception& e) {
        return fail(kExitUsage, std::string(e.what()) + " (see tavo --help)");
    }
    // Answered before the command is looked up, so --version works even beside an unknown command.
    if (version) {
        std::cout << "tavo " << TAVO_VERSION << "\n";
        return kExitOk;
    }
    const Command* cmd = command.empty() ? nullptr : findCommand(command);
    if (!command.empty() && !cmd)
        return fail(kExitUsage, "unknown command '" + command + "' (see tavo --help)");
    // "tavo mirror --help" and "tavo help mirror" both show the help of mirror. "tavo help" and
    // "tavo --help" show the general text, and "tavo help help" is refused.
    if (help || command == "help") {
        const Command* about = cmd;
        if (command == "help" && !mirror.target.empty()) {
            about = findCommand(mirror.target);
            if (!about || mirror.target == "help")
                return fail(kExitUsage, "no command '" + mirror.target + "' (see tavo --help)");
        } else if (command == "help") {
            about = nullptr;
        }
        printHelp(about);
        return kExitOk;
    }
    // Without a command the usage goes to standard error and the exit code is kExitUsage, unlike
    // when help was asked for.
    if (!cmd) {
        std::cerr << kUsage << kCommonOptions;
        return kExitUsage;
    }
    // Every option given must be one of the command's (or a common one).
    for (const auto& given : vm) {
        const std::string& name = given.first;
        // bool_switch options are in the map even when not given, marked as defaulted. Without
        // this test each command would refuse switches that the user did not type.
        if (given.second.defaulted() || name == "command" || name == "target" ||
            name == "workdir" || name == "help" || name == "version")
            continue;
        if (std::find(cmd->options.begin(), cmd->options.end(), name) == cmd->options.end()) {
            return fail(kExitUsage, command + " does not take --" + name + " (see tavo " + command +
                                        " --help)");
        }
    }
    // The two sides are equal in just the two wrong cases: mirror without a target (true, true)
    // and another command with one (false, false). "help" may have a target, but it has returned
    // by now.
    if ((command == "mirror") == mirror.target.empty()) {
        return fail(kExitUsage, command == "mirror" ? "mirror takes HOST[:PORT]"
                                                    : command + " takes no argument");
    }
    // Negating the accepted range also refuses NaN, for which both comparisons are false. For
    // commands without --timeout the default of 3 passes.
    if (!(timeout > 0 && timeout <= 600))
        return fail(kExitUsage, "--timeout takes more than 0 and at most 600 seconds");
    // count() tells an explicit 0, which is refused, from the default 0, which means no limit.
    // isfinite() refuses infinity, which passes the test above 0.
    if (vm.count("duration") && !(mirror.duration > 0 && std::isfinite(mirror.duration))) {
        return fail(kExitUsage,
                    "--duration takes a number of seconds above 0 (leave it out to mirror until "
                    "Ctrl-C)");
    }

    if (command == "mirror") {
        const std::string bad = mirrorUsageError(mirror);
        if (!bad.empty()) return fail(kExitUsage, bad);
    }

    Facade f;
    f.workdirGiven = !workdir.empty();
    f.defaults = workfolder::defaultsFolder();
    std::string folder, error;
    // A folder named by the user that cannot be entered counts as a bad command line; trouble with
    // the default folder counts as a profile problem.
    if (!workfolder::enter(workdir, f.defaults, folder, error))
        return fail(f.workdirGiven ? kExitUsage : kExitProfile, error);

    // Standard error is tested, not standard output, because the progress line is drawn there.
    // Output sent to a file therefore does not turn the line off.
    g_terminal = isatty(STDERR_FILENO) == 1;
    installSignals();
    // Returns before the conductor is made, so the encoder report works even where the control
    // library cannot start.
    if (command == "encoders") return doEncoders(asJson);
    // The library is given the address of f.notify, so `f` must stay in place until the conductor
    // is gone.
    f.conductor.reset(createConductor(&f.notify));
    if (!f.conductor) return fail(kExitConnect, "cannot start the control library");
    if (command == "discover") return doDiscover(f, timeout, asJson);
    if (command == "mirror") return doMirror(f, mirror);
    if (command == "screens") return doScreens(f);
    // Only audio-devices is left here: findCommand has refused unknown names, and the other
    // commands have returned above.
    return doAudioDevices(f);
}
