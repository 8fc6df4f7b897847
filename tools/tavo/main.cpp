// tavo: mirror this machine's screen to a presentation box from the terminal.
// Built on the control library's public API only (ConductorIntf.h). main() parses
// the command line, enters the work folder, makes the facade and runs one command.
#include "AudioDevicesCommand.h"
#include "CommandLine.h"
#include "DiscoverCommand.h"
#include "EncodersCommand.h"
#include "Facade.h"
#include "MirrorCommand.h"
#include "ScreensCommand.h"
#include "DisplaySignal.h"
#include "StopSignal.h"
#include "WorkFolder.h"

#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    CommandLine line;
    const ParseResult parsed = parseCommandLine(argc, argv, line);
    if (!parsed.run) {
        std::cout << parsed.out;
        std::cerr << parsed.err;
        return parsed.exitCode;
    }

    Facade f;
    f.workdirGiven = !line.workdir.empty();
    f.defaults = workfolder::defaultsFolder();
    std::string folder, error;
    if (!workfolder::enter(line.workdir, f.defaults, folder, &error))
        return fail(f.workdirGiven ? kExitUsage : kExitProfile, error);

    StopSignal::install(isatty(STDERR_FILENO) == 1);
    if (line.command == "encoders") return EncodersCommand(line.asJson).run();
    f.conductor.reset(createConductor(&f.notify));
    if (!f.conductor) return fail(kExitConnect, "cannot start the control library");
    if (line.command == "discover") return DiscoverCommand(f, line.timeout, line.asJson).run();
    if (line.command == "mirror") {
        DisplaySignal::install();
        return MirrorCommand(f, line.mirror).run();
    }
    if (line.command == "screens") return ScreensCommand(f).run();
    return AudioDevicesCommand(f).run();
}
