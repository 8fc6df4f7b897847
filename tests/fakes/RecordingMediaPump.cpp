/*
 * Keeps a log of the calls made on a fake media pump and answers each one from values the test has
 * set, from its arguments or with a fixed result. Logged operations go through record(), which
 * appends the entry, wakes waitForCount and runs the observer; only then does the operation take
 * the mutex again to read or change state. An entry is therefore visible before its effect: a
 * thread woken by "start" may still see isRunning answer 0.
 */
#include "RecordingMediaPump.h"
#include "MediaPumpIntf.h"

#include <cstdio>

void RecordingMediaPump::setObserver(std::function<void(const Call&)> observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

// Takes m_mutex itself, and the mutex is not recursive, so callers must not hold it. That is why
// operations lock only after this returns.
void RecordingMediaPump::record(Call call) {
    std::function<void(const Call&)> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        // Copied under the lock and called after it, so an observer may call calls(), count() or
        // even setObserver without deadlock.
        observer = m_observer;
    }
    m_changed.notify_all();
    if (observer) observer(call);
}

std::vector<RecordingMediaPump::Call> RecordingMediaPump::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> RecordingMediaPump::ops() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const Call& c : m_calls) out.push_back(c.op);
    return out;
}

size_t RecordingMediaPump::count(const std::string& op) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const Call& c : m_calls) n += c.op == op;
    return n;
}

RecordingMediaPump::Call RecordingMediaPump::last(const std::string& op) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
        if (it->op == op) return *it;
    }
    return Call{};
}

bool RecordingMediaPump::waitForCount(const std::string& op, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first sleep, so calls logged earlier count too and n = 0
    // returns true at once. It recounts the log on each wake-up, so entries removed by clear() no
    // longer count.
    return m_changed.wait_for(lock, timeout, [&] {
        size_t k = 0;
        for (const Call& c : m_calls) k += c.op == op;
        return k >= n;
    });
}

void RecordingMediaPump::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void RecordingMediaPump::setCounts(int screens, int audioDevices) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_screens = screens;
    m_audioDevices = audioDevices;
}

void RecordingMediaPump::setStartResult(int result, bool streams) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startResult = result;
    m_startStreams = streams;
}

void RecordingMediaPump::setParamsResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paramsResult = result;
}

int RecordingMediaPump::init() {
    record({"init", {}, {}, {}});
    return 0;
}

int RecordingMediaPump::screenCount() {
    record({"screenCount", {}, {}, {}});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_screens;
}

int RecordingMediaPump::setScreen(int index) {
    record({"setScreen", {index}, {}, {}});
    return index * 10;
}

int RecordingMediaPump::audioDeviceCount() {
    record({"audioDeviceCount", {}, {}, {}});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_audioDevices;
}

int RecordingMediaPump::audioDeviceName(int index, char* buffer) {
    record({"audioDeviceName", {index}, {}, {}});
    // At most 128 bytes with the NUL. Index 2 writes "device 2" and answers 102; a null buffer is
    // skipped but the answer stays the same.
    if (buffer) std::snprintf(buffer, 128, "device %d", index);
    return index + 100;
}

int RecordingMediaPump::setAudioDevice(int selector) {
    record({"setAudioDevice", {selector}, {}, {}});
    return selector - 1000;
}

int RecordingMediaPump::setParams(const MirrorParams* params) {
    // A null pointer is logged as a default MirrorParams, so the log alone does not tell the two
    // apart.
    record({"setParams", {}, {}, params ? *params : MirrorParams{}});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paramsResult;
}

int RecordingMediaPump::setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) {
    record({"setDestination", {videoPort, audioPort}, ipv4 ? ipv4 : "", {}});
    return 0;
}

int RecordingMediaPump::start() {
    record({"start", {}, {}, {}});
    std::lock_guard<std::mutex> lock(m_mutex);
    // Streaming follows the flag, not the result: setStartResult(-3) stores false, while
    // setStartResult(-3, true) answers -3 and still runs. The end reason of an earlier run is
    // cleared here.
    m_running = m_startStreams;
    m_endReason = 0;
    return m_startResult;
}

void RecordingMediaPump::endStream(int reason) {
    // Does not notify m_changed, because waitForCount looks only at the log.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_endReason = reason;
}

int RecordingMediaPump::endReason() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_endReason;
}

void RecordingMediaPump::setFeedbackSilence(int64_t ms, int64_t usualGapMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_feedbackSilence = ms;
    m_usualGap = usualGapMs;
}

int64_t RecordingMediaPump::feedbackSilence(int64_t* usualGapMs) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The values set by the test survive a stop; they are only hidden while the pump is not
    // running, when the gap reads 0 and the silence -1.
    if (usualGapMs) *usualGapMs = m_running ? m_usualGap : 0;
    return m_running ? m_feedbackSilence : -1;
}

int RecordingMediaPump::setIntraRefresh(int on) {
    record({"setIntraRefresh", {on}, {}, {}});
    return 0;
}

int RecordingMediaPump::cancelStart() {
    record({"cancelStart", {}, {}, {}});
    return 0;
}

int RecordingMediaPump::setParentWindow(const char* handle) {
    record({"setParentWindow", {}, handle ? handle : "", {}});
    // The call is logged before the handle is checked, so refused handles appear in the log as
    // well.
    return isParentWindowHandle(handle) ? 0 : -2;
}

int RecordingMediaPump::setShareWindow(const char* window) {
    const std::string text = window ? window : "";
    record({"setShareWindow", {}, text, {}});
    // Exactly kShareWindowMax bytes still answers 0; one more gives -2. Null counts as empty text.
    return text.size() > kShareWindowMax ? -2 : 0;
}

int RecordingMediaPump::stop() {
    record({"stop", {}, {}, {}});
    std::lock_guard<std::mutex> lock(m_mutex);
    // Leaves m_endReason alone, so a reason given by endStream can still be read after stop.
    m_running = false;
    return 0;
}

int RecordingMediaPump::requestKeyFrame() {
    record({"requestKeyFrame", {}, {}, {}});
    return 0;
}

int RecordingMediaPump::isRunning() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running ? 1 : 0;
}

int RecordingMediaPump::setCaptureMode(bool damage) {
    record({"setCaptureMode", {damage ? 1L : 0L}, {}, {}});
    return 0;
}

int RecordingMediaPump::displayChanged(const MirrorParams* params) {
    record({"displayChanged", {}, {}, params ? *params : MirrorParams{}});
    return 0;
}
