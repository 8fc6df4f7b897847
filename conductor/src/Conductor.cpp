#include "Conductor.h"

#include "Ipv4.h"
#include "MediaPumpIntf.h"
#include "Nimlog.h"
#include "Profiles.h"
#include "SessionLink.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/make_shared.hpp>

#include <cstring>

namespace {

using namespace std::chrono_literals;

// How long connectServer and startMirror wait for the box: a box that accepts
// the connection and never answers must not freeze the program.
constexpr auto kAnswerTimeout = 10s;
// How often a running stream is checked for having ended by itself.
constexpr auto kStreamWatchInterval = 250ms;
// The media pump's start results that the facade tells apart.
constexpr int kPumpAlreadyRunning = -7;
constexpr int kPumpShareRefused = -11;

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

Conductor::Conductor(ConductorNotify* notify)
    : notify_(notify), sessionManager_(cm::getClientSessionManager()), pump_(createMediaPump()) {
    NIM_TRACE(NIM_EVENT, "");
    pump_->init();
    openDiscovery();
}

Conductor::~Conductor() {
    stopStreamWatch();
    if (recvThread_.joinable()) stopServerDetecting();
    cm::ClientSession* session = nullptr;
    CallPtr call;
    boost::shared_ptr<SessionLink> link;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        session = session_;
        session_ = nullptr;
        call.swap(call_);
        link.swap(link_);
    }
    // First: from here on no callback of the session reaches this object.
    if (link) link->detach();
    if (session && call) session->destroyCall(call);
    call.reset();
    if (session) sessionManager_->destroySession(session);
    reapSessions();
}

void Conductor::retireSession() {
    boost::shared_ptr<SessionLink> link;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (session_) retired_.push_back(session_);
        session_ = nullptr;
        call_.reset();
        link.swap(link_);
    }
    if (link) link->detach();
}

void Conductor::reapSessions() {
    std::vector<cm::ClientSession*> retired;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        retired.swap(retired_);
    }
    for (cm::ClientSession* s : retired) sessionManager_->destroySession(s);
}

std::optional<AnswerSlot::Answer> Conductor::awaitAnswer(const char* what) {
    const uint32_t began = platform::tickCount();
    std::optional<AnswerSlot::Answer> answer = answers_.wait(kAnswerTimeout);
    if (!answer) NIM_TRACE(NIM_FAILURE, "no %s answer after %u ms, given up", what, platform::tickCount() - began);
    return answer;
}

bool Conductor::isCurrentCall(const CallPtr& call) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return call && call == call_;
}

int Conductor::connectServer(const char* ipv4, unsigned short port) {
    cm::SessionAddr addr{};
    if (!ipv4ToNumber(ipv4, addr.ip)) {
        NIM_TRACE(NIM_FAILURE, "not a dotted IPv4 address, nothing sent");
        return CONDUCTOR_BAD_ADDRESS;
    }
    addr.port = port;
    const bool wasRunning = pump_->isRunning() != 0;
    if (wasRunning) stopMirror();

    retireSession();
    reapSessions();
    auto link = boost::make_shared<SessionLink>(*this);
    cm::ClientSession* session = sessionManager_->createSession(link, link.get(), addr);
    if (!session) return CONDUCTOR_FAILED;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        serverIp_ = ipv4;
        session_ = session;
        link_ = link;
    }
    answers_.arm(AnswerSlot::Kind::Login);
    session->login("pc-client", profiles::readPassword(profiles::kFileName).c_str());
    std::optional<AnswerSlot::Answer> answer = awaitAnswer("login");
    if (!answer) {
        retireSession();
        reapSessions();
        return CONDUCTOR_NO_ANSWER;
    }
    int result = answer->result;
    if (result != 0) return result;

    // The session stays alive here even if the I/O thread dropped it meanwhile:
    // dropped sessions are destroyed only from this thread (reapSessions).
    CallPtr call = session->createCall(link.get());
    if (!call) return CONDUCTOR_FAILED;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (session_ != session) return CONDUCTOR_FAILED;
        call_ = call;
    }
    if (wasRunning) result = startMirror();
    return result;
}

