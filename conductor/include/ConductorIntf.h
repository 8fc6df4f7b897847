// The control library's whole public API: the facade the program calls, the
// callbacks it implements, the records that cross between them, and the factory.
// The media pump object the settings window reaches through mediaPump() and its
// profile record are the media library's (MediaPumpObject.h, included here, so
// that every program of the control library sees them as before).
// Plain C++ only: no ACE, Boost or GStreamer type appears here.
//
// Thread rules: every ConductorIntf operation is called from one thread of the
// program. connectServer and startMirror block that thread until the box answers
// (bounded; see the result codes). ConductorNotify callbacks come from library
// threads, never from the program's thread: serverFound from the discovery
// receive thread, callEnd and callUpdate from the signalling I/O thread (callEnd
// for a stream the media pump ended by itself, for a box gone silent and at the
// end of a resume, from the facade's stream watch); ConductorResumeNotify's
// mirrorState from the stream watch.
#pragma once

#include "MediaPumpObject.h"

#include <cstddef>
#include <cstdint>

#define CONDUCTOR_API __attribute__((visibility("default")))

// One box, filled by discovery. All text fields NUL-terminated.
struct ServerRecord {
    char serial[64];
    char ipv4[16];         // dotted decimal
    uint16_t port;         // signalling TCP port, host order
    char name[38];
    uint32_t version;      // major bits 24..31, minor 16..23, build 0..15
};
static_assert(sizeof(ServerRecord) == 124, "ServerRecord is 124 bytes");
static_assert(offsetof(ServerRecord, ipv4) == 64, "ServerRecord layout");
static_assert(offsetof(ServerRecord, port) == 80, "ServerRecord layout");
static_assert(offsetof(ServerRecord, name) == 82, "ServerRecord layout");
static_assert(offsetof(ServerRecord, version) == 120, "ServerRecord layout");

// Call-end or refusal code handed to callEnd: 2 when the box hung up, the box's
// own refusal code (CONDUCTOR_SCREEN_FULL among them), or a negative local
// failure from the list below (-6, -11, -13 while a call exists).
typedef int32_t Reason;

// Result codes of the facade's operations and callEnd reasons. 0 is success
// everywhere. connectServer and startMirror also pass the box's own login and
// setup results through unchanged (any value, usually negative). The discovery
// operations return, besides the codes marked for them, the errno value
// (positive) of a failed send.
enum ConductorResult : int32_t {
    CONDUCTOR_OK = 0,
    // connectServer: no call object could be made; startMirror: no session or no
    // call; requestFullscreen/exitFullscreen: no call; setMirrorMode: unknown mode.
    CONDUCTOR_FAILED = -1,
    // detectServer: null record. Signalling: no connection to send on.
    CONDUCTOR_NULL_RECORD = -2,
    // Signalling: the I/O thread is not running.
    CONDUCTOR_NOT_STARTED = -3,
    // The TCP connection to the box could not be made (3 s) or was lost. callEnd:
    // also a box that sent RTCP reports on the stream and then none for 5 s
    // (stopped, switched off, its link down); the call is hung up and the
    // session given up, as for a lost connection. A box that never sends RTCP
    // is not judged by it.
    CONDUCTOR_CONNECT_FAILED = -6,
    // Signalling: a message or record too short.
    CONDUCTOR_TOO_SHORT = -8,
    // A message from the box could not be decoded; the session is dropped.
    CONDUCTOR_UNDECODABLE = -11,
    // A message from the box names a call this client does not have; the session
    // is dropped.
    CONDUCTOR_UNKNOWN_CALL = -13,
    // The box's refusal of a call because its screen is full (the box's own code).
    CONDUCTOR_SCREEN_FULL = -15,
    // connectServer, startMirror: the box did not answer the login or the call
    // setup within 10 seconds. The session (login) or the call (setup) is given
    // up, so that a late answer cannot be mistaken for the answer to a later wait.
    CONDUCTOR_NO_ANSWER = -110,
    // connectServer, detectServer: the address is not dotted-decimal IPv4 (four
    // groups of 1 to 3 digits, each at most 255); nothing was sent, no session made.
    CONDUCTOR_BAD_ADDRESS = -111,
    // startMirror: the desktop declined the screen share (or its portal failed
    // or did not answer in time); callEnd: the desktop ended the screen share
    // while mirroring. Nothing streams; the call is hung up, the session stays.
    CONDUCTOR_SHARE_REFUSED = -112,
    // startMirror: the media pump could not start streaming (no screen to capture,
    // no screen-cast service, a broken capture pipeline) or refused the box's
    // destination or the profile. The call is hung up and dropped.
    CONDUCTOR_CAPTURE_FAILED = -113,
    // connectServer, startMirror: cancelWaits ended the wait (the program is
    // ending); nothing streams.
    CONDUCTOR_CANCELLED = -114,
    // callEnd (startMirror when it comes that early): the capture on this
    // computer started but sent no picture of the screen within 3 s, or (X11)
    // stopped sending them for 10 s. The call is hung up, the session stays.
    CONDUCTOR_NO_PICTURE = -115,
    // The next three as CONDUCTOR_SHARE_REFUSED (nothing streams, the call is
    // hung up, the session stays), for what the user is to do about it:
    // startMirror: the user cancelled the desktop's screen-share dialog: nothing
    // to mend.
    CONDUCTOR_SHARE_CANCELLED = -116,
    // startMirror: the desktop has no screen-share service: no portal, or none
    // with a screen-cast backend for the running desktop (see screenSharePackage).
    CONDUCTOR_NO_SCREEN_SHARE = -117,
    // startMirror: the desktop granted the screen share but gave no stream of
    // the screen to capture.
    CONDUCTOR_NO_SHARE_STREAM = -118,
};

