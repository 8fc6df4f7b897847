// The command-line client's side of the control library: a ConductorNotify that
// turns the library's callbacks (from its discovery and I/O threads) into state
// that the main thread waits on. Owned by main(); outlives the facade it is
// handed to.
#pragma once

#include "ConductorIntf.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Exit codes of `tavo`, also listed by --help.
enum CliExit {
    kExitOk = 0,          // done, or stopped by the user or --duration
    kExitUsage = 1,       // bad command line
    kExitConnect = 2,     // the box could not be reached or refused the login
    kExitSetup = 3,       // the box did not accept the mirroring call
    kExitScreenFull = 4,  // the box already shows another sender
    kExitBoxEnded = 5,    // the box ended the mirroring
    kExitLost = 6,        // the connection to the box was lost
    kExitProfile = 7,     // TavoClient.ini missing or broken
    kExitNoBox = 8,       // no box answered
};

// What a result or call-end code means, in a few words for the terminal.
std::string describeCode(int code);

class CliSession : public ConductorNotify {
public:
    // Threads: serverFound on the discovery thread, callEnd/callUpdate on the
    // signalling I/O thread; everything else on the main thread.
    void serverFound(const ServerRecord* record) override;
    void callEnd(const Reason& reason) override;
    void callUpdate(bool fullscreen) override;

    // Boxes found so far, in answer order, each address once.
    std::vector<ServerRecord> found() const;
    // Waits until a box at `ipv4` answered or the deadline passed.
    std::optional<ServerRecord> waitForBox(const std::string& ipv4, std::chrono::milliseconds limit);
    // Waits until the call ended or `limit` passed; true with the reason if it ended.
    bool waitForCallEnd(std::chrono::milliseconds limit, Reason& reason);
    // The full-screen updates the box sent, oldest first (taken and cleared).
    std::vector<bool> takeUpdates();

private:
    mutable std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    std::vector<ServerRecord> m_found;
    std::optional<Reason> m_callEnd;
    std::vector<bool> m_updates;
};
