#include "Conductor.h"

#include "Ipv4.h"
#include "MediaPumpIntf.h"
#include "Nimlog.h"
#include "Profiles.h"
#include "SessionGate.h"
#include "ThreadCheck.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

namespace {

using namespace std::chrono_literals;

// m_lostReason of a call given up because the computer goes to sleep (the
// real reasons are negative).
constexpr int kLostToSleep = 1;
// How long a sleep waits for the stream to stop and the box to be told.
constexpr auto kSleepStopWait = 3s;

// How long connectServer and startMirror wait for the box: a box that accepts
// the connection and never answers must not freeze the program.
constexpr auto kAnswerTimeout = 10s;
// How often a running stream is checked for having ended by itself.
constexpr auto kStreamWatchInterval = 250ms;
// A box that sent RTCP and then none for this long is taken for lost, as if its
// connection had closed: stopped, switched off, its link down. Its TCP
// connection may take minutes to tell (keep-alive); reports come about every
// second. A box that reports less often (RTCP's own default is every 5 s) gets
// five of its usual gaps, as RTP takes a member for gone after five intervals.
constexpr int64_t kSilentBoxMs = 5000;
constexpr int64_t kSilentGaps = 5;
// The pauses between two attempts to get a lost call back: short at first (a
// box that restarted is back within a second), never long, since a link that
// comes back without any change this computer sees (a switch, a roam behind the
// same address) tells nothing.
constexpr std::chrono::milliseconds kFirstResumePause = 250ms;
constexpr std::chrono::milliseconds kLastResumePause = 2s;
// The media pump's start results that the facade tells apart.
constexpr int kPumpAlreadyRunning = -7;
constexpr int kPumpNoScreenShare = -10;
constexpr int kPumpShareRefused = -11;
constexpr int kPumpNoPicture = -12;
constexpr int kPumpShareCancelled = -13;
constexpr int kPumpNoShareStream = -14;

// What the program is told of a pump that did not start: the desktop's answers
// to the screen share are told apart, since each asks something else of the
// user; the rest is a capture that failed here.
int pumpStartFailure(int rc) {
    switch (rc) {
        case kPumpShareRefused:
            return CONDUCTOR_SHARE_REFUSED;
        case kPumpShareCancelled:
            return CONDUCTOR_SHARE_CANCELLED;
        case kPumpNoScreenShare:
            return CONDUCTOR_NO_SCREEN_SHARE;
        case kPumpNoShareStream:
            return CONDUCTOR_NO_SHARE_STREAM;
        default:
            return CONDUCTOR_CAPTURE_FAILED;
    }
}

// Failures of this computer's own, which no call end has told the program of.
bool localStartFailure(int rc) {
    switch (rc) {
        case CONDUCTOR_SHARE_REFUSED:
        case CONDUCTOR_CAPTURE_FAILED:
        case CONDUCTOR_NO_PICTURE:
        case CONDUCTOR_SHARE_CANCELLED:
        case CONDUCTOR_NO_SCREEN_SHARE:
        case CONDUCTOR_NO_SHARE_STREAM:
            return true;
        default:
            return false;
    }
}

// The desktops whose screen-cast portal backend has a package of its own, by
// a name XDG_CURRENT_DESKTOP may list (compared without case).
struct PortalPackage {
    const char* desktop;
    const char* package;
};
constexpr PortalPackage kPortalPackages[] = {
    {"GNOME", "xdg-desktop-portal-gnome"},  {"KDE", "xdg-desktop-portal-kde"},
    {"sway", "xdg-desktop-portal-wlr"},     {"river", "xdg-desktop-portal-wlr"},
    {"Wayfire", "xdg-desktop-portal-wlr"},  {"labwc", "xdg-desktop-portal-wlr"},
    {"dwl", "xdg-desktop-portal-wlr"},      {"wlroots", "xdg-desktop-portal-wlr"},
};

// Why a stream that ended by itself ended, as the program is told.
int pumpEndReason(MediaPumpIntf* pump) {
    return mediaPumpEndReason(pump) == kPumpNoPicture ? CONDUCTOR_NO_PICTURE : CONDUCTOR_SHARE_REFUSED;
}

constexpr uint32_t kMediaTypeCall = 3;
constexpr uint32_t kCodecH264 = 12;
constexpr uint32_t kPayloadH264 = 96;
constexpr uint32_t kDeviceTypePc = 5;
constexpr uint32_t kFullscreenSize = 0xFFFFFFFFu;  // -1 on the wire

// What a setup or update tells the box: the scene, and -1 sizes for full screen.
cm::_MediaDesp sceneDesp(int sceneCode, bool fullscreen) {
    cm::_MediaDesp d;
    std::memset(&d, 0, sizeof d);
    d.type = kMediaTypeCall;
    d.videoFormat.scene = static_cast<uint32_t>(sceneCode);
    d.videoFormat.width = d.videoFormat.height = fullscreen ? kFullscreenSize : 0;
    return d;
}

}  // namespace

