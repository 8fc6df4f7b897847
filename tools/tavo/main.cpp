// tavo: mirror this machine's screen to a presentation box from the terminal.
// Built on the control library's public API only (ConductorIntf.h).
#include "CliSession.h"
#include "ConductorIntf.h"

#include <boost/program_options.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace po = boost::program_options;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_interrupted{false};

void onSignal(int) { g_interrupted = true; }

const char* kUsage =
    "usage: tavo COMMAND [options]\n"
    "\n"
    "commands:\n"
    "  discover [--timeout S]          list the boxes that answer on the local network\n"
    "  mirror HOST[:PORT] [options]    mirror the screen (and sound) to the box at HOST\n"
    "      --mode office|video|performance   mirroring profile (default video)\n"
    "      --screen N                        screen to mirror (default 0)\n"
    "      --audio SELECTOR|none             sound source: none, -3 what you hear (default),\n"
    "                                        -2 default recording, -1 communication, 0.. a device\n"
    "      --fullscreen                      ask the box to show the stream full screen\n"
    "      --duration S                      stop after S seconds (default: until Ctrl-C)\n"
    "    Without PORT the box is asked for its port first.\n"
    "  screens                         list the screens that can be mirrored\n"
    "  audio-devices                   list the sound sources\n"
    "\n"
    "Profiles are read from TavoClient.ini in the working directory (--workdir DIR).\n"
    "\n"
    "exit codes:\n"
    "  0 done, or stopped by Ctrl-C / --duration    1 bad command line\n"
    "  2 the box could not be reached or refused    3 the box did not accept the call\n"
    "  4 the box's screen is full                   5 the box ended the mirroring\n"
    "  6 the connection to the box was lost         7 TavoClient.ini missing or broken\n"
    "  8 no box answered\n";

int fail(int code, const std::string& message) {
    std::cerr << "tavo: " << message << "\n";
    return code;
}

struct Facade {
    CliSession notify;
    std::unique_ptr<ConductorIntf> conductor;
};

bool openFacade(Facade& f) {
    f.conductor.reset(createConductor(&f.notify));
    return f.conductor != nullptr;
}

int doDiscover(Facade& f, double timeoutSeconds) {
    int r = f.conductor->startServerDetecting();
    if (r != 0) return fail(kExitNoBox, "cannot send discovery probes (socket error " + std::to_string(r) + ")");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
    while (std::chrono::steady_clock::now() < until && !g_interrupted) std::this_thread::sleep_for(50ms);
    f.conductor->stopServerDetecting();
    auto boxes = f.notify.found();
    if (boxes.empty()) return fail(kExitNoBox, "no box answered");
    for (const ServerRecord& r : boxes) {
        std::printf("%-37s %s:%u  version %u.%u.%u  serial %s\n", r.name, r.ipv4, r.port, r.version >> 24,
                    (r.version >> 16) & 0xff, r.version & 0xffff, r.serial);
    }
    return kExitOk;
}

bool splitHostPort(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = -1;
    if (colon != std::string::npos) {
        std::string p = text.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        port = std::stoi(p);
        if (port < 1 || port > 65535) return false;
    }
    return !host.empty() && host.size() < sizeof(ServerRecord::ipv4);
}

int modeNumber(const std::string& name) {
    if (name == "office") return Screensharing;
    if (name == "video") return RealtimeVideo;
    if (name == "performance") return Performance;
    return -1;
}

