// tavo: mirror this machine's screen to a presentation box from the terminal.
// Built on the control library's public API only (ConductorIntf.h).
#include "CliSession.h"
#include "ConductorIntf.h"
#include "ProgressLine.h"

#include <boost/program_options.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace po = boost::program_options;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_interrupted{false};
// Set while the library waits for the box (connect, login, setup: up to 10 s
// each). Nothing is being sent yet, and the box ends a call whose connection
// closes, so Ctrl-C then ends the process at once instead of after the wait.
std::atomic<bool> g_waitingForBox{false};
bool g_terminal = false;

void onSignal(int) {
    g_interrupted = true;
    if (g_waitingForBox) {
        // Only async-signal-safe calls here; \r\033[K clears the progress line.
        static const char kPlain[] = "tavo: stopped\n";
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
        g_waitingForBox = true;
        if (g_interrupted) onSignal(SIGINT);  // Ctrl-C came just before
    }
    ~WaitingForBox() { g_waitingForBox = false; }
    WaitingForBox(const WaitingForBox&) = delete;
    WaitingForBox& operator=(const WaitingForBox&) = delete;
};

const char* const kUsage =
    "usage: tavo COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  discover [--timeout S]          list the boxes that answer on the local network\n"
    "                                  (one sweep; waits S seconds, default 3)\n"
    "  mirror HOST[:PORT] [options]    mirror the screen (and sound) to the box at HOST\n"
    "      --mode office|video|performance   mirroring profile (default video)\n"
    "      --screen N                        screen to mirror (default 0, see `tavo screens`)\n"
    "      --audio SELECTOR|none             sound source: none, -3 what you hear (default),\n"
    "                                        -2 default recording, -1 communication,\n"
    "                                        0.. a device of `tavo audio-devices`\n"
    "      --fullscreen                      ask the box to show the stream full screen\n"
    "      --duration S                      stop after S (more than 0) seconds\n"
    "                                        (default: until Ctrl-C)\n"
    "    Without PORT the box is asked for its port first (discovery probe to HOST).\n"
    "    Mirroring ends with Ctrl-C, after --duration, or when the box ends the call.\n"
    "  screens                         list the screens that can be mirrored\n"
    "  audio-devices                   list the sound sources\n"
    "\n"
    "common options:\n"
    "  --workdir DIR                   run in DIR: TavoClient.ini (profiles),\n"
    "                                  log.properties and the log file are there\n"
    "                                  (default: the current directory)\n"
    "  -h, --help                      this text\n"
    "\n"
    "exit codes:\n"
    "  0 done, or stopped by Ctrl-C / --duration    1 bad command line\n"
    "  2 the box could not be reached or refused    3 the box did not accept the call\n"
    "  4 the box's screen is full                   5 the box ended the mirroring\n"
    "  6 the connection to the box was lost         7 TavoClient.ini missing or broken\n"
    "  8 no box answered                            9 nothing to capture, or the media\n"
    "                                                 library did not start\n";

int fail(int code, const std::string& message) {
    std::cerr << "tavo: " << message << "\n";
    return code;
}

// Ctrl-C and SIGTERM end the mirroring cleanly; a second one, for instance while
// the library waits for a silent box, ends the process at once.
void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

struct Facade {
    CliSession notify;
    std::unique_ptr<ConductorIntf> conductor;
};

// A box's own text (its name, its serial) as one line: control characters,
// which would break the line or drive the terminal, become '?'.
std::string printable(const char* text, size_t size) {
    std::string out(text, strnlen(text, size));
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

int doDiscover(Facade& f, double timeoutSeconds) {
    int r = f.conductor->startServerDetecting();
    if (r != 0)
        return fail(kExitNoBox, std::string("cannot send discovery probes: ") + std::strerror(r));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < until && !g_interrupted)
        std::this_thread::sleep_for(50ms);
    f.conductor->stopServerDetecting();
    auto boxes = f.notify.found();
    if (boxes.empty()) return fail(kExitNoBox, "no box answered");
    for (const ServerRecord& r : boxes) {
        std::printf("%-37s %s:%u  version %s  serial %s\n",
                    printable(r.name, sizeof r.name).c_str(), r.ipv4, r.port,
                    versionText(r.version).c_str(), printable(r.serial, sizeof r.serial).c_str());
    }
    return kExitOk;
}

// HOST[:PORT]; port -1 when not given.
bool splitHostPort(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = -1;
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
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
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        ipv4 = host;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        error = "cannot find the address of '" + host + "': " + gai_strerror(rc);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(list);
    ipv4 = text;
    return true;
}