// The session side: the program's thread, or the stream watch while it gets a
// lost call back (every program operation that touches the session ends the
// watch first, so the two never meet there).
#if defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS
#define ASSERT_SESSION_SIDE()                                                                               \
    do {                                                                                                    \
        if (!m_programThread.currentOrUnbound() && !(m_watchThreadRole.isCurrent() && m_reconnecting))      \
            ::threadcheck::fail(__FILE__, __LINE__, __func__, "not on the ",                                \
                                "program's thread, nor the stream watch getting a call back");             \
    } while (0)
#else
#define ASSERT_SESSION_SIDE() ((void)0)
#endif

Conductor::Conductor(ConductorNotify* notify)
    : m_notify(notify),
      m_sessionManager(cm::getClientSessionManager()),
      m_ioThread(m_sessionManager->callbackThread()),
      m_pump(createMediaPump()) {
    m_programThread.bind();
    NIM_TRACE(NIM_EVENT, "");
    if (m_pump) m_pump->init();
    else NIM_TRACE(NIM_FAILURE, "no media pump: mirroring is not possible");
    openDiscovery();
    m_system = std::make_unique<SystemWatch>(static_cast<SystemWatch::Listener&>(*this));
}

Conductor::~Conductor() {
    TC_ASSERT_ON(m_programThread);
    m_system.reset();
    stopStreamWatch();
    if (m_recvThread.joinable()) stopServerDetecting();
    cm::ClientSession* session = nullptr;
    CallPtr call;
    boost::shared_ptr<SessionGate> link;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        session = m_session;
        m_session = nullptr;
        call.swap(m_call);
        link.swap(m_link);
    }
    // First: from here on no callback of the session reaches this object.
    if (link) link->detach();
    if (session && call) session->destroyCall(call);
    call.reset();
    if (session) m_sessionManager->destroySession(session);
    reapSessions();
    // Last: with the gate detached no key-frame request can reach the pump.
    if (m_pump && m_pump->isRunning()) m_pump->stop();
}

void Conductor::forgetSession() {
    threadcheck::MutexLock lock(m_stateMutex);
    if (m_session) m_retired.push_back(m_session);
    m_session = nullptr;
    m_call.reset();
}

void Conductor::retireSession() {
    forgetSession();
    boost::shared_ptr<SessionGate> link;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        link.swap(m_link);
    }
    if (link) link->detach();
}

void Conductor::reapSessions() {
    ASSERT_SESSION_SIDE();
    std::vector<cm::ClientSession*> retired;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        retired.swap(m_retired);
    }
    for (cm::ClientSession* s : retired) m_sessionManager->destroySession(s);
}

std::optional<AnswerSlot::Answer> Conductor::awaitAnswer(const char* what) {
    ASSERT_SESSION_SIDE();
    const uint32_t began = platform::tickCount();
    std::chrono::milliseconds limit = kAnswerTimeout;
    if (m_reconnecting) {
        // A box that takes connections and answers nothing (stopped) must not
        // keep the lost call past its time; the last attempt still gets a second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(m_resumeUntilNs.load()) - std::chrono::steady_clock::now().time_since_epoch());
        limit = std::clamp<std::chrono::milliseconds>(left, 1s, kAnswerTimeout);
    }
    std::optional<AnswerSlot::Answer> answer = m_answers.wait(limit);
    if (!answer) NIM_TRACE(NIM_FAILURE, "no %s answer after %u ms, given up", what, platform::tickCount() - began);
    return answer;
}

bool Conductor::isCurrentCall(const CallPtr& call) {
    threadcheck::MutexLock lock(m_stateMutex);
    return call && call == m_call;
}

int Conductor::connectServer(const char* ipv4, unsigned short port) {
    TC_ASSERT_ON(m_programThread);
    cm::SessionAddr addr{};
    if (!ipv4ToNumber(ipv4, addr.ip)) {
        NIM_TRACE(NIM_FAILURE, "not a dotted IPv4 address, nothing sent");
        return CONDUCTOR_BAD_ADDRESS;
    }
    addr.port = port;
    // A call being got back counts as mirroring: the new box gets the stream.
    const bool wasRunning = (m_pump && m_pump->isRunning() != 0) || m_reconnecting;
    if (wasRunning) stopMirror();
    stopStreamWatch();
    int result = logIn(ipv4, addr);
    if (result == 0 && wasRunning) result = startMirror();
    return result;
}

