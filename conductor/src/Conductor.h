// The facade behind ConductorIntf: discovery, profiles, and the control of the
// session with a box and of the media pump. Owned by the program through
// createConductor.
//
// Threads: ConductorIntf operations come from the program's one thread; recvProc
// runs on the facade's discovery receive thread; the IClientSessionUser and
// ICallUser callbacks come from the signalling I/O thread, through a SessionGate.
// Each thread-bound method starts with its check (TC_ASSERT_ON, or
// CM_ASSERT_IO_THREAD for the callbacks), and clang checks which mutex guards
// what (TC_GUARDED_BY).
// The facade itself implements neither callback interface: only the gate is
// registered with a session, so no session can reach the facade past a detach.
#pragma once

#include "AnswerSlot.h"
#include "CallAgent.h"
#include "CheckedMutex.h"
#include "ClientSessionImp.h"
#include "ConductorIntf.h"
#include "ThreadRole.h"
#include "SystemWatch.h"
#include "platform/Platform.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

class SessionGate;
using CallPtr = boost::shared_ptr<cm::Call>;

class Conductor final : public ConductorIntf, private SystemWatch::Listener {
public:
    explicit Conductor(ConductorNotify* notify);
    ~Conductor() override;
    Conductor(const Conductor&) = delete;
    Conductor& operator=(const Conductor&) = delete;

    // ConductorIntf
    int startServerDetecting() override;
    int stopServerDetecting() override;
    int detectServer(const ServerRecord* record) override;
    int connectServer(const char* ipv4, unsigned short port) override;
    int setMirrorMode(int mode) override;
    int onDisplayChange() override;
    int screenCount() override;
    int setScreen(int index) override;
    int audioDeviceCount() override;
    int audioDeviceName(int index, char* buffer) override;
    int setAudioDevice(int selector) override;
    int startMirror() override;
    int stopMirror() override;
    int requestFullscreen() override;
    int exitFullscreen() override;
    MediaPumpIntf* mediaPump() override;
    int setMirrorParams(const MirrorParams* params) override;
    int mirrorParams(MirrorParams* out) override;
    int cancelWaits() override;
    int setResumeNotify(ConductorResumeNotify* notify) override;
    int mirrorSound() override;
    int setParentWindow(const char* handle) override;
    const char* screenSharePackage() override;
    int setShareWindow(const char* window) override;

    // The local port of the discovery socket, 0 when it is not open.
    uint16_t discoveryPort();

private:
    friend class SessionGate;

    // The session's callbacks (I/O thread), forwarded by SessionGate.
    void onLogin(int callId, int auxId, int& result);
    void onError(int& reason);
    void onCallIn(CallPtr call, cm::_CallInfo& info, cm::_MediaDesp& remote);
    void onCallAccepted(CallPtr call, cm::_MediaDesp& remote);
    void onCallRejected(CallPtr call, int& reason);
    void onConnectCall(CallPtr call, cm::_MediaDesp& remote);
    void onCallEnd(CallPtr call, int& reason);
    void onCallUpdate(CallPtr call, cm::_MediaDesp& desc);
    void onRequestIFrame(CallPtr call);

    void openDiscovery() TC_EXCLUDES(m_socketMutex);
    // Opens the discovery socket again when it is closed but discovery was not
    // stopped: it could not be opened at construction, or a receive error
    // closed it. Program's thread.
    void reopenDiscovery();
    int recvProc() TC_EXCLUDES(m_socketMutex);
    // The receive thread's read: without m_socketMutex (see m_udpSocket).
    platform::Received receiveReply(uint8_t* buffer, size_t size) TC_NO_THREAD_SAFETY_ANALYSIS;
    int sendProbe(uint32_t ip, uint32_t seq) TC_EXCLUDES(m_socketMutex);

