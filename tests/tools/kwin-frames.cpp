// Preloaded into KWin 5.27's compositor by tests/tools/with-wayland --desktop kde:
// makes its virtual (headless) output tell the screen cast about each painted
// frame, as its real outputs do.
//
// Why: KWin 5.27's screen cast records a frame when an output emits
// Output::outputChange, which the DRM outputs emit after each paint; the virtual
// backend's output never does (later KWin versions do), so a share of a headless
// KWin negotiates and then delivers no frame at all. Here:
//  - the compositor's paint of an output runs inside RenderLoop::frameRequested
//    (watched through Qt's signal-spy hooks, which QtTest uses too);
//  - the framebuffer it paints into is the first one pushed inside that paint; when
//    that one is popped the frame is complete, and outputChange is emitted while it
//    is still bound, as a real output's present would;
//  - the screen cast may record a frame later, from a timer, outside any paint:
//    the output's texture is then read from that framebuffer (KWin reads it from
//    the framebuffer bound at the time, and there is none then).
// Only symbols that KWin exports and calls across libraries are replaced (the
// compositor calls libkwinglutils' framebuffer stack and the scene through the PLT).
// Built by with-wayland with the system's compiler and Qt; not part of the program.
#include <QMetaMethod>
#include <QObject>
#include <QRegion>
#include <QSize>

#include <cstring>
#include <dlfcn.h>
#include <vector>

// Qt's own hook set (qobject_p.h), exported by QtCore for QtTest's signal dumper.
struct QSignalSpyCallbackSet {
    using BeginCallback = void (*)(QObject* caller, int signalOrMethodIndex, void** argv);
    using EndCallback = void (*)(QObject* caller, int signalOrMethodIndex);
    BeginCallback signal_begin_callback, slot_begin_callback;
    EndCallback signal_end_callback, slot_end_callback;
};
void qt_register_signal_spy_callbacks(QSignalSpyCallbackSet* callbackSet);

namespace KWin {
class VirtualBackend;
class GLFramebuffer;
}  // namespace KWin

namespace {
struct KnownOutput {
    QObject* output;
    QSize pixels;
};
std::vector<KnownOutput> g_outputs;
int g_requestedSignal = -2;  // frameRequested's signal number, found on first sight
int g_painting = 0;          // inside RenderLoop::frameRequested
int g_depth = 0;             // framebuffers pushed
bool g_recording = false;    // the screen cast is reading a frame
KWin::GLFramebuffer* g_paintTarget = nullptr;
using EmitChange = void (*)(QObject*, const QRegion&);
EmitChange g_emitChange = nullptr;

template <typename F>
F next(const char* symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

// The index in the signal numbering that the spy hooks pass.
int signalNumber(const QMetaObject* mo, const char* name) {
    int n = 0;
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() != QMetaMethod::Signal) continue;
        if (m.name() == name) return n;
        ++n;
    }
    return -1;
}

bool isFrameRequested(QObject* caller, int index) {
    const QMetaObject* mo = caller->metaObject();
    if (std::strcmp(mo->className(), "KWin::RenderLoop") != 0) return false;
    if (g_requestedSignal == -2) g_requestedSignal = signalNumber(mo, "frameRequested");
    return index == g_requestedSignal;
}
void signalBegins(QObject* caller, int index, void**) {
    if (isFrameRequested(caller, index)) ++g_painting;
}
void signalEnds(QObject* caller, int index) {
    if (isFrameRequested(caller, index)) --g_painting;
}
QSignalSpyCallbackSet g_callbacks = {signalBegins, nullptr, signalEnds, nullptr};
}  // namespace

// KWin::Output* VirtualBackend::addOutput(const QSize&, double): the outputs to tell.
extern "C" void* _ZN4KWin14VirtualBackend9addOutputERK5QSized(KWin::VirtualBackend* self,
                                                                const QSize& size, double scale) {
    using Add = void* (*)(KWin::VirtualBackend*, const QSize&, double);
    static const Add add = next<Add>("_ZN4KWin14VirtualBackend9addOutputERK5QSized");
    void* made = add(self, size, scale);
    auto* output = static_cast<QObject*>(made);
    if (output && output->inherits("KWin::Output")) {
        if (!g_emitChange) {
            g_emitChange = reinterpret_cast<EmitChange>(
                dlsym(RTLD_DEFAULT, "_ZN4KWin6Output12outputChangeERK7QRegion"));
            qt_register_signal_spy_callbacks(&g_callbacks);
        }
        g_outputs.push_back({output, QSize(int(size.width() * scale), int(size.height() * scale))});
    }
    return made;
}

// static void GLFramebuffer::pushFramebuffer(GLFramebuffer*)
extern "C" void _ZN4KWin13GLFramebuffer15pushFramebufferEPS0_(KWin::GLFramebuffer* fbo) {
    using Push = void (*)(KWin::GLFramebuffer*);
    static const Push push = next<Push>("_ZN4KWin13GLFramebuffer15pushFramebufferEPS0_");
    if (++g_depth == 1 && g_painting > 0 && !g_recording) g_paintTarget = fbo;
    push(fbo);
}

// static GLFramebuffer* GLFramebuffer::popFramebuffer()
extern "C" void* _ZN4KWin13GLFramebuffer14popFramebufferEv() {
    using Pop = void* (*)();
    static const Pop pop = next<Pop>("_ZN4KWin13GLFramebuffer14popFramebufferEv");
    if (g_depth == 1 && g_painting > 0 && !g_recording && g_emitChange) {
        g_recording = true;
        for (const KnownOutput& o : g_outputs)
            g_emitChange(o.output, QRegion(0, 0, o.pixels.width(), o.pixels.height()));
        g_recording = false;
    }
    --g_depth;
    return pop();
}

// std::shared_ptr<GLTexture> WorkspaceSceneOpenGL::textureForOutput(Output*) const
// (returned through the hidden result pointer, which comes back in the result register).
extern "C" void* _ZNK4KWin20WorkspaceSceneOpenGL16textureForOutputEPNS_6OutputE(void* result,
                                                                                 const void* self,
                                                                                 void* output) {
    using Get = void* (*)(void*, const void*, void*);
    static const Get get = next<Get>("_ZNK4KWin20WorkspaceSceneOpenGL16textureForOutputEPNS_6OutputE");
    if (g_depth > 0 || !g_paintTarget) return get(result, self, output);
    _ZN4KWin13GLFramebuffer15pushFramebufferEPS0_(g_paintTarget);
    g_recording = true;
    get(result, self, output);
    g_recording = false;
    _ZN4KWin13GLFramebuffer14popFramebufferEv();
    return result;
}