int Conductor::logIn(const std::string& ipv4, const cm::SessionAddr& addr) {
    ASSERT_SESSION_SIDE();
    retireSession();
    reapSessions();
    auto link = boost::make_shared<SessionGate>(*this);
    cm::ClientSession* session = m_sessionManager->createSession(link, link.get(), addr);
    if (!session) return CONDUCTOR_FAILED;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        m_serverIp = ipv4;
        m_serverPort = addr.port;
        m_session = session;
        m_link = link;
    }
    m_answers.arm(AnswerSlot::Kind::Login);
    session->login("pc-client", profiles::readPassword(profiles::kFileName).c_str());
    std::optional<AnswerSlot::Answer> answer = awaitAnswer("login");
    if (!answer) {
        retireSession();
        reapSessions();
        return CONDUCTOR_NO_ANSWER;
    }
    const int result = answer->result;
    if (result != 0) return result;

    // The session stays alive here even if the I/O thread dropped it meanwhile:
    // dropped sessions are destroyed only from this thread (reapSessions).
    CallPtr call = session->createCall(link.get());
    if (!call) return CONDUCTOR_FAILED;
    threadcheck::MutexLock lock(m_stateMutex);
    if (m_session != session) return CONDUCTOR_FAILED;
    m_call = call;
    return 0;
}

int Conductor::startMirror() {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "");
    stopStreamWatch();
    reapSessions();
    const int rc = setUpAndStream();
    if (rc == 0) startStreamWatch();
    return rc;
}

int Conductor::setUpAndStream() {
    ASSERT_SESSION_SIDE();
    if (!m_pump) return CONDUCTOR_FAILED;
    CallPtr call;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        if (m_session) call = m_call;
        // A call the box hung up is set up anew: its end is history.
        if (call && m_endedCall == call.get()) m_endedCall = nullptr;
    }
    if (!call) return CONDUCTOR_FAILED;
    MirrorParams params;
    int sceneCode = 0;
    {
        threadcheck::MutexLock lock(m_profileMutex);
        params = m_params;
        sceneCode = m_sceneCode;
    }

    cm::_CallInfo info;
    std::memset(&info, 0, sizeof info);
    const cm::_MediaDesp desc = sceneDesp(sceneCode, false);
    cm::UserEquipmentInfo equipment;
    std::memset(&equipment, 0, sizeof equipment);
    cm::copyText(equipment.deviceName, platform::computerName().c_str());
    cm::copyText(equipment.ipAddress, "127.0.0.1");
    cm::copyText(equipment.macAddress, "00-00-00-00-00-00");
    equipment.deviceType = kDeviceTypePc;
    cm::copyText(equipment.versionA, "0.0.00000");
    cm::copyText(equipment.versionB, "0.0.0.0");

    m_answers.arm(AnswerSlot::Kind::Setup, params);
    call->setup(info, desc, equipment);
    std::optional<AnswerSlot::Answer> answer = awaitAnswer("setup");
    if (!answer) {
        dropCall(call);
        return CONDUCTOR_NO_ANSWER;
    }
    if (answer->result != 0) return answer->result;

    std::memcpy(m_remoteAddr, answer->ip, sizeof m_remoteAddr);
    m_remoteVideoPort = answer->videoPort;
    m_remoteAudioPort = answer->audioPort;
    // The box has accepted the call: if nothing streams, it must hear so, or it
    // would keep showing an empty call until the connection closes. Negative:
    // nothing streams (positive: streaming, something missing, such as the
    // sound). A pump that already streams goes on.
    int rc = m_pump->setDestination(m_remoteAddr, m_remoteVideoPort, m_remoteAudioPort);
    if (rc >= 0) rc = m_pump->setParams(&params);
    if (rc >= 0) rc = m_pump->start();
    if (m_answers.cancelled()) {
        if (m_pump->isRunning()) m_pump->stop();
        dropCall(call);
        return CONDUCTOR_CANCELLED;
    }
    if ((rc < 0 && rc != kPumpAlreadyRunning) || m_pump->isRunning() == 0) {
        NIM_TRACE(NIM_FAILURE, "the media pump did not start (%d): the call is hung up", rc);
        if (m_pump->isRunning()) m_pump->stop();
        dropCall(call);
        // A stream may have ended by itself already (a capture sending nothing).
        if (mediaPumpEndReason(m_pump.get()) == kPumpNoPicture) return CONDUCTOR_NO_PICTURE;
        const int failure = pumpStartFailure(rc);
        if (failure == CONDUCTOR_NO_SCREEN_SHARE) {
            const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
            const char* package = screenSharePackage();
            NIM_TRACE(NIM_FAILURE, "no screen-share service for this desktop (XDG_CURRENT_DESKTOP=%.64s): %s%s",
                      desktop ? desktop : "", package ? "its portal backend is in the package " : "",
                      package ? package : "install the desktop's screen-cast portal backend");
        }
        return failure;
    }
    // The box may have hung up, or the connection dropped, while the pump
    // started (on Wayland the user may have sat in the share dialog for a
    // while): nobody would see the stream, so the start fails with the reason.
    if (std::optional<int> ended = callEndReason(call)) {
        NIM_TRACE(NIM_FAILURE, "the call ended (%d) while the media pump started: streaming stops", *ended);
        // The call itself is left as the end left it: a hung-up call is set up
        // again by the next start, a failed session's is gone.
        m_pump->stop();
        return *ended;
    }
    // Positive: streaming, the sound missing (the pump logged why).
    m_sound = rc > 0 ? SOUND_UNAVAILABLE : m_remoteAudioPort == 0 ? SOUND_BOX_TAKES_NONE : SOUND_STREAMS;
    return 0;
}

