// The desktop program's one thread for the control library. The facade blocks
// its caller until the box answers (up to 10 s for a login or a call setup), so
// no facade operation runs on the GUI thread: FacadeThread creates the facade,
// runs every operation and deletes it on one worker thread of its own, one
// after the other in the order they were asked for, so that the facade still
// sees a single program thread. Callbacks (ConductorNotify) come from the
// library's threads as before.
//
// Owned by the main window; every member is called on the GUI thread.
// As a ConductorIntf (what the main and the settings window call) it answers
// like the facade: each operation waits for its turn and its result, with the
// facade's exceptions thrown again on the GUI thread. Only the settings that
// nobody reads a result of (display change, screen, audio device, the pump's
// capture mode) are queued and answer 0 at once. The long waits for the box
// (connectServer, startMirror) are for post(), which does not block.
#pragma once

#include "ConductorIntf.h"

#include <QObject>

#include <functional>
#include <memory>

class QThread;

class FacadeThread : public QObject, public ConductorIntf {
    Q_OBJECT
public:
    using Call = std::function<int(ConductorIntf&)>;

    // Starts the worker and makes the facade there with createConductor(notify).
    explicit FacadeThread(ConductorNotify* notify, QObject* parent = nullptr);
    // Cancels the facade's wait for the box or the desktop's dialog, deletes
    // the facade on the worker after every call queued before, then ends the
    // thread: a program that ends while connecting ends at once.
    ~FacadeThread() override;

    // Queues `call`; `done` gets its result on the GUI thread, unless this
    // object is gone by then. An exception from the facade gives -1.
    void post(Call call, std::function<void(int)> done = {});
    // Runs `call` after everything queued before it and waits for it; an
    // exception from the facade is thrown again here.
    int run(Call call);
    // Calls queued with post() and not finished yet.
    int pending() const { return m_pending; }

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
    // The pump's operations go through the worker too; null without a pump.
    MediaPumpIntf* mediaPump() override;
    int setMirrorParams(const MirrorParams* params) override;
    int mirrorParams(MirrorParams* out) override;
    // Straight to the facade from the GUI thread, past the queue: it is the
    // queue's running call that it ends.
    int cancelWaits() override;
    int setResumeNotify(ConductorResumeNotify* notify) override;
    int mirrorSound() override;
    int setParentWindow(const char* handle) override;
    // Straight to the facade (any thread): it reads the environment only.
    const char* screenSharePackage() override;
    int setShareWindow(const char* window) override;

private:
    class PumpProxy;
    // Queues `call`, nobody waits for its result.
    int queue(Call call);

    QThread* m_thread;
    QObject* m_context;             // lives on the worker thread
    ConductorIntf* m_conductor = nullptr;  // touched on the worker thread only
    std::unique_ptr<PumpProxy> m_pump;
    int m_pending = 0;
};