std::string currentDir() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

int modeNumber(const std::string& name) {
    if (name == "office") return Screensharing;
    if (name == "video") return RealtimeVideo;
    if (name == "performance") return Performance;
    return -1;
}

struct MirrorOptions {
    std::string target, mode = "video", audio = "-3";
    int screen = 0;
    bool fullscreen = false;
    double duration = 0;
};

// -4 for none, else the number; false when the text is neither.
bool audioSelector(const std::string& text, int& selector) {
    if (text == "none") {
        selector = -4;
        return true;
    }
    try {
        size_t used = 0;
        selector = std::stoi(text, &used);
        return used == text.size() && selector >= -3;
    } catch (const std::exception&) {
        return false;
    }
}

int doMirror(Facade& f, const MirrorOptions& o) {
    std::string host, ipv4, error;
    int port = -1;
    if (!splitHostPort(o.target, host, port))
        return fail(kExitUsage, "'" + o.target + "' is not HOST[:PORT]");
    const int modeNo = modeNumber(o.mode);
    if (modeNo < 0)
        return fail(kExitUsage, "unknown mode '" + o.mode + "' (office, video or performance)");
    int selector = -3;
    if (!audioSelector(o.audio, selector)) {
        return fail(kExitUsage,
                    "--audio takes none, -3, -2, -1 or a device number, not '" + o.audio + "'");
    }
    const int devices = f.conductor->audioDeviceCount();
    if (selector >= devices) {
        return fail(kExitUsage, "no sound device " + std::to_string(selector) + " (" +
                                    std::to_string(devices) + " found, see `tavo audio-devices`)");
    }

    const std::string profiles = currentDir() + "/TavoClient.ini";
    if (::access("TavoClient.ini", R_OK) != 0) {
        return fail(kExitProfile, "cannot read the profile file " + profiles + ": " +
                                      std::strerror(errno) + " (see --workdir)");
    }
    try {
        if (f.conductor->setMirrorMode(modeNo) != 0)
            return fail(kExitProfile, "cannot use the " + o.mode + " profile of " + profiles);
    } catch (const std::exception& e) {
        return fail(kExitProfile, "the profile file " + profiles + " is broken: " + e.what());
    }
    const int screens = f.conductor->screenCount();
    if (screens <= 0) return fail(kExitMedia, "no screen to mirror (is DISPLAY set?)");
    if (o.screen < 0 || o.screen >= screens) {
        return fail(kExitUsage, "no screen " + std::to_string(o.screen) + " (" +
                                    std::to_string(screens) + " found)");
    }
    if (f.conductor->setScreen(o.screen) != 0)
        return fail(kExitMedia, "cannot use screen " + std::to_string(o.screen));
    if (f.conductor->setAudioDevice(selector) != 0) {
        return fail(kExitMedia, "cannot use the sound source " + o.audio);
    }
    if (!resolveIpv4(host, ipv4, error)) return fail(kExitConnect, error);

    ProgressLine progress(g_terminal);
    if (port < 0) {
        progress.step("asking " + host + " for its port");
        ServerRecord probe{};
        std::snprintf(probe.ipv4, sizeof probe.ipv4, "%s", ipv4.c_str());
        int r = 0;
        std::optional<ServerRecord> box;
        {
            WaitingForBox waiting;
            r = f.conductor->detectServer(&probe);
            if (r == 0) box = f.notify.waitForBox(ipv4, 3s);
        }
        if (r != 0) {
            progress.done();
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
        if (box->version != 0x02000003) {
            std::cerr << "tavo: warning: the box's version is not 2.0.3; mirroring may not work\n";
        }
    }

    const std::string where = host + ":" + std::to_string(port);
    progress.step("connecting to " + where);
    int r = 0;
    {
        WaitingForBox waiting;
        r = f.conductor->connectServer(ipv4.c_str(), static_cast<unsigned short>(port));
    }
    if (r != 0) {
        progress.done();
        return fail(kExitConnect,
                    "mirroring failed, cannot log in to " + where + ": " + loginFailure(r));
    }
    if (g_interrupted) {
        progress.done("stopped");
        return kExitOk;
    }
    progress.step("logged in, setting up the mirroring");
    {
        WaitingForBox waiting;
        r = f.conductor->startMirror();
    }
    if (r != 0) {
        progress.done();
        if (r == CONDUCTOR_SCREEN_FULL) return fail(kExitScreenFull, setupFailure(r));
        return fail(kExitSetup, "the box did not accept the mirroring: " + setupFailure(r));
    }
    if (f.conductor->mediaPump() == nullptr || f.conductor->mediaPump()->isRunning() == 0) {
        progress.done();
        f.conductor->stopMirror();
        return fail(kExitMedia, "the media library did not start (its log says why)");
    }
    progress.done("mirroring to " + where + (o.duration > 0 ? "" : " (Ctrl-C stops)"));
    if (o.fullscreen) {
        r = f.conductor->requestFullscreen();
        if (r != 0)
            std::cerr << "tavo: warning: cannot ask for full screen: " << setupFailure(r) << "\n";
    }

    const auto start = std::chrono::steady_clock::now();
    int code = kExitOk;
    for (;;) {
        const std::optional<Reason> ended = f.notify.waitForEvent(100ms);
        for (bool full : f.notify.takeUpdates()) {
            std::cerr << "tavo: the box now shows the stream "
                      << (full ? "full screen" : "in a window") << "\n";
        }
        if (ended) {
            std::cerr << "tavo: mirroring ended: " << endReason(*ended) << " (reason " << *ended
                      << ")\n";
            code = exitForEnd(*ended);
            break;
        }
        if (g_interrupted) break;
        if (o.duration > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(o.duration)) {
            break;
        }
    }
    f.conductor->stopMirror();
    if (code == kExitOk) std::cerr << "tavo: stopped\n";
    return code;
}

int doScreens(Facade& f) {
    const int n = f.conductor->screenCount();
    if (n <= 0) return fail(kExitMedia, "no screen found (is DISPLAY set?)");
    for (int i = 0; i < n; ++i) std::printf("%d\n", i);
    return kExitOk;
}

int doAudioDevices(Facade& f) {
    std::printf(
        "none  no sound\n-3    what you hear (default playback)\n-2    default recording\n"
        "-1    default communication\n");
    const int n = f.conductor->audioDeviceCount();
    for (int i = 0; i < n; ++i) {
        char name[128] = {};
        if (f.conductor->audioDeviceName(i, name) == 0) std::printf("%-5d %s\n", i, name);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command, workdir;
    MirrorOptions mirror;
    double timeout = 3;
    bool help = false, durationGiven = false;

    po::options_description opts;
    opts.add_options()("help,h", po::bool_switch(&help))("timeout", po::value(&timeout))(
        "mode", po::value(&mirror.mode))("screen", po::value(&mirror.screen))(
        "audio", po::value(&mirror.audio))("fullscreen", po::bool_switch(&mirror.fullscreen))(
        "duration", po::value(&mirror.duration))("workdir", po::value(&workdir))(
        "command", po::value(&command))("target", po::value(&mirror.target));
    po::positional_options_description pos;
    pos.add("command", 1).add("target", 1);
    try {
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(opts).positional(pos).run(), vm);
        po::notify(vm);
        durationGiven = vm.count("duration") > 0;
    } catch (const std::exception& e) {
        return fail(kExitUsage, std::string(e.what()) + " (see tavo --help)");
    }
    if (help) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (command.empty()) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    if (!(timeout > 0 && timeout <= 600))
        return fail(kExitUsage, "--timeout takes more than 0 and at most 600 seconds");
    if (durationGiven && !(mirror.duration > 0 && std::isfinite(mirror.duration))) {
        return fail(kExitUsage,
                    "--duration takes a number of seconds above 0 (leave it out to mirror until "
                    "Ctrl-C)");
    }
    const bool known = command == "discover" || command == "mirror" || command == "screens" ||
                       command == "audio-devices";
    if (!known) return fail(kExitUsage, "unknown command '" + command + "' (see tavo --help)");
    if ((command == "mirror") == mirror.target.empty()) {
        return fail(kExitUsage, command == "mirror" ? "mirror takes HOST[:PORT]"
                                                    : command + " takes no argument");
    }
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
        return fail(kExitUsage, "cannot enter " + workdir + ": " + std::strerror(errno));
    }

    g_terminal = isatty(STDERR_FILENO) == 1;
    installSignals();
    Facade f;
    f.conductor.reset(createConductor(&f.notify));
    if (!f.conductor) return fail(kExitConnect, "cannot start the control library");
    if (command == "discover") return doDiscover(f, timeout);
    if (command == "mirror") return doMirror(f, mirror);
    if (command == "screens") return doScreens(f);
    return doAudioDevices(f);
}