int Conductor::mirrorSound() { return m_sound; }

int Conductor::setParentWindow(const char* handle) {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "%.40s", handle ? handle : "");
    if (!m_pump || mediaPumpSetParentWindow(m_pump.get(), handle) != 0) return CONDUCTOR_FAILED;
    return 0;
}

const char* Conductor::screenSharePackage() {
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    if (!current) return nullptr;
    // A list such as "ubuntu:GNOME": the first name known here decides.
    const std::string desktops(current);
    for (size_t begin = 0; begin <= desktops.size();) {
        size_t end = desktops.find(':', begin);
        if (end == std::string::npos) end = desktops.size();
        const std::string name = desktops.substr(begin, end - begin);
        for (const PortalPackage& p : kPortalPackages)
            if (!name.empty() && strcasecmp(name.c_str(), p.desktop) == 0) return p.package;
        begin = end + 1;
    }
    return nullptr;
}

int Conductor::setShareWindow(const char* window) {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "%.60s", window && *window ? window : "(the whole screen)");
    if (!m_pump || mediaPumpSetShareWindow(m_pump.get(), window) != 0) return CONDUCTOR_FAILED;
    return 0;
}

std::optional<int> Conductor::callEndReason(const CallPtr& call) {
    threadcheck::MutexLock lock(m_stateMutex);
    if (m_endedCall == call.get()) return m_endedReason;
    // Forgotten without a reason recorded: taken for a lost connection.
    if (m_call != call) return CONDUCTOR_CONNECT_FAILED;
    return std::nullopt;
}

int Conductor::cancelWaits() {
    NIM_TRACE(NIM_EVENT, "");
    m_answers.cancel();
    // The pump's start may be waiting for the user in the desktop's dialog.
    if (m_pump) mediaPumpCancelStart(m_pump.get());
    return 0;
}

void Conductor::dropCall(const CallPtr& call) {
    ASSERT_SESSION_SIDE();
    call->hangUp();
    forgetCall(call);
}

void Conductor::forgetCall(const CallPtr& call) {
    cm::ClientSession* session = nullptr;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        if (m_call == call) {
            m_call.reset();
            session = m_session;
        }
    }
    if (session) session->destroyCall(call);
}

int Conductor::setResumeNotify(ConductorResumeNotify* notify) {
    m_resumeNotify = notify;
    return 0;
}

void Conductor::startStreamWatch() {
    TC_ASSERT_ON(m_programThread);
    stopStreamWatch();
    {
        threadcheck::MutexLock lock(m_watchMutex);
        m_watchStop = false;
        m_watchActive = true;
        m_lostReason = 0;
        m_networkChanged = false;
    }
    m_watchThread = std::thread([this] {
        m_watchThreadRole.bind();
        watchStream();
        m_watchThreadRole.unbind();
    });
}

void Conductor::stopStreamWatch() {
    TC_ASSERT_ON(m_programThread);
    if (!m_watchThread.joinable()) return;
    {
        threadcheck::MutexLock lock(m_watchMutex);
        m_watchStop = true;
        m_watchActive = false;
    }
    m_watchWake.notify_all();
    // A resume may be waiting for the box's answer: it ends now.
    m_answers.interrupt(CONDUCTOR_FAILED);
    m_watchThread.join();
    m_answers.endInterrupt();
    m_reconnecting = false;
}

void Conductor::endWatch() {
    TC_ASSERT_ON(m_watchThreadRole);
    threadcheck::MutexLock lock(m_watchMutex);
    m_watchActive = false;
}

bool Conductor::watchStopping() {
    TC_ASSERT_ON(m_watchThreadRole);
    threadcheck::MutexLock lock(m_watchMutex);
    return m_watchStop;
}

int Conductor::takeLoss() {
    TC_ASSERT_ON(m_watchThreadRole);
    threadcheck::MutexLock lock(m_watchMutex);
    return std::exchange(m_lostReason, 0);
}

bool Conductor::pauseResume(std::chrono::milliseconds pause) {
    TC_ASSERT_ON(m_watchThreadRole);
    threadcheck::MutexLock lock(m_watchMutex);
    m_watchWake.wait_for(lock, pause, [this]() TC_REQUIRES(m_watchMutex) { return m_watchStop || m_networkChanged; });
    m_networkChanged = false;
    return !m_watchStop;
}