    // Session side, program's thread (and the stream watch while it gets a
    // lost call back, when the program's thread keeps out: every operation of
    // the program that touches the session ends the watch first).
    // A new session with the box at `ipv4`, logged in, with a call object.
    int logIn(const std::string& ipv4, const cm::SessionAddr& addr) TC_EXCLUDES(m_stateMutex);
    // Sets the current call up with the profile in force and starts the pump.
    int setUpAndStream() TC_EXCLUDES(m_stateMutex, m_profileMutex);
    // The profile in force, read under m_profileMutex.
    MirrorParams profileParams() TC_EXCLUDES(m_profileMutex);
    int profileSceneCode() TC_EXCLUDES(m_profileMutex);
    int sendUpdate(bool fullscreen);
    // While a call exists, tells the box of new profile values (an update with
    // the scene and the full-screen state in force); 0 without a call.
    int updateCallParams();
    // Forgets the current session and its call (the session goes back to the
    // manager at the next reap); its gate stays attached.
    void forgetSession() TC_EXCLUDES(m_stateMutex);
    // Forgets them and detaches the gate: no callback of the session reaches the
    // facade afterwards, and one running now has ended when this returns.
    void retireSession() TC_EXCLUDES(m_stateMutex);
    // Hands retired sessions to the manager for destruction.
    void reapSessions() TC_EXCLUDES(m_stateMutex);
    bool isCurrentCall(const CallPtr& call) TC_EXCLUDES(m_stateMutex);
    // Waits (bounded) for the armed answer; traces the give-up.
    std::optional<AnswerSlot::Answer> awaitAnswer(const char* what);
    // Hangs up and forgets the call, when it is still the current one.
    void dropCall(const CallPtr& call);
    // Forgets the call without a word to the box, when it is still the current one.
    void forgetCall(const CallPtr& call) TC_EXCLUDES(m_stateMutex);
    // Why `call` is over (the box ended it, or its session failed), or nothing
    // while it lasts.
    std::optional<int> callEndReason(const CallPtr& call) TC_EXCLUDES(m_stateMutex);
    // The stream watch: the media pump may end a stream by itself (the desktop
    // ended the screen share); the watch then hangs the call up and reports
    // callEnd(CONDUCTOR_SHARE_REFUSED). A box whose RTCP stopped for 5 s (or
    // five of its usual gaps, when longer) is lost: endSilentCall. Started and ended on the program's thread.
    void startStreamWatch();
    void stopStreamWatch();
    void watchStream();  // the watch thread
    // The watch thread: hangs the call up and gives the session up (forgotten,
    // its gate detached, destroyed at the next reap), as a lost connection
    // does. False when the call had ended meanwhile.
    bool dropLostCall() TC_EXCLUDES(m_stateMutex);
    // SystemWatch::Listener (the system watch's thread). A network change wakes
    // a resume's pause and sends the current discovery sweep again; a sleep
    // hands the call to the watch, which hangs it up and stops the stream
    // before this returns (bounded), and waits until the computer wakes.
    void networkChanged() override;
    void sleeping(bool going) override;
    // The watch thread: the sleep may go on (the stream is stopped).
    void sleepReady() TC_EXCLUDES(m_watchMutex);
    // The watch thread: waits while the computer sleeps; true when it did.
    bool waitWhileAsleep() TC_EXCLUDES(m_watchMutex);
    // The sweep of `seq` to every local subnet and 255.255.255.255; any thread
    // (a closed socket fails it).
    int sweep(uint32_t seq);
    // I/O thread: a lost connection while mirroring goes to the watch when it
    // may get the call back, else to the program as callEnd.
    void lose(int reason) TC_EXCLUDES(m_watchMutex);
    // The watch thread: gets a lost call back (true) or reports its end.
    bool resume(int reason);
    // One attempt: log in, set up, stream. `reported`: callEnd already told.
    int resumeOnce(bool* reported);
    // A loss handed over by lose(), taken (0: none).
    int takeLoss() TC_EXCLUDES(m_watchMutex);
    // Waits `pause`, less when the network changes; false when the watch is to stop.
    bool pauseResume(std::chrono::milliseconds pause) TC_EXCLUDES(m_watchMutex);
    bool watchStopping() TC_EXCLUDES(m_watchMutex);
    // The watch ends by itself: losses go to the program from now on.
    void endWatch() TC_EXCLUDES(m_watchMutex);

    // The thread that made the facade, where its operations come from; the
    // threads the facade runs (held while each runs).
    threadcheck::ThreadRole m_programThread{"program's thread"};
    threadcheck::ThreadRole m_discoveryThread{"discovery receive thread"};
    threadcheck::ThreadRole m_watchThreadRole{"stream watch thread"};