int doMirror(Facade& f, const std::string& target, const std::string& mode, int screen, const std::string& audio,
             bool fullscreen, double duration) {
    std::string host;
    int port = -1;
    if (!splitHostPort(target, host, port)) return fail(kExitUsage, "'" + target + "' is not HOST[:PORT]");
    int modeNo = modeNumber(mode);
    if (modeNo < 0) return fail(kExitUsage, "unknown mode '" + mode + "' (office, video or performance)");
    int selector = -3;
    if (audio == "none") {
        selector = -4;
    } else {
        try {
            size_t used = 0;
            selector = std::stoi(audio, &used);
            if (used != audio.size() || selector < -4) throw std::invalid_argument(audio);
        } catch (const std::exception&) {
            return fail(kExitUsage, "--audio takes none or a number from -3 up, not '" + audio + "'");
        }
    }

    try {
        if (f.conductor->setMirrorMode(modeNo) != 0) return fail(kExitProfile, "cannot use the " + mode + " profile");
    } catch (const std::exception& e) {
        return fail(kExitProfile, std::string("profile file: ") + e.what());
    }
    int screens = f.conductor->screenCount();
    if (screen < 0 || (screens > 0 && screen >= screens)) {
        return fail(kExitUsage, "no screen " + std::to_string(screen) + " (" + std::to_string(screens) + " found)");
    }
    f.conductor->setScreen(screen);
    f.conductor->setAudioDevice(selector);

    if (port < 0) {
        std::cerr << "tavo: asking " << host << " for its port...\n";
        ServerRecord probe{};
        std::strncpy(probe.ipv4, host.c_str(), sizeof probe.ipv4 - 1);
        int r = f.conductor->detectServer(&probe);
        if (r != 0) return fail(kExitConnect, "cannot ask " + host + " for its port (error " + std::to_string(r) + ")");
        auto box = f.notify.waitForBox(host, 3s);
        if (!box) return fail(kExitNoBox, "no box answered at " + host);
        port = box->port;
    }

    std::cerr << "tavo: connecting to " << host << ":" << port << "...\n";
    int r = f.conductor->connectServer(host.c_str(), static_cast<unsigned short>(port));
    if (r != 0) return fail(kExitConnect, "cannot connect to " + host + ": " + describeCode(r));
    std::cerr << "tavo: setting up the mirroring...\n";
    r = f.conductor->startMirror();
    if (r == -15) return fail(kExitScreenFull, describeCode(r));
    if (r != 0) return fail(kExitSetup, "the box did not accept the mirroring: " + describeCode(r));
    if (fullscreen) f.conductor->requestFullscreen();
    std::cerr << "tavo: mirroring to " << host << ":" << port << " (Ctrl-C stops)\n";

    auto start = std::chrono::steady_clock::now();
    int code = kExitOk;
    for (;;) {
        for (bool full : f.notify.takeUpdates()) {
            std::cerr << "tavo: the box now shows the stream " << (full ? "full screen" : "in a window") << "\n";
        }
        if (g_interrupted) break;
        if (duration > 0 && std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(duration)) break;
        Reason reason = 0;
        if (f.notify.waitForCallEnd(100ms, reason)) {
            std::cerr << "tavo: mirroring ended: " << describeCode(reason) << " (reason " << reason << ")\n";
            code = reason == 2 ? kExitBoxEnded : reason == -15 ? kExitScreenFull : kExitLost;
            break;
        }
    }
    f.conductor->stopMirror();
    if (code == kExitOk) std::cerr << "tavo: stopped\n";
    return code;
}

int doScreens(Facade& f) {
    int n = f.conductor->screenCount();
    if (n <= 0) return fail(kExitUsage, "no screen found (is DISPLAY set?)");
    for (int i = 0; i < n; ++i) std::printf("%d\n", i);
    return kExitOk;
}

int doAudioDevices(Facade& f) {
    std::printf("none  no sound\n-3    what you hear (default playback)\n-2    default recording\n"
                "-1    default communication\n");
    int n = f.conductor->audioDeviceCount();
    for (int i = 0; i < n; ++i) {
        char name[128] = {};
        if (f.conductor->audioDeviceName(i, name) == 0) std::printf("%-5d %s\n", i, name);
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command, target, mode = "video", audio = "-3", workdir;
    double timeout = 3, duration = 0;
    int screen = 0;
    bool fullscreen = false, help = false;

    po::options_description opts;
    opts.add_options()("help,h", po::bool_switch(&help))("timeout", po::value(&timeout))(
        "mode", po::value(&mode))("screen", po::value(&screen))("audio", po::value(&audio))(
        "fullscreen", po::bool_switch(&fullscreen))("duration", po::value(&duration))(
        "workdir", po::value(&workdir))("command", po::value(&command))("target", po::value(&target));
    po::positional_options_description pos;
    pos.add("command", 1).add("target", 1);
    try {
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(opts).positional(pos).run(), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "tavo: " << e.what() << "\n" << kUsage;
        return kExitUsage;
    }
    if (help || command.empty()) {
        (help ? std::cout : std::cerr) << kUsage;
        return help ? kExitOk : kExitUsage;
    }
    if (timeout <= 0 || timeout > 600) return fail(kExitUsage, "--timeout takes 0 to 600 seconds");
    if (duration < 0) return fail(kExitUsage, "--duration takes a positive number of seconds");
    bool known = command == "discover" || command == "mirror" || command == "screens" || command == "audio-devices";
    if (!known) return fail(kExitUsage, "unknown command '" + command + "'\n" + kUsage);
    if ((command == "mirror") != !target.empty()) return fail(kExitUsage, "mirror takes HOST[:PORT], the others nothing");
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) {
        return fail(kExitUsage, "cannot enter " + workdir + ": " + std::strerror(errno));
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    Facade f;
    if (!openFacade(f)) return fail(kExitConnect, "cannot start the control library");
    if (command == "discover") return doDiscover(f, timeout);
    if (command == "mirror") return doMirror(f, target, mode, screen, audio, fullscreen, duration);
    if (command == "screens") return doScreens(f);
    return doAudioDevices(f);
}