void Conductor::watchStream() {
    TC_ASSERT_ON(m_watchThreadRole);
    for (;;) {
        int lost = 0;
        bool running = false;
        int64_t silence = -1, gap = 0;
        {
            threadcheck::MutexLock lock(m_watchMutex);
            if (m_watchWake.wait_for(lock, kStreamWatchInterval,
                                     [this]() TC_REQUIRES(m_watchMutex) { return m_watchStop || m_lostReason != 0; }) &&
                m_watchStop)
                return;
            lost = std::exchange(m_lostReason, 0);
        }
        if (!lost) {
            // Never asked with m_watchMutex held: the pump may be busy for a moment.
            running = m_pump->isRunning() != 0;
            silence = running ? mediaPumpFeedbackSilenceMs(m_pump.get(), &gap) : -1;
            if (watchStopping()) return;
            if (running && silence < std::max(kSilentBoxMs, kSilentGaps * gap)) continue;
            if (!running) {
                endWatch();
                const int reason = pumpEndReason(m_pump.get());
                NIM_TRACE(NIM_WARNING, "the stream ended without a stop (%s): hanging up",
                          reason == CONDUCTOR_NO_PICTURE ? "the capture sends no picture" : "the screen share is over");
                CallPtr call;
                {
                    threadcheck::MutexLock state(m_stateMutex);
                    call = m_call;
                }
                if (call) call->hangUp();
                if (m_notify) m_notify->callEnd(reason);
                return;
            }
            // Ended meanwhile (the connection closed, the box hung up): that end was reported.
            NIM_TRACE(NIM_FAILURE, "no RTCP from the box for %lld ms (it came every %lld ms): the box is taken for lost",
                      static_cast<long long>(silence), static_cast<long long>(gap));
            if (!dropLostCall()) return endWatch();
            lost = CONDUCTOR_CONNECT_FAILED;
        } else if (lost == kLostToSleep) {
            NIM_TRACE(NIM_EVENT, "the computer goes to sleep: the call is hung up");
            if (!dropLostCall()) {
                sleepReady();
                return endWatch();
            }
            lost = CONDUCTOR_CONNECT_FAILED;
        }
        if (!resume(lost)) return endWatch();
    }
}

bool Conductor::dropLostCall() {
    TC_ASSERT_ON(m_watchThreadRole);
    CallPtr call;
    boost::shared_ptr<SessionGate> link;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        if (!m_call) return false;
        call.swap(m_call);
        if (m_session) m_retired.push_back(m_session);
        m_session = nullptr;
        link.swap(m_link);
    }
    // Goes out before the session is destroyed (at the program's next stop or
    // connect): a box that was only stopped hears the hang-up when it wakes.
    call->hangUp();
    // From here on nothing of this session reaches the facade, so no second
    // callEnd comes when its connection closes at last.
    if (link) link->detach();
    return true;
}

void Conductor::lose(int reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (reason == CONDUCTOR_CONNECT_FAILED && m_resumeNotify.load()) {
        threadcheck::MutexLock lock(m_watchMutex);
        if (m_watchActive && !m_watchStop) {
            m_lostReason = reason;
            m_watchWake.notify_all();
            return;
        }
    }
    if (m_notify) m_notify->callEnd(reason);
}

namespace {
// What an attempt to get a call back may meet and try again after: the box
// not reachable yet, or not answering; anything else is its answer.
bool worthAnotherTry(int rc) {
    return rc == CONDUCTOR_CONNECT_FAILED || rc == CONDUCTOR_NO_ANSWER || rc == CONDUCTOR_FAILED ||
           rc == CONDUCTOR_NULL_RECORD;
}
}  // namespace

