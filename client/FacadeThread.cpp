/*
 * Keeps the conductor facade on a worker thread of its own, so its calls run there one after
 * another while the GUI thread makes the requests. A request becomes a closure posted to a context
 * object living on the worker: run() blocks until the answer is back, queue() returns at once, and
 * post() delivers the result later to a callback on the GUI thread. Both kinds share one event
 * queue, so a waiting call also waits for what was queued before it. The pump is reached the same
 * way through a proxy. cancelWaits() and screenSharePackage() bypass the queue and call the facade
 * on the caller's thread.
 */
#include "FacadeThread.h"
#include "GuiThread.h"

#include <QThread>

#include <cstring>
#include <exception>
#include <future>

// The pump as the settings window reaches it: each operation on the worker.
class FacadeThread::PumpProxy : public MediaPumpIntf {
public:
    explicit PumpProxy(FacadeThread& owner) : m_owner(owner) {}

    int init() override { return on([](MediaPumpIntf& p) { return p.init(); }); }
    int screenCount() override { return on([](MediaPumpIntf& p) { return p.screenCount(); }); }
    // Returns 0 as soon as the change is queued; what the pump answers is dropped. A start() that
    // follows still finds the change made, because it lines up behind it.
    int setScreen(int index) override {
        return later([index](MediaPumpIntf& p) { return p.setScreen(index); });
    }
    int audioDeviceCount() override {
        return on([](MediaPumpIntf& p) { return p.audioDeviceCount(); });
    }
    // The worker writes straight into the caller's buffer. That holds only because on() keeps the
    // caller waiting until the write is done; with later() the buffer could be gone by then.
    int audioDeviceName(int index, char* buffer) override {
        return on([index, buffer](MediaPumpIntf& p) { return p.audioDeviceName(index, buffer); });
    }
    int setAudioDevice(int selector) override {
        return later([selector](MediaPumpIntf& p) { return p.setAudioDevice(selector); });
    }
    // Null is passed on as null, so the pump decides what it means; otherwise the closure carries
    // its own copy of the parameters.
    int setParams(const MirrorParams* params) override {
        if (!params) return on([](MediaPumpIntf& p) { return p.setParams(nullptr); });
        const MirrorParams copy = *params;
        return on([copy](MediaPumpIntf& p) { return p.setParams(&copy); });
    }
    // A null address is remembered apart from the text, since std::string cannot hold null and the
    // pump would otherwise get an empty string instead.
    int setDestination(const char* ipv4, unsigned short videoPort, unsigned short audioPort) override {
        const std::string address = ipv4 ? ipv4 : "";
        const bool null = !ipv4;
        return on([=](MediaPumpIntf& p) {
            return p.setDestination(null ? nullptr : address.c_str(), videoPort, audioPort);
        });
    }
    int start() override { return on([](MediaPumpIntf& p) { return p.start(); }); }
    int stop() override { return on([](MediaPumpIntf& p) { return p.stop(); }); }
    int requestKeyFrame() override {
        return later([](MediaPumpIntf& p) { return p.requestKeyFrame(); });
    }
    int isRunning() override { return on([](MediaPumpIntf& p) { return p.isRunning(); }); }
    int setCaptureMode(bool damage) override {
        return later([damage](MediaPumpIntf& p) { return p.setCaptureMode(damage); });
    }
    int displayChanged(const MirrorParams* params) override {
        if (!params) return on([](MediaPumpIntf& p) { return p.displayChanged(nullptr); });
        const MirrorParams copy = *params;
        return on([copy](MediaPumpIntf& p) { return p.displayChanged(&copy); });
    }

private:
    // Turns a pump operation into a facade call. The pump is looked up on the worker at each call,
    // not kept here, so a facade without one gives -1 and no stale pointer is used.
    static Call onPump(std::function<int(MediaPumpIntf&)> op) {
        return [op](ConductorIntf& c) {
            MediaPumpIntf* pump = c.mediaPump();
            return pump ? op(*pump) : -1;
        };
    }
    int on(std::function<int(MediaPumpIntf&)> op) { return m_owner.run(onPump(std::move(op))); }
    int later(std::function<int(MediaPumpIntf&)> op) { return m_owner.queue(onPump(std::move(op))); }

    FacadeThread& m_owner;
};

