// A program built on the public header alone, linked with libConductor.so:
//   conductor_api_program BOX_IPV4 BOX_PORT
// Selects the video mode, logs in, mirrors, stops, then checks that a profile
// error crosses the library boundary as a std::exception. Exit code 0 on success;
// otherwise the step that failed, with its result on standard error.
//   conductor_api_program --cycles N
// Makes and deletes N facades and prints, after the first tenth and at the end,
// "threads T fds F rss KIB" of this process, so that a leak per facade shows.
#include "ConductorIntf.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>

MediaPumpIntf* g_pump = nullptr;

namespace {

class Notify : public ConductorNotify {
public:
    void serverFound(const ServerRecord*) override {}
    void callEnd(const Reason& reason) override { std::fprintf(stderr, "callEnd %d\n", static_cast<int>(reason)); }
    void callUpdate(bool) override {}
};

int fail(int step, const char* what, int result) {
    std::fprintf(stderr, "%s: %d\n", what, result);
    return step;
}

int entries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

long rssKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

int cycles(int n) {
    Notify notify;
    for (int i = 1; i <= n; ++i) {
        ConductorIntf* conductor = createConductor(&notify);
        if (!conductor || !conductor->mediaPump()) return fail(2, "createConductor", i);
        conductor->screenCount();  // the pump's first use starts its machinery
        delete conductor;
        if (i == n / 10 || i == n)
            std::printf("threads %d fds %d rss %ld\n", entries("/proc/self/task"), entries("/proc/self/fd"), rssKib());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--cycles") == 0) return cycles(std::atoi(argv[2]));
    if (argc != 3) return fail(64, "usage: conductor_api_program BOX_IPV4 BOX_PORT", argc);
    Notify notify;
    ConductorIntf* conductor = createConductor(&notify);
    if (!conductor) return fail(2, "createConductor", 0);
    int r = conductor->setMirrorMode(RealtimeVideo);
    if (r != 0) return fail(3, "setMirrorMode", r);
    r = conductor->connectServer(argv[1], static_cast<unsigned short>(std::atoi(argv[2])));
    if (r != 0) return fail(4, "connectServer", r);
    r = conductor->startMirror();
    if (r != 0) return fail(5, "startMirror", r);
    g_pump = conductor->mediaPump();
    if (!g_pump) return fail(6, "mediaPump", 0);
    r = conductor->stopMirror();
    if (r != 0) return fail(7, "stopMirror", r);

    // No profile file in the root directory's place: the parser's error must be
    // catchable here as a std::exception.
    bool caught = false;
    if (::chdir("/proc") != 0) return fail(8, "chdir", 0);
    try {
        conductor->setMirrorMode(Screensharing);
    } catch (const std::exception& e) {
        caught = true;
        std::fprintf(stderr, "setMirrorMode threw: %s\n", e.what());
    }
    if (!caught) return fail(9, "setMirrorMode without a profile file did not throw", 0);
    delete conductor;
    return 0;
}