bool Conductor::resume(int reason) {
    TC_ASSERT_ON(m_watchThreadRole);
    ConductorResumeNotify* const notify = m_resumeNotify.load();
    std::string complaint;
    const int seconds = notify ? profiles::readResumeSeconds(profiles::kFileName, &complaint) : 0;
    if (!complaint.empty()) NIM_TRACE(NIM_WARNING, "%s: %d s instead", complaint.c_str(), seconds);
    if (seconds <= 0) {
        if (m_notify) m_notify->callEnd(reason);
        sleepReady();
        return false;
    }
    NIM_TRACE(NIM_EVENT, "the call was lost (reason %d): trying to get it back for %d s", reason, seconds);
    m_reconnecting = true;
    if (m_pump->isRunning()) m_pump->stop();
    notify->mirrorState(CONDUCTOR_STATE_RECONNECTING, reason);
    sleepReady();
    auto began = std::chrono::steady_clock::now();
    auto deadline = began + std::chrono::seconds(seconds);
    m_resumeUntilNs = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    auto pause = kFirstResumePause;
    for (int attempt = 1; !watchStopping(); ++attempt) {
        // Nothing is tried while the computer sleeps; its time starts again at the wake.
        if (waitWhileAsleep()) {
            began = std::chrono::steady_clock::now();
            deadline = began + std::chrono::seconds(seconds);
            m_resumeUntilNs = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
            pause = kFirstResumePause;
            if (watchStopping()) break;
        }
        bool reported = false;
        const int rc = resumeOnce(&reported);
        if (rc == 0 && takeLoss() == 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
            NIM_TRACE(NIM_EVENT, "the call is back after %lld ms (attempt %d)", static_cast<long long>(ms.count()),
                      attempt);
            m_pump->requestKeyFrame();
            CallPtr call;
            bool fullscreen = false;
            int sceneCode = 0;
            {
                threadcheck::MutexLock lock(m_stateMutex);
                call = m_call;
                fullscreen = m_fullscreen;
            }
            {
                threadcheck::MutexLock lock(m_profileMutex);
                sceneCode = m_sceneCode;
            }
            // The box started the new call in a window: as it was, then.
            if (call && fullscreen) call->update(sceneDesp(sceneCode, true));
            m_reconnecting = false;
            notify->mirrorState(CONDUCTOR_STATE_MIRRORING, 0);
            return true;
        }
        if (rc == 0) {
            NIM_TRACE(NIM_WARNING, "the call was lost again at once");
            m_pump->stop();
            retireSession();
        }
        // The program is ending (cancelWaits): as a stop.
        if (watchStopping() || rc == CONDUCTOR_CANCELLED) break;
        if (rc != 0 && !worthAnotherTry(rc)) {
            NIM_TRACE(NIM_FAILURE, "the box answered %d: the call is not got back", rc);
            m_reconnecting = false;
            if (!reported && m_notify) m_notify->callEnd(rc);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            NIM_TRACE(NIM_FAILURE, "not back after %d s (%d attempts, the last %d): the call is lost", seconds,
                      attempt, rc);
            m_reconnecting = false;
            if (m_notify) m_notify->callEnd(reason);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        NIM_TRACE(NIM_DETAIL, "attempt %d: %d; the next in %lld ms", attempt, rc,
                  static_cast<long long>(std::min(pause, left).count()));
        if (!pauseResume(std::min(pause, left))) break;
        pause = std::min(pause * 2, kLastResumePause);
    }
    NIM_TRACE(NIM_EVENT, "stopped while getting the call back");
    m_reconnecting = false;
    return false;
}

int Conductor::resumeOnce(bool* reported) {
    TC_ASSERT_ON(m_watchThreadRole);
    std::string ip;
    cm::SessionAddr addr{};
    {
        threadcheck::MutexLock lock(m_stateMutex);
        ip = m_serverIp;
        addr.port = m_serverPort;
    }
    if (!ipv4ToNumber(ip.c_str(), addr.ip)) return CONDUCTOR_BAD_ADDRESS;
    int rc = logIn(ip, addr);
    // The sessions before are detached now: a loss still handed over was theirs.
    takeLoss();
    if (rc != 0) return rc;
    if (watchStopping()) return CONDUCTOR_FAILED;
    rc = setUpAndStream();
    // A refusal of the setup went to the program as callEnd (onCallRejected),
    // as did the box's hang-up while the pump started (onCallEnd).
    *reported = rc != 0 && !worthAnotherTry(rc) && !localStartFailure(rc);
    return rc;
}

void Conductor::networkChanged() {
    {
        threadcheck::MutexLock lock(m_watchMutex);
        m_networkChanged = true;
    }
    m_watchWake.notify_all();
    // A box on the new network answers now, not at the program's next sweep.
    const uint32_t seq = m_detectSeq.load();
    if (seq != 0) {
        const int err = sweep(seq);
        if (err != 0) NIM_TRACE(NIM_DETAIL, "the sweep after the change: %s", std::strerror(err));
    }
}

void Conductor::sleeping(bool going) {
    threadcheck::MutexLock lock(m_watchMutex);
    m_sleeping = going;
    if (!going || !m_watchActive || m_watchStop || m_reconnecting) {
        lock.unlock();
        m_watchWake.notify_all();
        return;
    }
    m_sleepReady = false;
    m_lostReason = kLostToSleep;
    m_watchWake.notify_all();
    if (!m_sleepDone.wait_for(lock, kSleepStopWait, [this]() TC_REQUIRES(m_watchMutex) { return m_sleepReady || m_watchStop; }))
        NIM_TRACE(NIM_WARNING, "the stream did not stop within %lld s: the computer sleeps all the same",
                  static_cast<long long>(std::chrono::seconds(kSleepStopWait).count()));
}

void Conductor::sleepReady() {
    TC_ASSERT_ON(m_watchThreadRole);
    {
        threadcheck::MutexLock lock(m_watchMutex);
        m_sleepReady = true;
    }
    m_sleepDone.notify_all();
}

bool Conductor::waitWhileAsleep() {
    TC_ASSERT_ON(m_watchThreadRole);
    threadcheck::MutexLock lock(m_watchMutex);
    if (!m_sleeping) return false;
    m_watchWake.wait(lock, [this]() TC_REQUIRES(m_watchMutex) { return !m_sleeping || m_watchStop; });
    m_networkChanged = false;
    return true;
}

int Conductor::stopMirror() {
    TC_ASSERT_ON(m_programThread);
    const bool resuming = m_reconnecting;
    stopStreamWatch();
    reapSessions();
    const bool running = m_pump && m_pump->isRunning() != 0;
    if (!running && !resuming) return 0;
    NIM_TRACE(NIM_EVENT, "%s", resuming ? "while the call was being got back" : "");
    if (running) m_pump->stop();
    CallPtr call;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        call = m_call;
    }
    if (call) call->hangUp();
    return 0;
}

