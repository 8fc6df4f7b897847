// tavo-box: a software presentation box. See tools/tavo-box/README.md.
#include "Box.h"
#include "BoxPdu.h"
#include "Log.h"

#include <gst/gst.h>

#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Printed by --help alone. Defaults and ranges are written out by hand here, so a change to an
// option's row, its case in main or a default has to be repeated in this text.
const char* const USAGE = R"(usage: tavo-box [options]
A software presentation box: answers discovery, accepts a sender's login and
call, receives its RTP video (H.264) and audio (Opus) and shows or counts them.

  --bind ADDR            address of the signalling listener (default 0.0.0.0)
  --port N               signalling TCP port, 0 = any free one (default 8090)
  --discovery-bind ADDR  address of the discovery socket (default 0.0.0.0)
  --discovery-port N     discovery UDP port, 0 = any free one (default 8089)
  --no-discovery         do not answer discovery probes
  --name TEXT            box name in discovery replies (default tavo-box@HOST)
  --serial TEXT          serial in discovery replies (default TAVOBOX-<host id>)
  --box-version X.Y.Z    version in discovery replies (default 2.0.3)
  --rtp-bind ADDR        address the RTP ports are bound to (default 0.0.0.0)
  --video-port N         RTP video port, 0 = any free one (default 0); its
                         RTCP is on N + 1, so N is at most 65534
  --audio-port N         RTP audio port, 0 = any free one (default 0)
  --max-senders N        calls at once, 1 to 4 (default 4, or 1 with
                         --audio-port); above 1 each call
                         has its own ports: call K (from 0) video on
                         --video-port + 4K, audio on + 4K + 2 (any free ones
                         when --video-port is 0); the screen is split between
                         the calls, one is heard (the full-screen one, else the
                         newest); keys 1-4 in the window show a tile full
                         screen, 0 or Escape the split
  --no-audio             receive no audio
  --latency MS           jitter buffer latency (default 30)
  --decoder NAME         H.264 decoder element (default avdec_h264)
  --video-sink NAME      video sink element, one that draws into a given
                         window (default glimagesink where installed, else
                         ximagesink)
  --fullscreen           the window covers the screen all the time (a meeting
                         room's screen); a sender's "full screen" fills the
                         screen with its picture, never changes the window
  --headless             no window, no sound output
  --control PATH         also take commands on a local socket at PATH
  --no-stdin             take no commands on standard input
  --refuse               answer every setup with -15 (screen full)
  --first-call-id N      call id given to the first login (default 1001)
  --snapshot FILE.png    write the last decoded picture on exit (several
                         senders: the composed screen)
  --exit-after-frames N  stop after N decoded frames
  --timeout S            stop after S seconds (more than 0, at most 1000000)
  --login-timeout S      close a connection that has not logged in after S
                         seconds (default 5; 0 = never)
  --media-start-timeout S  hang up a call whose media has not started S seconds
                         after its setup (default 180: the sender's user may
                         first have to allow the screen share; 0 = never)
  --media-silence-timeout S  hang up a call whose media stopped for S seconds
                         (default 10; a still screen is sent again every
                         second; 0 = never)
  --verbose              also print the codec's line for each call record
  --help                 this text
  --version              the program's version

Standard output carries one JSON object per line: "ready" at start, events,
command replies and "stats" on exit. Log lines go to standard error.
Commands: fullscreen on|off [CALL], iframe [CALL], hangup [CALL], drop,
stats [CALL], snapshot FILE, refuse on|off, quit, help (CALL: a call's number,
1 to --max-senders; without one, every call).
Exit codes: 0 done, 1 bad option, 2 cannot start, 3 exit snapshot not written.
)";