    ConductorNotify* const m_notify;
    cm::ClientSessionManager* const m_sessionManager;
    // Where the sessions' callbacks come from: the manager's I/O thread.
    const cm::ReactorThread* const m_ioThread;
    // Made by the constructor, deleted by the destructor once no callback can
    // reach it. Null when the media library could not make one: every media
    // operation then answers CONDUCTOR_FAILED.
    const std::unique_ptr<MediaPumpIntf> m_pump;
    MirrorParams m_params TC_GUARDED_BY(m_profileMutex){};  // as m_sceneCode below
    char m_remoteAddr[16] = {};   // program's thread only, with the two ports below
    uint16_t m_remoteVideoPort = 0;
    uint16_t m_remoteAudioPort = 0;
    AnswerSlot m_answers;

    // Guards opening and closing of m_udpSocket against the program thread's sends;
    // the receive thread reads it without the lock (it is the only reader and the
    // only one that closes it while running: receiveReply).
    threadcheck::CheckedMutex m_socketMutex;
    platform::UdpSocket m_udpSocket TC_GUARDED_BY(m_socketMutex);
    // Sweep counter: grown by the program's thread, read by the receive thread.
    std::atomic<uint32_t> m_detectSeq{0};
    std::thread m_recvThread;
    // Set by stopServerDetecting (program's thread only): discovery ends for
    // good only when asked to; a failed sweep or receive does not end it.
    bool m_discoveryStopped = false;

    // Written by the program's thread, read by it and the stream watch when it
    // sets a call up again; always under m_profileMutex.
    threadcheck::CheckedMutex m_profileMutex;
    int m_sceneCode TC_GUARDED_BY(m_profileMutex) = 0;
    // The last start's (the stream watch's, when it sets a call up again); read
    // by the program's thread.
    std::atomic<int> m_sound{SOUND_STREAMS};

    // Written by the program's thread and the I/O thread. Never held while
    // calling into a session, a call, the pump or the notify object.
    threadcheck::CheckedMutex m_stateMutex;
    cm::ClientSession* m_session TC_GUARDED_BY(m_stateMutex) = nullptr;
    boost::shared_ptr<SessionGate> m_link TC_GUARDED_BY(m_stateMutex);  // the current session's way in
    CallPtr m_call TC_GUARDED_BY(m_stateMutex);
    // The last call that ended by the box or by its session's failure, and why;
    // compared only, never used (startMirror holds the call it asks about).
    const cm::Call* m_endedCall TC_GUARDED_BY(m_stateMutex) = nullptr;
    int m_endedReason TC_GUARDED_BY(m_stateMutex) = 0;
    bool m_fullscreen TC_GUARDED_BY(m_stateMutex) = false;
    std::string m_serverIp TC_GUARDED_BY(m_stateMutex);
    uint16_t m_serverPort TC_GUARDED_BY(m_stateMutex) = 0;
    // Sessions dropped on the I/O thread, destroyed from the program's thread so
    // that it never uses a session the I/O thread already deleted.
    std::vector<cm::ClientSession*> m_retired TC_GUARDED_BY(m_stateMutex);

    std::thread m_watchThread;  // joined by stopStreamWatch
    threadcheck::CheckedMutex m_watchMutex;
    std::condition_variable_any m_watchWake;
    bool m_watchStop TC_GUARDED_BY(m_watchMutex) = false;
    bool m_watchActive TC_GUARDED_BY(m_watchMutex) = false;     // a watch runs and takes losses
    int m_lostReason TC_GUARDED_BY(m_watchMutex) = 0;           // a loss for the watch to mend
    bool m_sleeping TC_GUARDED_BY(m_watchMutex) = false;        // between PrepareForSleep(true) and (false)
    bool m_sleepReady TC_GUARDED_BY(m_watchMutex) = false;      // the watch has stopped the stream for the sleep
    std::condition_variable_any m_sleepDone;
    bool m_networkChanged TC_GUARDED_BY(m_watchMutex) = false;  // since the last pause between attempts
    std::atomic<ConductorResumeNotify*> m_resumeNotify{nullptr};
    std::atomic<bool> m_reconnecting{false};  // the watch is getting a call back
    // Meanwhile no wait for the box goes past the resume's end (steady clock).
    std::atomic<int64_t> m_resumeUntilNs{0};
    // Made last and destroyed first: no network or sleep news reaches a facade
    // that is being built or taken down.
    std::unique_ptr<SystemWatch> m_system;
};
