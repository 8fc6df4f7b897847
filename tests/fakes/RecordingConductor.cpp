/*
 * Records the calls made on a conductor and on its media pump in one log, in the order they
 * arrive, and answers them as the test arranged. Most methods go through CallLog::answer, which
 * runs the handler set for that operation name or returns 0; a few log the call and answer from
 * fields the test fills in. The raise functions work the other way round and deliver notifications
 * to the registered listeners.
 */
#include "RecordingConductor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

void CallLog::add(RecordedCall call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

std::vector<RecordedCall> CallLog::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // logging.
    return m_calls;
}

std::vector<RecordedCall> CallLog::calls(const std::string& op) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RecordedCall> out;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(out),
                 [&](const RecordedCall& c) { return c.op == op; });
    return out;
}

void CallLog::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void CallLog::setResult(const std::string& op, int result) {
    // A fixed result is a handler like any other, so for one operation the last of setResult,
    // setThrow and setHandler wins.
    setHandler(op, [result](const RecordedCall&) { return result; });
}

void CallLog::setThrow(const std::string& op, const std::string& what) {
    // The exception leaves through answer() into the code that called the conductor; the call is
    // in the log by then.
    setHandler(op, [what](const RecordedCall&) -> int { throw std::runtime_error(what); });
}

void CallLog::setHandler(const std::string& op, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[op] = std::move(handler);
}

void CallLog::resetBehaviour() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the handlers go; the recorded calls stay until clear(), which in turn keeps the
    // handlers.
    m_handlers.clear();
}

// Logs the call and copies its handler under the lock, then runs the copy without it. A handler
// may thus use the log itself, or block, without a deadlock on the mutex, and replacing it
// meanwhile does not disturb the one running.
int CallLog::answer(RecordedCall call) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        auto it = m_handlers.find(call.op);
        if (it != m_handlers.end()) handler = it->second;
    }
    return handler ? handler(call) : 0;
}

// Cuts the text to fit and fills the rest with zeros, so the field ends in a NUL: with width 16, a
// text of 20 characters keeps 15. The width must be at least 1, because width - 1 would wrap
// around at 0.
void copyField(char* field, std::size_t width, const std::string& text) {
    std::size_t n = std::min(text.size(), width - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, width - n);
}

ServerRecord makeServerRecord(const std::string& ipv4, unsigned short port, const std::string& name,
                              const std::string& serial, uint32_t version) {
    ServerRecord r{};
    copyField(r.ipv4, sizeof r.ipv4, ipv4);
    copyField(r.name, sizeof r.name, name);
    copyField(r.serial, sizeof r.serial, serial);
    r.port = port;
    r.version = version;
    return r;
}

namespace {

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// A fixed field read up to its NUL or its width, whichever comes first.
template <std::size_t N>
std::string field(const char (&f)[N]) {
    // strnlen stops at the width, so a field filled to its last byte without a NUL is not read
    // past its end.
    return std::string(f, strnlen(f, N));
}

}  // namespace

RecordingConductor::RecordingConductor(ConductorNotify* notify) : m_notify(notify) {
    // Pump calls join the same log under the prefix "pump.", which lets a test check their order
    // against the conductor's calls. They are only added, so a handler set for such a name is not
    // run. Text is kept for setDestination alone.
    m_pump.setObserver([this](const RecordingMediaPump::Call& call) {
        RecordedCall entry{"pump." + call.op, {call.ints.begin(), call.ints.end()}, {}};
        if (call.op == "setDestination") entry.texts = {call.text};
        m_log.add(std::move(entry));
    });
}

void RecordingConductor::raiseServerFound(const ServerRecord& record) {
    if (m_notify) m_notify->serverFound(&record);
}

void RecordingConductor::raiseCallEnd(Reason reason) {
    if (m_notify) m_notify->callEnd(reason);
}

void RecordingConductor::raiseCallUpdate(bool fullscreen) {
    if (m_notify) m_notify->callUpdate(fullscreen);
}

int RecordingConductor::startServerDetecting() {
    return m_log.answer({"startServerDetecting", {}, {}});
}
int RecordingConductor::stopServerDetecting() {
    return m_log.answer({"stopServerDetecting", {}, {}});
}

int RecordingConductor::detectServer(const ServerRecord* r) {
    RecordedCall c{"detectServer", {}, {}};
    // A null record is logged without numbers or texts, which tells it apart from a record full of
    // zeros.
    if (r) {
        c.ints = {r->port, r->version};
        c.texts = {field(r->serial), field(r->ipv4), field(r->name)};
    }
    return m_log.answer(c);
}

