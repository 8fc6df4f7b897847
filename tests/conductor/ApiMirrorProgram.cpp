// A program built on the public header alone, linked with libConductor.so:
//   conductor_api_program BOX_IPV4 BOX_PORT
// Selects the video mode, logs in, mirrors, stops, then checks that a profile
// error crosses the library boundary as a std::exception. Exit code 0 on success;
// otherwise the step that failed, with its result on standard error.
#include "ConductorIntf.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <unistd.h>

// The media library's pump lives as long as the process (nobody deletes it); like
// the desktop program's settings window, this program holds on to it.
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

}  // namespace

int main(int argc, char** argv) {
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