int Conductor::sendUpdate(bool fullscreen) {
    TC_ASSERT_ON(m_programThread);
    CallPtr call;
    const bool resuming = m_reconnecting;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        call = m_call;
        // The call being got back is asked for it once it is back.
        if (call || resuming) m_fullscreen = fullscreen;
    }
    if (resuming) return 0;
    if (!call) return CONDUCTOR_FAILED;
    return call->update(sceneDesp(profileSceneCode(), fullscreen));
}

int Conductor::requestFullscreen() {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "");
    return sendUpdate(true);
}

int Conductor::exitFullscreen() {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "");
    return sendUpdate(false);
}

int Conductor::setMirrorMode(int mode) {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "%d", mode);
    boost::property_tree::ptree tree;
    profiles::readIni(profiles::kFileName, tree);
    if (!profiles::sectionName(mode)) return CONDUCTOR_FAILED;
    // Read whole before anything changes, so that a broken profile never reaches
    // the pump or a later startMirror.
    const MirrorParams params = profiles::read(tree, mode);
    const bool intraRefresh = profiles::readIntraRefresh(tree, mode);
    {
        threadcheck::MutexLock lock(m_profileMutex);
        m_params = params;
        if (mode == Screensharing || mode == Performance) m_sceneCode = 0;
        if (mode == RealtimeVideo) m_sceneCode = 2;
    }
    if (!m_pump) return CONDUCTOR_FAILED;
    mediaPumpSetIntraRefresh(m_pump.get(), intraRefresh ? 1 : 0);
    m_pump->setParams(&params);
    return updateCallParams();
}

int Conductor::setMirrorParams(const MirrorParams* params) {
    TC_ASSERT_ON(m_programThread);
    if (!params) return CONDUCTOR_NULL_RECORD;
    NIM_TRACE(NIM_EVENT, "%d fps %dx%d preset %d rf %d maxbitrate %d", params->framerate, params->width,
              params->height, params->preset, params->rf, params->maxbitrate);
    if (const MirrorParamLimit* bad = firstBadParam(*params)) {
        NIM_TRACE(NIM_FAILURE, "%s=%d is not in %d..%d, nothing changed", bad->key, *params.*bad->field, bad->min,
                  bad->max);
        return CONDUCTOR_FAILED;
    }
    if (!m_pump || m_pump->setParams(params) != 0) return CONDUCTOR_FAILED;
    {
        threadcheck::MutexLock lock(m_profileMutex);
        m_params = *params;
    }
    return updateCallParams();
}

int Conductor::updateCallParams() {
    TC_ASSERT_ON(m_programThread);
    CallPtr call;
    bool fullscreen = false;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        call = m_call;
        fullscreen = m_fullscreen;
    }
    // While a lost call is being got back the new one takes the profile in force.
    if (!call || m_reconnecting) return 0;
    return call->update(sceneDesp(profileSceneCode(), fullscreen));
}

int Conductor::mirrorParams(MirrorParams* out) {
    TC_ASSERT_ON(m_programThread);
    if (!out) return CONDUCTOR_NULL_RECORD;
    *out = profileParams();
    return 0;
}

int Conductor::onDisplayChange() {
    TC_ASSERT_ON(m_programThread);
    NIM_TRACE(NIM_EVENT, "onDisplayChange");
    const MirrorParams params = profileParams();
    if (m_pump) m_pump->displayChanged(&params);
    return 0;
}

int Conductor::screenCount() {
    TC_ASSERT_ON(m_programThread);
    int n = m_pump ? m_pump->screenCount() : CONDUCTOR_FAILED;
    NIM_TRACE(NIM_EVENT, "%d", n);
    return n;
}

int Conductor::setScreen(int index) {
    TC_ASSERT_ON(m_programThread);
    int r = m_pump ? m_pump->setScreen(index) : CONDUCTOR_FAILED;
    NIM_TRACE(NIM_EVENT, "%d", index);
    return r;
}

int Conductor::audioDeviceCount() {
    TC_ASSERT_ON(m_programThread);
    return m_pump ? m_pump->audioDeviceCount() : CONDUCTOR_FAILED;
}
int Conductor::audioDeviceName(int index, char* buffer) {
    TC_ASSERT_ON(m_programThread);
    return m_pump ? m_pump->audioDeviceName(index, buffer) : CONDUCTOR_FAILED;
}
int Conductor::setAudioDevice(int selector) {
    TC_ASSERT_ON(m_programThread);
    return m_pump ? m_pump->setAudioDevice(selector) : CONDUCTOR_FAILED;
}
MediaPumpIntf* Conductor::mediaPump() { return m_pump.get(); }

MirrorParams Conductor::profileParams() {
    threadcheck::MutexLock lock(m_profileMutex);
    return m_params;
}