int RecordingConductor::connectServer(const char* ipv4, unsigned short port) {
    return m_log.answer({"connectServer", {port}, {text(ipv4)}});
}

int RecordingConductor::setMirrorMode(int mode) {
    return m_log.answer({"setMirrorMode", {mode}, {}});
}
int RecordingConductor::onDisplayChange() { return m_log.answer({"onDisplayChange", {}, {}}); }

int RecordingConductor::screenCount() {
    // Added without asking for an answer: setResult("screenCount", ...) has no effect, and the
    // screens field decides.
    m_log.add({"screenCount", {}, {}});
    return screens;
}

int RecordingConductor::setScreen(int index) { return m_log.answer({"setScreen", {index}, {}}); }

int RecordingConductor::audioDeviceCount() {
    m_log.add({"audioDeviceCount", {}, {}});
    return static_cast<int>(audioDevices.size());
}

int RecordingConductor::audioDeviceName(int index, char* buffer) {
    m_log.add({"audioDeviceName", {index}, {}});
    // The buffer must hold 128 bytes, since copyField fills all of them. A null buffer gives -2;
    // an index outside the list, such as 2 with two devices, gives -1 and an empty name.
    if (!buffer) return -2;
    if (index < 0 || index >= static_cast<int>(audioDevices.size())) {
        buffer[0] = '\0';
        return -1;
    }
    copyField(buffer, 128, audioDevices[static_cast<std::size_t>(index)]);
    return 0;
}

int RecordingConductor::setAudioDevice(int selector) {
    return m_log.answer({"setAudioDevice", {selector}, {}});
}
int RecordingConductor::startMirror() { return m_log.answer({"startMirror", {}, {}}); }
int RecordingConductor::stopMirror() { return m_log.answer({"stopMirror", {}, {}}); }
int RecordingConductor::requestFullscreen() { return m_log.answer({"requestFullscreen", {}, {}}); }
int RecordingConductor::exitFullscreen() { return m_log.answer({"exitFullscreen", {}, {}}); }

MediaPumpIntf* RecordingConductor::mediaPump() {
    m_log.add({"mediaPump", {}, {}});
    // The pump belongs to the conductor, so the caller must not delete it.
    return hasPump ? &m_pump : nullptr;
}

int RecordingConductor::setMirrorParams(const MirrorParams* p) {
    if (!p) return m_log.answer({"setMirrorParams", {}, {}});
    return m_log.answer({"setMirrorParams", {p->framerate, p->width, p->height, p->preset, p->rf, p->maxbitrate}, {}});
}

int RecordingConductor::mirrorParams(MirrorParams* out) {
    const int r = m_log.answer({"mirrorParams", {}, {}});
    // The output is written only on success, so a scripted failure leaves the caller's values
    // alone. A handler runs before params is read and can still change it.
    if (r == 0 && out) *out = params;
    return r;
}

int RecordingConductor::cancelWaits() { return m_log.answer({"cancelWaits", {}, {}}); }
int RecordingConductor::setResumeNotify(ConductorResumeNotify* notify) {
    // Stored before the answer is asked for, so the listener is registered even when the test
    // scripts a failure. Null removes it.
    m_resumeNotify = notify;
    return m_log.answer({"setResumeNotify", {notify ? 1 : 0}, {}});
}

void RecordingConductor::raiseMirrorState(int32_t state, int32_t reason) {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
    // in between.
    if (ConductorResumeNotify* n = m_resumeNotify.load()) n->mirrorState(state, reason);
}

int RecordingConductor::mirrorSound() { return m_log.answer({"mirrorSound", {}, {}}); }
int RecordingConductor::setShareWindow(const char* window) {
    // Null is logged with no text and an empty string with one empty text, so a test can tell them
    // apart.
    if (!window) return m_log.answer({"setShareWindow", {}, {}});
    return m_log.answer({"setShareWindow", {}, {window}});
}
int RecordingConductor::setParentWindow(const char* handle) {
    if (!handle) return m_log.answer({"setParentWindow", {}, {}});
    return m_log.answer({"setParentWindow", {}, {handle}});
}

const char* RecordingConductor::screenSharePackage() {
    // The numeric answer is dropped, but a handler still runs and may throw. The pointer returned
    // below leads into sharePackage and holds until that string changes.
    m_log.answer({"screenSharePackage", {}, {}});
    return sharePackage.empty() ? nullptr : sharePackage.c_str();
}