enum MirrorMode { General = 0, Screensharing = 1, RealtimeVideo = 2, Performance = 3 };

// Whether the mirroring that started streams the sound too (mirrorSound).
enum MirrorSound : int32_t {
    SOUND_STREAMS = 0,
    // The box's setup answer offered no sound port: it takes none.
    SOUND_BOX_TAKES_NONE = 1,
    // The sound could not be captured here (no sound server, the chosen device
    // gone): the picture streams without it.
    SOUND_UNAVAILABLE = 2,
};

// Implemented by the program; the library never deletes it.
//
// A callback must return without waiting for the program's thread: the facade's
// destructor and connectServer wait until a running callback of the session
// they give up has returned (so that none runs afterwards), so a callback that
// blocks on the program's thread (a Qt::BlockingQueuedConnection, say) while
// that thread is in one of them deadlocks. Queue the work and return.
class ConductorNotify {
public:
    // The record is valid only during the call: copy what you keep.
    virtual void serverFound(const ServerRecord* record) = 0;
    virtual void callEnd(const Reason& reason) = 0;
    virtual void callUpdate(bool fullscreen) = 0;
};

// What ConductorResumeNotify::mirrorState reports.
enum ConductorMirrorState : int32_t {
    // The call was lost while mirroring (its connection closed, the box fell
    // silent, the computer went to sleep): the stream is stopped and the facade
    // tries to get the call back. reason: the loss (CONDUCTOR_CONNECT_FAILED).
    CONDUCTOR_STATE_RECONNECTING = 1,
    // The call is back (the same box, the profile in force, the box's new ports);
    // the stream runs again. reason: 0.
    CONDUCTOR_STATE_MIRRORING = 2,
};

// Implemented by a program that wants a lost call back by itself (see
// ConductorIntf::setResumeNotify); the library never deletes it. Called from the
// facade's stream watch thread, never from the program's thread; as for
// ConductorNotify, a callback must return without waiting for the program's
// thread (stopMirror and the destructor wait for the watch to end).
class ConductorResumeNotify {
public:
    virtual void mirrorState(int32_t state, int32_t reason) = 0;
};