int Conductor::startMirror() {
    NIM_TRACE(NIM_EVENT, "");
    reapSessions();
    CallPtr call;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (session_) call = call_;
    }
    if (!call) return CONDUCTOR_FAILED;

    cm::_CallInfo info;
    std::memset(&info, 0, sizeof info);
    const cm::_MediaDesp desc = sceneDesp(sceneCode_, false);
    cm::UserEquipmentInfo equipment;
    std::memset(&equipment, 0, sizeof equipment);
    cm::copyText(equipment.deviceName, platform::computerName().c_str());
    cm::copyText(equipment.ipAddress, "127.0.0.1");
    cm::copyText(equipment.macAddress, "00-00-00-00-00-00");
    equipment.deviceType = kDeviceTypePc;
    cm::copyText(equipment.versionA, "0.0.00000");
    cm::copyText(equipment.versionB, "0.0.0.0");

    answers_.arm(AnswerSlot::Kind::Setup, params_);
    call->setup(info, desc, equipment);
    std::optional<AnswerSlot::Answer> answer = awaitAnswer("setup");
    if (!answer) {
        call->hangUp();
        cm::ClientSession* session = nullptr;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (call_ == call) {
                call_.reset();
                session = session_;
            }
        }
        if (session) session->destroyCall(call);
        return CONDUCTOR_NO_ANSWER;
    }
    if (answer->result != 0) return answer->result;

    std::memcpy(remoteAddr_, answer->ip, sizeof remoteAddr_);
    remoteVideoPort_ = answer->videoPort;
    remoteAudioPort_ = answer->audioPort;
    pump_->setDestination(remoteAddr_, remoteVideoPort_, remoteAudioPort_);
    pump_->setParams(&params_);
    const int started = pump_->start();
    // Negative: nothing streams (positive: streaming, something missing, such as
    // the sound). A pump that already streams goes on.
    if (started < 0 && started != kPumpAlreadyRunning) {
        NIM_TRACE(NIM_FAILURE, "the media pump did not start (%d): the call is hung up", started);
        call->hangUp();
        return started == kPumpShareRefused ? CONDUCTOR_SHARE_REFUSED : CONDUCTOR_CAPTURE_FAILED;
    }
    startStreamWatch();
    return 0;
}

void Conductor::startStreamWatch() {
    stopStreamWatch();
    watchStop_ = false;
    watchThread_ = std::thread([this] { watchStream(); });
}

void Conductor::stopStreamWatch() {
    if (!watchThread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        watchStop_ = true;
    }
    watchWake_.notify_all();
    watchThread_.join();
}

void Conductor::watchStream() {
    std::unique_lock<std::mutex> lock(watchMutex_);
    while (!watchWake_.wait_for(lock, kStreamWatchInterval, [this] { return watchStop_; })) {
        // Never asked with watchMutex_ held: the pump may be busy for a moment.
        lock.unlock();
        const bool running = pump_->isRunning() != 0;
        lock.lock();
        if (running || watchStop_) continue;
        lock.unlock();
        NIM_TRACE(NIM_WARNING, "the stream ended without a stop (the screen share is over): hanging up");
        CallPtr call;
        {
            std::lock_guard<std::mutex> state(stateMutex_);
            call = call_;
        }
        if (call) call->hangUp();
        if (notify_) notify_->callEnd(CONDUCTOR_SHARE_REFUSED);
        return;
    }
}

int Conductor::stopMirror() {
    stopStreamWatch();
    reapSessions();
    if (pump_->isRunning() == 0) return 0;
    NIM_TRACE(NIM_EVENT, "");
    pump_->stop();
    CallPtr call;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        call = call_;
    }
    if (call) call->hangUp();
    return 0;
}

int Conductor::sendUpdate(bool fullscreen) {
    CallPtr call;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        call = call_;
        if (call) fullscreen_ = fullscreen;
    }
    if (!call) return CONDUCTOR_FAILED;
    return call->update(sceneDesp(sceneCode_, fullscreen));
}

int Conductor::requestFullscreen() {
    NIM_TRACE(NIM_EVENT, "");
    return sendUpdate(true);
}

int Conductor::exitFullscreen() {
    NIM_TRACE(NIM_EVENT, "");
    return sendUpdate(false);
}

