// `tavo mirror`: sets the facade up from the options (profile, run-only values,
// screen, sound), finds the box's port when none was given, logs in, starts the
// mirroring and waits for its end. Made and run by main() on the main thread;
// the notify object carries what the library's threads report.
#pragma once

#include "Facade.h"
#include "MirrorOptions.h"

#include <string>

class ProgressLine;

class MirrorCommand {
public:
    // `options` have passed MirrorOptions::usageError().
    MirrorCommand(Facade& facade, const MirrorOptions& options) : m_facade(facade), m_options(options) {}

    // The exit code (CliExit).
    int run();

private:
    // The profile, the run-only values, the screen and the sound source; -1
    // when all are set, else the exit code.
    int configure(int selector);
    // Asks the box at m_ipv4 for its port; -1 when m_port holds it, else the exit code.
    int findPort(ProgressLine& progress);
    // Logs in and starts the call and the media; -1 when mirroring, else the exit code.
    int start(ProgressLine& progress);
    // Mirrors until the box ends the call, Ctrl-C or --duration; the exit code.
    int mirrorUntilEnd();
    // Sends the newest full-screen or normal-display ask of a signal (DisplaySignal).
    void askForDisplay();

    Facade& m_facade;
    const MirrorOptions& m_options;
    std::string m_host, m_ipv4, m_where;
    int m_port = -1;
};

// The library takes dotted IPv4 text only; a host name is resolved here (IPv4).
bool resolveIpv4(const std::string& host, std::string& ipv4, std::string* error);
