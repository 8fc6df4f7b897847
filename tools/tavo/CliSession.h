// The command-line client's side of the control library: a ConductorNotify that
// turns the library's callbacks (from its discovery and I/O threads) into state
// that the main thread waits on, and the words the client uses for the library's
// result codes. Owned by main(); outlives the facade it is handed to.
#pragma once

#include "CheckedMutex.h"
#include "ConductorIntf.h"
#include "ThreadRole.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <unordered_map>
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
    kExitMedia = 9,       // nothing to capture, or the media library did not start
    kExitShareRefused = 10,  // this computer's screen share was refused or ended
    kExitNoPicture = 11,     // this computer's capture sent no picture of the screen
    kExitShareCancelled = 12,  // the user cancelled the desktop's screen-share dialog
    kExitNoScreenShare = 13,   // this desktop has no screen-share service
    kExitNoShareStream = 14,   // the share was granted but gave no stream
};

// One clause for the terminal: why connectServer failed, why startMirror failed,
// why the call ended (callEnd's reason).
std::string loginFailure(int code);
// `sharePackage`: the package that provides the running desktop's screen-share
// service (the facade's screenSharePackage), named for CONDUCTOR_NO_SCREEN_SHARE.
std::string setupFailure(int code, const char* sharePackage = nullptr);
std::string endReason(Reason reason, const char* sharePackage = nullptr);
// The exit code for a startMirror that failed with `code`.
CliExit exitForSetup(int code);
// The exit code for a call that ended with `reason` while mirroring.
CliExit exitForEnd(Reason reason);
// True for the failures of this computer (its screen share, its capture), which
// are not the box's doing.
bool isLocalFailure(int code);
// "2.0.3" from the record's packed version.
std::string versionText(uint32_t version);

// One box as discovery saw it: the record of its first answer, and every
// address and port it answered from, in answer order.
struct FoundBox {
    ServerRecord record;
    std::vector<std::pair<std::string, uint16_t>> addresses;
};

class CliSession : public ConductorNotify, public ConductorResumeNotify {
public:
    // Bounds on what answers can make us keep: anyone on the network can send
    // replies, forged ones included.
    static constexpr size_t kMaxBoxes = 256;
    static constexpr size_t kMaxAddresses = 16;

    // Made on the main thread, which takes the role mainThread().
    CliSession();
    // The thread the commands run on (they check it too).
    const threadcheck::ThreadRole& mainThread() const { return m_mainThread; }

    // Threads: serverFound on the discovery thread, callEnd/callUpdate on the
    // signalling I/O thread; everything else on the main thread (checked).
    void serverFound(const ServerRecord* record) override;
    void callEnd(const Reason& reason) override;
    void callUpdate(bool fullscreen) override;
    // From the facade's stream watch while it gets a lost call back.
    void mirrorState(int32_t state, int32_t reason) override;

    // Boxes found so far, in answer order, each box (by serial) once.
    std::vector<FoundBox> found() const;
    // True once answers of more than kMaxBoxes boxes came; the others were dropped.
    bool capped() const;
    // Waits until a box at `ipv4` answered or `limit` passed; the record carries
    // that address and its port.
    std::optional<ServerRecord> waitForBox(const std::string& ipv4,
                                           std::chrono::milliseconds limit);
    // Waits until the call ended, or a full-screen update or a resume state arrived, at most `limit`.
    // Returns the end reason once the call ended; updates go to takeUpdates().
    std::optional<Reason> waitForEvent(std::chrono::milliseconds limit);
    // The full-screen updates the box sent, oldest first (taken and cleared).
    std::vector<bool> takeUpdates();
    // The resume states (state, reason), oldest first (taken and cleared).
    std::vector<std::pair<int32_t, int32_t>> takeStates();

private:
    threadcheck::ThreadRole m_mainThread{"main thread"};
    mutable threadcheck::CheckedMutex m_lock;  // guards everything below
    std::condition_variable_any m_changed;
    std::vector<FoundBox> m_found TC_GUARDED_BY(m_lock);
    std::unordered_map<std::string, size_t> m_bySerial TC_GUARDED_BY(m_lock);  // index into m_found
    bool m_capped TC_GUARDED_BY(m_lock) = false;
    std::optional<Reason> m_callEnd TC_GUARDED_BY(m_lock);
    std::vector<bool> m_updates TC_GUARDED_BY(m_lock);
    std::vector<std::pair<int32_t, int32_t>> m_states TC_GUARDED_BY(m_lock);
};