int Conductor::profileSceneCode() {
    threadcheck::MutexLock lock(m_profileMutex);
    return m_sceneCode;
}

// Callbacks, all on the I/O thread, through the current session's link.

void Conductor::onLogin(int, int, int& result) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "result = %d", result);
    AnswerSlot::Answer a;
    a.result = result;
    m_answers.offer(AnswerSlot::Kind::Login, a);
}

void Conductor::onError(int& reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "reason = %d", reason);
    bool hadCall = false;
    cm::ClientSession* session = nullptr;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        hadCall = static_cast<bool>(m_call);
        if (m_call) {
            m_endedCall = m_call.get();
            m_endedReason = reason;
        }
        session = m_session;  // this callback's own: the gate is still attached
    }
    // The box must see the client leave now, not at the program's next call,
    // when the dropped session is destroyed.
    if (session) session->closeConnection();
    // Session and call are forgotten before anyone hears of the error, so that
    // a program reacting to it finds no call; the gate is detached last. Until
    // then the destructor and a new connectServer (which detach it) wait for
    // this callback to end, so no new wait can be armed that this session's
    // outcome would answer, and nothing runs here after the facade is gone.
    forgetSession();
    const bool answered = m_answers.offerAny(reason);
    // A call the box can no longer end must not leave the program mirroring.
    if (hadCall && !answered) lose(reason);
    retireSession();
}

void Conductor::onCallIn(CallPtr, cm::_CallInfo&, cm::_MediaDesp&) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "");
}

void Conductor::onCallAccepted(CallPtr call, cm::_MediaDesp& remote) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    std::optional<MirrorParams> profile = m_answers.pendingSetup();
    if (!profile || !isCurrentCall(call)) {
        NIM_TRACE(NIM_WARNING, "no setup waiting, answer ignored");
        return;
    }
    AnswerSlot::Answer a;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        std::strncpy(a.ip, m_serverIp.c_str(), sizeof a.ip - 1);
    }
    a.videoPort = static_cast<uint16_t>(remote.videoAddr.port & 0xFFFF);
    a.audioPort = static_cast<uint16_t>(remote.audioAddr.port & 0xFFFF);
    NIM_TRACE(NIM_EVENT, "ip = %s, port = %d", a.ip, a.videoPort);

    cm::_MediaDesp connect;
    std::memset(&connect, 0xFF, sizeof connect);
    connect.type = kMediaTypeCall;
    connect.videoFormat.codec = kCodecH264;
    connect.videoFormat.payloadType = kPayloadH264;
    connect.videoFormat.width = static_cast<uint32_t>(profile->width);
    connect.videoFormat.height = static_cast<uint32_t>(profile->height);
    connect.videoFormat.frameRate = static_cast<uint32_t>(profile->framerate);
    connect.videoFormat.maxBitrate = static_cast<uint32_t>(profile->maxbitrate);
    call->connect(connect);
    m_answers.offer(AnswerSlot::Kind::Setup, a);
}

void Conductor::onCallRejected(CallPtr call, int& reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "reason = %d", reason);
    if (!isCurrentCall(call)) return;
    AnswerSlot::Answer a;
    a.result = reason;
    m_answers.offer(AnswerSlot::Kind::Setup, a);
    if (m_notify) m_notify->callEnd(reason);
}

void Conductor::onConnectCall(CallPtr, cm::_MediaDesp&) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "");
}

void Conductor::onCallEnd(CallPtr call, int& reason) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    NIM_TRACE(NIM_EVENT, "reason = %d", reason);
    if (!isCurrentCall(call)) return;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        m_endedCall = call.get();
        m_endedReason = reason;
    }
    if (reason < 0) forgetCall(call);
    // A call that ends while its setup is awaited answers that wait.
    AnswerSlot::Answer a;
    a.result = reason;
    const bool answered = m_answers.offer(AnswerSlot::Kind::Setup, a);
    // An attempt to get a lost call back hears it as its answer.
    if (answered && m_reconnecting) return;
    // Negative: the connection closed under the call (its session's onError
    // follows and finds no call), which may be mended.
    if (reason < 0 && !answered) return lose(reason);
    if (m_notify) m_notify->callEnd(reason);
}

void Conductor::onCallUpdate(CallPtr call, cm::_MediaDesp& desc) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    const int width = static_cast<int>(desc.videoFormat.width);
    NIM_TRACE(NIM_EVENT, "width = %d", width);
    if (!isCurrentCall(call)) return;
    const bool fullscreen = width != 0;
    {
        threadcheck::MutexLock lock(m_stateMutex);
        m_fullscreen = fullscreen;
    }
    if (m_notify) m_notify->callUpdate(fullscreen);
}

void Conductor::onRequestIFrame(CallPtr) {
    CM_ASSERT_IO_THREAD(m_ioThread);
    if (m_pump) m_pump->requestKeyFrame();
    NIM_TRACE(NIM_EVENT, "");
}