int Conductor::setMirrorMode(int mode) {
    NIM_TRACE(NIM_EVENT, "%d", mode);
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(profiles::kFileName, tree);
    if (!profiles::sectionName(mode)) return CONDUCTOR_FAILED;
    // Read whole before anything changes, so that a broken profile never reaches
    // the pump or a later startMirror.
    params_ = profiles::read(tree, mode);
    if (mode == Screensharing || mode == Performance) sceneCode_ = 0;
    if (mode == RealtimeVideo) sceneCode_ = 2;
    pump_->setParams(&params_);
    CallPtr call;
    bool fullscreen = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        call = call_;
        fullscreen = fullscreen_;
    }
    if (!call) return 0;
    return call->update(sceneDesp(sceneCode_, fullscreen));
}

int Conductor::onDisplayChange() {
    NIM_TRACE(NIM_EVENT, "onDisplayChange");
    pump_->displayChanged(&params_);
    return 0;
}

int Conductor::screenCount() {
    int n = pump_->screenCount();
    NIM_TRACE(NIM_EVENT, "%d", n);
    return n;
}

int Conductor::setScreen(int index) {
    int r = pump_->setScreen(index);
    NIM_TRACE(NIM_EVENT, "%d", index);
    return r;
}

int Conductor::audioDeviceCount() { return pump_->audioDeviceCount(); }
int Conductor::audioDeviceName(int index, char* buffer) { return pump_->audioDeviceName(index, buffer); }
int Conductor::setAudioDevice(int selector) { return pump_->setAudioDevice(selector); }
MediaPumpIntf* Conductor::mediaPump() { return pump_; }

// Callbacks, all on the I/O thread, through the current session's link.

void Conductor::onLogin(int, int, int& result) {
    NIM_TRACE(NIM_EVENT, "result = %d", result);
    AnswerSlot::Answer a;
    a.result = result;
    answers_.offer(AnswerSlot::Kind::Login, a);
}

void Conductor::onError(int& reason) {
    NIM_TRACE(NIM_EVENT, "reason = %d", reason);
    bool hadCall = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        hadCall = static_cast<bool>(call_);
    }
    retireSession();
    const bool answered = answers_.offerAny(reason);
    // A call the box can no longer end must not leave the program mirroring.
    if (hadCall && !answered && notify_) notify_->callEnd(reason);
}

void Conductor::onCallIn(CallPtr, cm::_CallInfo&, cm::_MediaDesp&) { NIM_TRACE(NIM_EVENT, ""); }

void Conductor::onCallAccepted(CallPtr call, cm::_MediaDesp& remote) {
    std::optional<MirrorParams> profile = answers_.pendingSetup();
    if (!profile || !isCurrentCall(call)) {
        NIM_TRACE(NIM_WARNING, "no setup waiting, answer ignored");
        return;
    }
    AnswerSlot::Answer a;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        std::strncpy(a.ip, serverIp_.c_str(), sizeof a.ip - 1);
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
    answers_.offer(AnswerSlot::Kind::Setup, a);
}

void Conductor::onCallRejected(CallPtr call, int& reason) {
    NIM_TRACE(NIM_EVENT, "reason = %d", reason);
    if (!isCurrentCall(call)) return;
    AnswerSlot::Answer a;
    a.result = reason;
    answers_.offer(AnswerSlot::Kind::Setup, a);
    if (notify_) notify_->callEnd(reason);
}

void Conductor::onConnectCall(CallPtr, cm::_MediaDesp&) { NIM_TRACE(NIM_EVENT, ""); }

void Conductor::onCallEnd(CallPtr call, int& reason) {
    NIM_TRACE(NIM_EVENT, "reason = %d", reason);
    if (!isCurrentCall(call)) return;
    if (reason < 0) {
        cm::ClientSession* session = nullptr;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            session = session_;
            call_.reset();
        }
        if (session) session->destroyCall(call);
    }
    // A call that ends while its setup is awaited answers that wait.
    AnswerSlot::Answer a;
    a.result = reason;
    answers_.offer(AnswerSlot::Kind::Setup, a);
    if (notify_) notify_->callEnd(reason);
}

void Conductor::onCallUpdate(CallPtr call, cm::_MediaDesp& desc) {
    const int width = static_cast<int>(desc.videoFormat.width);
    NIM_TRACE(NIM_EVENT, "width = %d", width);
    if (!isCurrentCall(call)) return;
    const bool fullscreen = width != 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        fullscreen_ = fullscreen;
    }
    if (notify_) notify_->callUpdate(fullscreen);
}

void Conductor::onRequestIFrame(CallPtr) {
    pump_->requestKeyFrame();
    NIM_TRACE(NIM_EVENT, "");
}
