// One screen-cast session of the desktop portal (org.freedesktop.portal.ScreenCast
// on the session bus): asks for one monitor, with the cursor in the picture
// where the portal offers that, and for a grant the portal may remember
// (persist mode 2, restore token). Owned by the pump from start to stop.
//
// Threads: open() is called on the pump's calling thread and blocks, bounded,
// while the conversation runs on the pump's loop thread (every request's answer
// comes as its Request object's Response signal, which arrives there). The
// `closed` callback runs on the loop thread, at most once, when the desktop or
// the user ends a granted share; it may come before open() has returned, or
// after the session was given up, so the callee tells its current session
// from an older one. openRemote() may be called from any thread.
// Destroying the session never waits for the loop thread: the farewell (Close,
// disconnect) is posted there.
#pragma once

#include "PumpLoop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace mediapump {

class PortalSession {
public:
    enum class Outcome {
        Granted,
        Cancelled,  // the user closed the dialog (response 1)
        Refused,    // the portal ended the request (response 2)
        NoPortal,   // no portal, no screen-cast interface or no backend for this desktop
        NoStream,   // the share was granted but came with no stream
        Closed,     // the session was closed while being set up
        TimedOut,
        Failed,
    };
    struct Result {
        Outcome outcome = Outcome::Failed;
        std::string error;         // for the log; never holds the token
        std::string restoreToken;  // the new grant (Granted only; may be empty)
        uint32_t node = 0;         // the PipeWire node of the monitor's stream
        int width = 0;             // the stream's size when the portal says it
        int height = 0;
    };
    using ClosedFunc = std::function<void(const std::string& why)>;
    // What is asked for.
    struct Ask {
        std::string restoreToken;  // empty: the user is asked
        // The window the dialog belongs to, in the portal's form ("x11:1a00004",
        // "wayland:..."); empty: none.
        std::string parentWindow;
        // One window, which the user picks in the dialog, instead of a monitor;
        // no grant is asked to be remembered.
        bool window = false;
    };

    // Runs the conversation; null unless the outcome is Granted. `abandon`,
    // when set (by any thread), ends the wait within kAbandonPoll: the program
    // is ending.
    static std::unique_ptr<PortalSession> open(PumpLoop& loop, const Ask& ask,
                                               std::chrono::steady_clock::time_point deadline,
                                               ClosedFunc closed, Result& result,
                                               const std::atomic<bool>* abandon = nullptr);
    static constexpr std::chrono::milliseconds kAbandonPoll{100};
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // A new descriptor of the PipeWire remote that carries the stream (the
    // caller owns it); -1 with the reason in `error`.
    int openRemote(std::string* error);
    uint32_t node() const { return m_node; }

    struct State;  // the conversation; lives on the loop thread

private:
    PortalSession(PumpLoop& loop, State* state, uint32_t node)
        : m_loop(loop), m_state(state), m_node(node) {}

    PumpLoop& m_loop;
    State* m_state;  // handed to the loop thread on destruction
    uint32_t m_node;
};

const char* outcomeName(PortalSession::Outcome outcome);

}  // namespace mediapump
