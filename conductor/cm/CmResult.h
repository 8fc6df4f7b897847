// Result and reason codes of the signalling stack. Functions return them, and
// the session passes them to onError, onLogin and onCallEnd as the reason. The
// ones that reach the program through the facade have the value of the
// ConductorResult of the same meaning (checked where both are visible).
#pragma once

namespace cm {

constexpr int CM_OK = 0;
// A socket call, the send queue or ACE refused.
constexpr int CM_FAILED = -1;
// Nothing to work on: no connection to send on, no reactor, no session.
constexpr int CM_NO_OBJECT = -2;
// The I/O thread is not running.
constexpr int CM_NOT_STARTED = -3;
// The TCP connection could not be made or was lost.
constexpr int CM_CONNECT_FAILED = -6;
// A message from the box could not be decoded.
constexpr int CM_UNDECODABLE = -11;
// A message from the box names a call this session does not have.
constexpr int CM_UNKNOWN_CALL = -13;

// An ACE event handler's answer that takes it off the reactor.
constexpr int CM_REMOVE_HANDLER = -1;
// A timer id that names no timer.
constexpr long CM_NO_TIMER = -1;

}  // namespace cm