// Accepts text only if all of it is one decimal number within min and max. "80x" fails because end
// stops at the x, and "" because end never moves; a leading blank or plus sign passes, as strtol
// allows both. On failure *out keeps its old value.
bool number(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

// The longest time option: beyond it a deadline in the clock's nanoseconds
// would not hold (1e10 s overflows it), and no box waits that long anyway.
constexpr double kMaxSeconds = 1e6;

// A number of seconds, 0 or more (fractions allowed), at most kMaxSeconds;
// inf and nan are not numbers of seconds.
bool seconds(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // Written as !(v >= 0) because a comparison with nan is false: v < 0 would let nan through.
    // Infinity is caught by the upper bound, and a value too large or too small for a double by
    // errno.
    if (errno || end == text || *end || !(v >= 0) || v > kMaxSeconds) return false;
    *out = v;
    return true;
}

std::string hostName() {
    char name[256] = "";
    // gethostname need not end a cut-off name with a zero; the last byte, zeroed above and kept
    // out of the size, does so.
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

}  // namespace

// Settles the whole configuration before anything starts: defaults, then options, then the checks
// that involve several options. Signals are blocked next, then GStreamer and the box come up. A
// bad command line returns 1 from any point before that.
int main(int argc, char** argv) {
    box::BoxConfig config;
    // Set ahead of the option loop so that --name and --serial can replace these host-based
    // defaults.
    config.identity.name = "tavo-box@" + hostName();
    char serial[32];
    // gethostid returns a long, and a 32-bit id with its top bit set may come sign-extended:
    // 0x80000001 would print as FFFFFFFF80000001. The mask keeps it to eight digits, 16 characters
    // with the prefix.
    std::snprintf(serial, sizeof serial, "TAVOBOX-%08lX", static_cast<unsigned long>(gethostid()) & 0xFFFFFFFFul);
    config.identity.serial = serial;

    // Starting at 1000 keeps these values clear of the characters getopt_long itself returns, such
    // as ':' and '?'.
    enum {
        BIND = 1000, PORT, DISC_BIND, DISC_PORT, NO_DISC, NAME, SERIAL, VERSION, RTP_BIND, VIDEO_PORT, AUDIO_PORT, MAX_SENDERS,
        NO_AUDIO, LATENCY, DECODER, VIDEO_SINK, FULLSCREEN, HEADLESS, CONTROL, NO_STDIN, REFUSE, FIRST_CALL, SNAPSHOT, FRAMES, TIMEOUT, VERBOSE, HELP,
        SHOW_VERSION, LOGIN_TIMEOUT, MEDIA_START, MEDIA_SILENCE
    };
    // With a null flag, getopt_long returns the row's last value, which the switch below handles.
    // It also accepts unique abbreviations, such as --head for --headless, so a new option can
    // make a prefix ambiguous that worked before. The row of zeros ends the table and must stay
    // last.
    static const option options[] = {
        {"bind", required_argument, nullptr, BIND},
        {"port", required_argument, nullptr, PORT},
        {"discovery-bind", required_argument, nullptr, DISC_BIND},
        {"discovery-port", required_argument, nullptr, DISC_PORT},
        {"no-discovery", no_argument, nullptr, NO_DISC},
        {"name", required_argument, nullptr, NAME},
        {"serial", required_argument, nullptr, SERIAL},
        {"box-version", required_argument, nullptr, VERSION},
        {"rtp-bind", required_argument, nullptr, RTP_BIND},
        {"video-port", required_argument, nullptr, VIDEO_PORT},
        {"audio-port", required_argument, nullptr, AUDIO_PORT},
        {"max-senders", required_argument, nullptr, MAX_SENDERS},
        {"no-audio", no_argument, nullptr, NO_AUDIO},
        {"latency", required_argument, nullptr, LATENCY},
        {"decoder", required_argument, nullptr, DECODER},
        {"video-sink", required_argument, nullptr, VIDEO_SINK},
        {"fullscreen", no_argument, nullptr, FULLSCREEN},
        {"headless", no_argument, nullptr, HEADLESS},
        {"control", required_argument, nullptr, CONTROL},
        {"no-stdin", no_argument, nullptr, NO_STDIN},
        {"refuse", no_argument, nullptr, REFUSE},
        {"first-call-id", required_argument, nullptr, FIRST_CALL},
        {"snapshot", required_argument, nullptr, SNAPSHOT},
        {"exit-after-frames", required_argument, nullptr, FRAMES},
        {"timeout", required_argument, nullptr, TIMEOUT},
        {"login-timeout", required_argument, nullptr, LOGIN_TIMEOUT},
        {"media-start-timeout", required_argument, nullptr, MEDIA_START},
        {"media-silence-timeout", required_argument, nullptr, MEDIA_SILENCE},
        {"verbose", no_argument, nullptr, VERBOSE},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, SHOW_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    bool verbose = false;
    // Tells an explicit --max-senders from the default, which --audio-port may override after the
    // loop.
    bool maxSendersGiven = false;
    int opt;
    long v = 0;
    // Returns the exit code, so a case can report and leave main in one statement.
    auto bad = [](const char* what, const char* value) {
        std::fprintf(stderr, "tavo-box: bad value '%s' for %s\n", value, what);
        return 1;
    };
    opterr = 0;  // one line of our own below instead of getopt's and the whole usage
    // The string defines no short options; its leading colon makes a missing value come back as
    // ':' instead of '?', so the two mistakes get their own messages. Where an option is repeated,
    // the last one wins.
    while ((opt = getopt_long(argc, argv, ":", options, nullptr)) != -1) {
        switch (opt) {
        case BIND: config.bindAddress = optarg; break;
        case PORT:
            // The range is checked while the value is still a long, so the cast to int below
            // cannot cut it.
            if (!number(optarg, 0, 65535, &v)) return bad("--port", optarg);
            config.signallingPort = int(v);
            break;
        case DISC_BIND: config.discoveryBind = optarg; break;
        case DISC_PORT:
            if (!number(optarg, 0, 65535, &v)) return bad("--discovery-port", optarg);
            config.discoveryPort = int(v);
            break;
        // -1 lies outside what --discovery-port accepts, so it cannot be mistaken for 0, any free
        // port. Of the two options the later one counts.
        case NO_DISC: config.discoveryPort = -1; break;
        case NAME:
            // The name is what the idle screen and the senders' lists show.
            if (!*optarg) {
                std::fprintf(stderr, "tavo-box: --name needs a name that is not empty (see tavo-box --help)\n");
                return 1;
            }
            config.identity.name = optarg;
            break;
        case SERIAL: config.identity.serial = optarg; break;
        case VERSION:
            if (!box::parseVersion(optarg, &config.identity.version)) return bad("--box-version", optarg);
            break;
        case RTP_BIND: config.receiver.bindAddress = optarg; break;
        case VIDEO_PORT:
            // Its RTCP is on the next port, which must exist too.
            if (!number(optarg, 0, 65534, &v)) {
                std::fprintf(stderr, "tavo-box: bad value '%s' for --video-port (0 to 65534: the RTCP port is the next one)\n",
                             optarg);
                return 1;
            }
            config.receiver.videoPort = int(v);
            break;
        case AUDIO_PORT:
            if (!number(optarg, 0, 65535, &v)) return bad("--audio-port", optarg);
            config.receiver.audioPort = int(v);
            break;
        case MAX_SENDERS:
            // The limit comes from the constant, while the usage text spells it out as 4.
            if (!number(optarg, 1, box::kMaxSenders, &v)) return bad("--max-senders", optarg);
            config.maxSenders = int(v);
            maxSendersGiven = true;
            break;
        case NO_AUDIO: config.receiver.audio = false; break;
        case LATENCY:
            if (!number(optarg, 0, 10000, &v)) return bad("--latency", optarg);
            config.receiver.latencyMs = int(v);
            break;
        case DECODER: config.receiver.decoder = optarg; break;
        case VIDEO_SINK: config.screen.videoSink = optarg; break;
        case FULLSCREEN: config.screen.fullScreenAlways = true; break;
        case HEADLESS: config.receiver.headless = true; break;
        case CONTROL: config.controlPath = optarg; break;
        case NO_STDIN: config.controlStdin = false; break;
        case REFUSE: config.refuse = true; break;
        case FIRST_CALL:
            // The upper bound, 2147483647, fits even a 32-bit long, so number() can test it on any
            // platform; it also keeps the cast to uint32_t exact.
            if (!number(optarg, 1, 0x7FFFFFFF, &v)) return bad("--first-call-id", optarg);
            config.firstCallId = uint32_t(v);
            break;
        case SNAPSHOT: config.snapshotOnExit = optarg; break;
        case FRAMES:
            if (!number(optarg, 1, 0x7FFFFFFF, &v)) return bad("--exit-after-frames", optarg);
            config.exitAfterFrames = uint64_t(v);
            break;
        case TIMEOUT:
            // seconds() lets 0 through because the three limits below use it for "never"; here 0
            // is refused by the second test. The value may already be stored by then, which does
            // not matter as main returns.
            if (!seconds(optarg, &config.timeoutS) || !(config.timeoutS > 0)) {
                std::fprintf(stderr, "tavo-box: bad value '%s' for --timeout (more than 0, at most %.0f seconds)\n",
                             optarg, kMaxSeconds);
                return 1;
            }
            break;
        case LOGIN_TIMEOUT:
            if (!seconds(optarg, &config.limits.loginS)) return bad("--login-timeout", optarg);
            break;
        case MEDIA_START:
            if (!seconds(optarg, &config.limits.mediaStartS)) return bad("--media-start-timeout", optarg);
            break;
        case MEDIA_SILENCE:
            if (!seconds(optarg, &config.limits.mediaSilenceS)) return bad("--media-silence-timeout", optarg);
            break;
        case VERBOSE: verbose = true; break;
        // Takes effect when the loop reaches it: a bad option before it is still reported and ends
        // the program with 1, one after it is never looked at.
        case HELP: std::fputs(USAGE, stdout); return 0;
        case SHOW_VERSION: std::printf("tavo-box %s\n", TAVO_VERSION); return 0;
        // optind is already past the option whose value is missing, so the word before it is that
        // option.
        case ':':
            std::fprintf(stderr, "tavo-box: %s needs a value (see tavo-box --help)\n", argv[optind - 1]);
            return 1;
        // Reached for an unknown option, an ambiguous abbreviation, or a value given to an option
        // that takes none, such as --headless=1.
        default:
            std::fprintf(stderr, "tavo-box: bad option %s (see tavo-box --help)\n", argv[optind - 1]);
            return 1;
        }
    }
    // getopt_long moves plain words behind the options, so in "tavo-box foo --headless" the option
    // is still read and foo is then reported here.
    if (optind < argc) return bad("argument", argv[optind]);
    // A command line that names the audio port is a box of one call's: its
    // firewall was opened for exactly these ports.
    if (!maxSendersGiven && config.receiver.audioPort != 0) config.maxSenders = 1;
    // Has to come after the default was lowered to 1 above; otherwise --audio-port on its own
    // could be rejected. Only an explicit --max-senders above 1 together with an audio port ends
    // here.
    if (config.maxSenders > 1 && config.receiver.audioPort != 0) {
        std::fputs("tavo-box: --audio-port cannot be used with --max-senders above 1: every call's ports come from "
                   "--video-port\n", stderr);
        return 1;
    }
    // Each call takes a block of four ports, and the last port of the last block must exist. For 4
    // calls that is the video port + 12 + 3, so 65520 is the highest start allowed (65535 exactly)
    // and 65521 is refused. A video port of 0 passes with ease, as its ports are picked freely.
    if (config.maxSenders > 1 && config.receiver.videoPort + 4 * (config.maxSenders - 1) + 3 > 65535) {
        std::fprintf(stderr, "tavo-box: --video-port %d leaves no room for the ports of %d calls (at most %d)\n",
                     config.receiver.videoPort, config.maxSenders, 65535 - 4 * (config.maxSenders - 1) - 3);
        return 1;
    }
    // Copied after the loop so that a name given with --name reaches the title too.
    config.screen.windowTitle = config.identity.name;

    box::showCodecLines(verbose);

    // SIGINT and SIGTERM arrive through a descriptor the loop polls; blocked
    // before GStreamer starts its threads so that none of them takes the signal.
    signal(SIGPIPE, SIG_IGN);
    // Unlike SIGPIPE, which is ignored so that writing to a closed connection returns an error
    // instead of ending the process, these two are blocked and stay pending until read.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // New threads inherit this mask. The signals must also stay blocked for as long as the
    // descriptor is used, or their default action would end the process without the loop seeing
    // them.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Non-blocking, so a read with no signal waiting returns at once instead of stalling the loop.
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);

    // By now the options have been through the loop above, which rejects those it does not know,
    // GStreamer's own --gst-... among them; its settings have to come from the environment.
    gst_init(&argc, &argv);
    // The exit code for "cannot start"; it stands unless start succeeds and run supplies another.
    int rc = 2;
    {
        // The inner block destroys the box, and with it what it holds of GStreamer, before the
        // descriptor is closed and gst_deinit runs.
        box::Box b(config);
        std::string error;
        if (b.start(&error)) rc = b.run(stopFd);
        else box::logLine("cannot start: %s", error.c_str());
    }
    // A failed signalfd left -1 here, which is nothing to close.
    if (stopFd >= 0) close(stopFd);
    // No GStreamer call may follow this one, and it cannot be initialised again in the same
    // process.
    gst_deinit();
    return rc;
}