FacadeThread::FacadeThread(ConductorNotify* notify, QObject* parent)
    : QObject(parent), m_thread(new QThread), m_context(new QObject) {
    // From here the order matters: the context must live on the worker before anything is posted
    // to it, and the wait at the end ensures m_conductor is set before any other method can run.
    TC_ASSERT_GUI_THREAD();
    m_thread->setObjectName(QStringLiteral("facade"));
    m_context->moveToThread(m_thread);
    // Qt still carries out deferred deletions after a thread emits finished, so the context is
    // deleted on the thread it belongs to.
    QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
    m_pump = std::make_unique<PumpProxy>(*this);
    // The facade's own threads (discovery, I/O) start from here: made on the
    // worker like every later call.
    std::promise<void> made;
    QMetaObject::invokeMethod(m_context, [this, notify, &made] {
        TC_ASSERT_QT_THREAD(m_thread, "facade's worker thread");
        m_conductor = createConductor(notify);
        made.set_value();
    }, Qt::QueuedConnection);
    made.get_future().wait();
}

FacadeThread::~FacadeThread() {
    TC_ASSERT_GUI_THREAD();
    // Called before the deletion is queued: that runs behind the calls already posted, and a long
    // wait in one of them would hold up this destructor.
    cancelWaits();
    std::promise<void> gone;
    QMetaObject::invokeMethod(m_context, [this, &gone] {
        TC_ASSERT_QT_THREAD(m_thread, "facade's worker thread");
        // Deleted on the worker, where it was made, after the earlier posted calls have run.
        delete m_conductor;
        m_conductor = nullptr;
        gone.set_value();
    }, Qt::QueuedConnection);
    gone.get_future().wait();
    // The thread object may be deleted only once its loop has ended, hence quit, then wait, then
    // delete.
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

void FacadeThread::post(Call call, std::function<void(int)> done) {
    TC_ASSERT_GUI_THREAD();
    // Raised and lowered on the GUI thread alone, so the count needs no lock. It covers posted
    // calls whose result has not come back yet, not those made through run().
    ++m_pending;
    QMetaObject::invokeMethod(m_context, [this, call = std::move(call), done = std::move(done)] {
        TC_ASSERT_QT_THREAD(m_thread, "facade's worker thread");
        // Stays -1 when there is no facade or the call throws, so the callback cannot tell these
        // from a call that itself returned -1.
        int result = -1;
        try {
            if (m_conductor) result = call(*m_conductor);
        } catch (...) {
            // Nobody waits to be told; the result says it failed.
        }
        // Back on the GUI thread; dropped if this object is deleted first (its
        // destructor waits for this worker, so `this` is still there to post to).
        QMetaObject::invokeMethod(this, [this, done, result] {
            TC_ASSERT_GUI_THREAD();
            --m_pending;
            if (done) done(result);
        }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

// The 0 means only that the call was queued. With no callback given, its real result is lost.
int FacadeThread::queue(Call call) {
    TC_ASSERT_GUI_THREAD();
    post(std::move(call));
    return 0;
}

// Blocks the GUI thread, which handles no events meanwhile: a call that needs the GUI thread to
// answer first would never return. The closure may refer to locals here because they outlive the
// wait.
int FacadeThread::run(Call call) {
    TC_ASSERT_GUI_THREAD();
    std::promise<int> answer;
    QMetaObject::invokeMethod(m_context, [this, &call, &answer] {
        TC_ASSERT_QT_THREAD(m_thread, "facade's worker thread");
        try {
            answer.set_value(m_conductor ? call(*m_conductor) : -1);
        } catch (...) {
            // An exception thrown on the worker is rethrown to the caller by get(), unlike in
            // post(), which turns it into -1.
            answer.set_exception(std::current_exception());
        }
    }, Qt::QueuedConnection);
    return answer.get_future().get();
}

int FacadeThread::startServerDetecting() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.startServerDetecting(); });
}
int FacadeThread::stopServerDetecting() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.stopServerDetecting(); });
}
int FacadeThread::detectServer(const ServerRecord* record) {
    TC_ASSERT_GUI_THREAD();
    if (!record) return run([](ConductorIntf& c) { return c.detectServer(nullptr); });
    const ServerRecord copy = *record;
    return run([copy](ConductorIntf& c) { return c.detectServer(&copy); });
}
int FacadeThread::connectServer(const char* ipv4, unsigned short port) {
    TC_ASSERT_GUI_THREAD();
    const std::string address = ipv4 ? ipv4 : "";
    const bool null = !ipv4;
    return run([=](ConductorIntf& c) { return c.connectServer(null ? nullptr : address.c_str(), port); });
}
int FacadeThread::setMirrorMode(int mode) {
    TC_ASSERT_GUI_THREAD();
    return run([mode](ConductorIntf& c) { return c.setMirrorMode(mode); });
}
// Queued, so the GUI thread does not wait while the facade deals with the change.
int FacadeThread::onDisplayChange() {
    TC_ASSERT_GUI_THREAD();
    return queue([](ConductorIntf& c) { return c.onDisplayChange(); });
}
int FacadeThread::screenCount() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.screenCount(); });
}
// Example: setScreen(1) returns 0 at once; a startMirror() right after it waits until the worker
// has handled the screen change, then runs.
int FacadeThread::setScreen(int index) {
    TC_ASSERT_GUI_THREAD();
    return queue([index](ConductorIntf& c) { return c.setScreen(index); });
}
int FacadeThread::audioDeviceCount() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.audioDeviceCount(); });
}
int FacadeThread::audioDeviceName(int index, char* buffer) {
    TC_ASSERT_GUI_THREAD();
    return run([index, buffer](ConductorIntf& c) { return c.audioDeviceName(index, buffer); });
}
int FacadeThread::setAudioDevice(int selector) {
    TC_ASSERT_GUI_THREAD();
    return queue([selector](ConductorIntf& c) { return c.setAudioDevice(selector); });
}
int FacadeThread::startMirror() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.startMirror(); });
}
int FacadeThread::stopMirror() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.stopMirror(); });
}
int FacadeThread::requestFullscreen() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.requestFullscreen(); });
}
int FacadeThread::exitFullscreen() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.exitFullscreen(); });
}
int FacadeThread::setMirrorParams(const MirrorParams* params) {
    TC_ASSERT_GUI_THREAD();
    if (!params) return run([](ConductorIntf& c) { return c.setMirrorParams(nullptr); });
    const MirrorParams copy = *params;
    return run([copy](ConductorIntf& c) { return c.setMirrorParams(&copy); });
}
// The worker fills the caller's struct directly while the caller is held in run().
int FacadeThread::mirrorParams(MirrorParams* out) {
    TC_ASSERT_GUI_THREAD();
    return run([out](ConductorIntf& c) { return c.mirrorParams(out); });
}
int FacadeThread::setResumeNotify(ConductorResumeNotify* notify) {
    TC_ASSERT_GUI_THREAD();
    return run([notify](ConductorIntf& c) { return c.setResumeNotify(notify); });
}
// Hands out the proxy, not the facade's pump, so the caller's operations go to the worker too. The
// proxy belongs to this object: callers must not delete it or use it after this object is gone.
MediaPumpIntf* FacadeThread::mediaPump() {
    TC_ASSERT_GUI_THREAD();
    const bool has = run([](ConductorIntf& c) { return c.mediaPump() != nullptr ? 1 : 0; }) != 0;
    return has ? m_pump.get() : nullptr;
}
// Runs on the GUI thread rather than through the queue, where it would sit behind the very call
// whose wait it is to end.
int FacadeThread::cancelWaits() {
    TC_ASSERT_GUI_THREAD();
    // Set once before the constructor returned and deleted only after the
    // destructor's wait: the facade is there for as long as this object.
    return m_conductor ? m_conductor->cancelWaits() : 0;
}
int FacadeThread::mirrorSound() {
    TC_ASSERT_GUI_THREAD();
    return run([](ConductorIntf& c) { return c.mirrorSound(); });
}
// Null becomes an empty string here, unlike in connectServer(), which keeps the two apart.
int FacadeThread::setParentWindow(const char* handle) {
    TC_ASSERT_GUI_THREAD();
    const std::string copy = handle ? handle : "";
    return run([copy](ConductorIntf& c) { return c.setParentWindow(copy.c_str()); });
}
// Does not wait for the worker, so a long call there cannot delay it. The facade's pointer is
// returned as it is, without a copy.
const char* FacadeThread::screenSharePackage() {
    return m_conductor ? m_conductor->screenSharePackage() : nullptr;
}
int FacadeThread::setShareWindow(const char* window) {
    TC_ASSERT_GUI_THREAD();
    const std::string copy = window ? window : "";
    return run([copy](ConductorIntf& c) { return c.setShareWindow(copy.c_str()); });
}