// Slot order is binding. Call setMirrorMode before startMirror, connectServer
// before startMirror.
class ConductorIntf {
public:
    // Stops discovery, hands the session back, then stops and deletes the media
    // pump. No callback runs once it has returned.
    virtual ~ConductorIntf() = default;
    // A new sweep: probes every local subnet's broadcast address and
    // 255.255.255.255 on UDP port 8089. 0 or the errno of the first failed send,
    // which also ends discovery for the life of the facade.
    virtual int startServerDetecting() = 0;
    // Ends discovery for good; 0 once the receive thread ended, -1 when none ran.
    virtual int stopServerDetecting() = 0;
    // One probe of the current sweep to record->ipv4 (nothing else is read).
    // 0, errno of the send, CONDUCTOR_NULL_RECORD or CONDUCTOR_BAD_ADDRESS.
    virtual int detectServer(const ServerRecord* record) = 0;
    // Logs in to the box (a new session, stopping and afterwards restarting a
    // running mirroring). 0, CONDUCTOR_FAILED, CONDUCTOR_BAD_ADDRESS,
    // CONDUCTOR_NO_ANSWER, CONDUCTOR_CONNECT_FAILED, the box's login result, or
    // the session's error; while mirroring was running, startMirror's result.
    virtual int connectServer(const char* ipv4, unsigned short port) = 0;
    // Reads the mode's profile from "TavoClient.ini" (on every call) and tells
    // the pump and, while a call exists, the box. Besides the six values of
    // MirrorParams the section may have "intrarefresh" (0 or 1, 0 when missing),
    // which only the pump hears of. 0, CONDUCTOR_FAILED for a mode
    // outside 0..3, or the result of telling the box. Throws std::exception
    // (what() names the cause) for a missing file, section or key or a value
    // that is not a whole number, and for a value outside what the media pump
    // accepts (what() names the key and its value, as "General.framerate=0 is
    // not in 1..240"); the current profile is then left unchanged.
    virtual int setMirrorMode(int mode) = 0;
    // Always 0.
    virtual int onDisplayChange() = 0;
    // The next five return the media pump's results unchanged.
    virtual int screenCount() = 0;
    virtual int setScreen(int index) = 0;
    virtual int audioDeviceCount() = 0;
    virtual int audioDeviceName(int index, char* buffer) = 0;
    virtual int setAudioDevice(int selector) = 0;
    // Sets the call up and starts streaming. 0, CONDUCTOR_FAILED,
    // CONDUCTOR_NO_ANSWER, the box's refusal (also reported as callEnd), the
    // session's error, CONDUCTOR_SHARE_REFUSED, CONDUCTOR_SHARE_CANCELLED,
    // CONDUCTOR_NO_SCREEN_SHARE, CONDUCTOR_NO_SHARE_STREAM, CONDUCTOR_NO_PICTURE
    // or CONDUCTOR_CAPTURE_FAILED. May
    // wait for the user in the desktop's screen-share dialog (at most 2 minutes).
    virtual int startMirror() = 0;
    // Stops streaming and hangs up; always 0.
    virtual int stopMirror() = 0;
    // Ask the box to show the stream full screen / normally: 0, the signalling
    // error of the request, or CONDUCTOR_FAILED without a call.
    virtual int requestFullscreen() = 0;
    virtual int exitFullscreen() = 0;
    // Not owned by the caller; lives as long as the facade. Null when the media
    // library could not make one (every media operation then gives CONDUCTOR_FAILED).
    virtual MediaPumpIntf* mediaPump() = 0;
    // Uses these values instead of the current mode's profile (its intra-refresh
    // setting stays) until the next setMirrorMode, and writes them to no file: the pump gets them now and the
    // box with the next call setup or, while a call exists, as an update (as
    // setMirrorMode does). 0, CONDUCTOR_NULL_RECORD for a null pointer,
    // CONDUCTOR_FAILED for a value outside the media pump's ranges or when the
    // pump refuses it (then nothing changes), or
    // the result of telling the box. Added after the slots above, whose order
    // stays as it is.
    virtual int setMirrorParams(const MirrorParams* params) = 0;
    // The values in force (the last profile read or the values set above; all
    // zero before the first setMirrorMode). 0, or CONDUCTOR_NULL_RECORD.
    virtual int mirrorParams(MirrorParams* out) = 0;
    // The one operation for any thread, also while the program's thread is
    // inside connectServer or startMirror: ends their wait for the box or for
    // the desktop's screen-share dialog at once, and every later one, with
    // CONDUCTOR_CANCELLED. For a program that is ending: afterwards the facade
    // is only good for deleting. Always 0. Added after the slots above.
    virtual int cancelWaits() = 0;
    // Resume, added after cancelWaits. With a notify object, a call lost
    // while mirroring (its connection closed, a box silent for 5 s, the computer
    // going to sleep) is not ended at once: the facade stops the stream, reports
    // CONDUCTOR_STATE_RECONNECTING and tries again with a growing pause (0.25 s
    // doubling to 2 s, and at once when the network changes) for the seconds
    // of "[Resume] seconds" in "TavoClient.ini" (60 when missing; 0 never
    // resumes): connect, log in, set the call up with the profile in force,
    // stream to the box's new ports. Back: CONDUCTOR_STATE_MIRRORING. Time up:
    // callEnd with the loss's reason, as without resume. A refusal of the login
    // or of the setup (callEnd with the box's code), a stream that cannot start
    // again (callEnd CONDUCTOR_SHARE_REFUSED, CONDUCTOR_CAPTURE_FAILED,
    // CONDUCTOR_NO_PICTURE or one of the three share results after it) end it
    // for good; so do the box's own hang-up (callEnd 2, as before) and
    // stopMirror, connectServer, startMirror or the destructor while it tries
    // (no callback). Null, the default: every loss ends the call at once. 0.
    virtual int setResumeNotify(ConductorResumeNotify* notify) = 0;
    // After a startMirror that returned 0: whether the sound streams with the
    // picture, one of MirrorSound (SOUND_STREAMS also when the program chose no
    // sound device, which the program knows). Added after setResumeNotify.
    virtual int mirrorSound() = 0;
    // The program's window that the desktop's screen-share dialog (Wayland)
    // belongs to, shown over it as that window's own: "x11:" and the window's
    // X id in hex (X11 and XWayland), "wayland:" and the compositor's handle of
    // the window (xdg-foreign), or null or empty for none (the default: a
    // program without a window). Kept for every later startMirror. 0, or
    // CONDUCTOR_FAILED for another form (then nothing changes) or without a
    // media pump. Added after mirrorSound.
    virtual int setParentWindow(const char* handle) = 0;
    // The package with the screen-cast portal backend of the running desktop
    // (by XDG_CURRENT_DESKTOP), for a user told CONDUCTOR_NO_SCREEN_SHARE:
    // "xdg-desktop-portal-gnome", "xdg-desktop-portal-kde" or
    // "xdg-desktop-portal-wlr"; null for a desktop not known here. A static
    // string; any thread. Added after setParentWindow.
    virtual const char* screenSharePackage() = 0;
    // What every later startMirror shares: null or empty the whole screen (the
    // default), "pick" one window the user picks (Wayland: in the desktop's
    // screen-share dialog; X11: with a click on it, the start waiting for it as
    // for the dialog, bounded and ended by cancelWaits; Escape cancels:
    // CONDUCTOR_SHARE_CANCELLED), or, on X11, a window's id ("0x3a00007") or
    // title. The window is captured at its own size, scaled into the profile's
    // with its aspect kept; when it closes, the call ends (callEnd
    // CONDUCTOR_SHARE_REFUSED). A window that cannot be found fails the start
    // (CONDUCTOR_CAPTURE_FAILED). 0, or CONDUCTOR_FAILED for more than 255
    // bytes or without a media pump. Added after screenSharePackage.
    virtual int setShareWindow(const char* window) = 0;
};

extern "C" {
// The caller owns the result (delete it) and keeps the notify object alive
// longer than the facade. Null only when the facade cannot be allocated.
CONDUCTOR_API ConductorIntf* createConductor(ConductorNotify* notify);
}
