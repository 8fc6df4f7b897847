/*
 * Builds the window name that a screen-share dialog is given as its parent. On X11 it is read
 * straight from the window id. On Wayland the code finds the compositor's exporter through a
 * registry, exports the window's surface and waits for the handle, all in blocking round trips on
 * a private event queue. The result stays in one Export, which later calls reuse as long as the
 * surface pointer is the same.
 */
#include "ParentWindowHandle.h"

#include "GuiThread.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtDebug>

#ifdef TAVO_HAVE_XDG_FOREIGN
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

#include "xdg-foreign-unstable-v1-client-protocol.h"
#include "xdg-foreign-unstable-v2-client-protocol.h"

#include <cstring>
#endif

// Everything of one export, on an event queue of its own.
struct ParentWindowHandle::Export {
#ifdef TAVO_HAVE_XDG_FOREIGN
    wl_display* display = nullptr;  // Qt's
    wl_event_queue* queue = nullptr;
    wl_display* wrapper = nullptr;  // the display's proxy on `queue`
    wl_registry* registry = nullptr;
    // The second version where the compositor has it, else the first.
    zxdg_exporter_v2* exporter = nullptr;
    zxdg_exported_v2* exported = nullptr;
    zxdg_exporter_v1* exporterV1 = nullptr;
    zxdg_exported_v1* exportedV1 = nullptr;
    wl_surface* surface = nullptr;  // Qt's; what `exported` names
    // Filled by the exported object's listener during a round trip. The assignment copies the
    // text, which libwayland only keeps valid for the length of the callback.
    QByteArray handle;

    // Copes with a half-built export, since members not reached yet are null. Objects created on
    // the queue go before the queue itself, as libwayland requires; the display and the surface
    // belong to Qt and are left alone.
    ~Export() {
        if (exported) zxdg_exported_v2_destroy(exported);
        if (exporter) zxdg_exporter_v2_destroy(exporter);
        if (exportedV1) zxdg_exported_v1_destroy(exportedV1);
        if (exporterV1) zxdg_exporter_v1_destroy(exporterV1);
        if (registry) wl_registry_destroy(registry);
        if (wrapper) wl_proxy_wrapper_destroy(wrapper);
        // The destroy requests go out before the queue goes.
        if (display) wl_display_flush(display);
        if (queue) wl_event_queue_destroy(queue);
    }
#endif
};

ParentWindowHandle::ParentWindowHandle(QWindow* window) : QObject(window), m_window(window) {
    TC_ASSERT_GUI_THREAD();
}

// When the window deletes this object as its child, the QWindow part of the window is already
// destroyed, so m_window must not be used here.
ParentWindowHandle::~ParentWindowHandle() {
    TC_ASSERT_GUI_THREAD();
    delete m_export;
}

QString ParentWindowHandle::handle() {
    TC_ASSERT_GUI_THREAD();
    // The xcb branch tests the native window first because winId() would otherwise create one. An
    // id of 60817415 gives "x11:3a00007".
    const QString platform = QGuiApplication::platformName();
    // Without a native window (never shown yet) there is nothing to name.
    if (platform == QLatin1String("xcb"))
        return m_window->handle() ? QStringLiteral("x11:") + QString::number(m_window->winId(), 16) : QString();
    // A prefix test, because Qt also has Wayland platforms with longer names, such as
    // "wayland-egl".
    if (platform.startsWith(QLatin1String("wayland"))) return waylandHandle();
    return {};
}

QString ParentWindowHandle::waylandHandle() {
    TC_ASSERT_GUI_THREAD();
#ifdef TAVO_HAVE_XDG_FOREIGN
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    if (!native || !m_window->handle()) {
        qWarning() << "the window has no native window yet: the screen-share dialog stands alone";
        return {};
    }
    auto* display = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    auto* surface = static_cast<wl_surface*>(native->nativeResourceForWindow("surface", m_window));
    if (!display || !surface) {
        qWarning() << "the window has no Wayland surface yet: the screen-share dialog stands alone";
        return {};
    }
    // Qt makes a new surface when a window is shown again after it was hidden.
    if (m_export && m_export->surface == surface) return QString::fromLatin1("wayland:" + m_export->handle);
    // Also reached after an attempt that returned before `surface` was set: null does not equal
    // the current surface, so the export is tried afresh.
    delete m_export;
    m_export = new Export;
    Export& e = *m_export;
    e.display = display;
    e.queue = wl_display_create_queue(display);
    e.wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    if (!e.queue || !e.wrapper) return {};
    // Objects made through the wrapper start out on this queue. Setting the queue on the registry
    // after creating it would leave a gap in which its events could land on Qt's queue.
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(e.wrapper), e.queue);
    e.registry = wl_display_get_registry(e.wrapper);
    // Static because libwayland keeps the pointer to the listener, not a copy of it.
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
            auto* ex = static_cast<Export*>(data);
            if (!ex->exporter && std::strcmp(interface, zxdg_exporter_v2_interface.name) == 0)
                ex->exporter =
                    static_cast<zxdg_exporter_v2*>(wl_registry_bind(registry, name, &zxdg_exporter_v2_interface, 1));
            if (!ex->exporterV1 && std::strcmp(interface, zxdg_exporter_v1_interface.name) == 0)
                ex->exporterV1 =
                    static_cast<zxdg_exporter_v1*>(wl_registry_bind(registry, name, &zxdg_exporter_v1_interface, 1));
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(e.registry, &registryListener, &e);
    // The globals come in one round trip; the handle in the next.
    if (wl_display_roundtrip_queue(display, e.queue) < 0 || (!e.exporter && !e.exporterV1)) {
        qInfo() << "the compositor exports no windows (xdg-foreign): the screen-share dialog stands alone";
        return {};
    }
    e.surface = surface;
    if (e.exporter) {
        // The new object inherits the queue from the exporter, which got it from the registry, so
        // its handle event also arrives in the round trips below.
        e.exported = zxdg_exporter_v2_export_toplevel(e.exporter, surface);
        static const zxdg_exported_v2_listener listener = {
            [](void* data, zxdg_exported_v2*, const char* handle) { static_cast<Export*>(data)->handle = handle; },
        };
        zxdg_exported_v2_add_listener(e.exported, &listener, &e);
    } else {
        e.exportedV1 = zxdg_exporter_v1_export(e.exporterV1, surface);
        static const zxdg_exported_v1_listener listener = {
            [](void* data, zxdg_exported_v1*, const char* handle) { static_cast<Export*>(data)->handle = handle; },
        };
        zxdg_exported_v1_add_listener(e.exportedV1, &listener, &e);
    }
    // Stops as soon as the handle is there, normally after the first pass. The limit keeps the GUI
    // thread from looping on a compositor that answers but sends no handle.
    for (int i = 0; i < 3 && e.handle.isEmpty(); ++i)
        if (wl_display_roundtrip_queue(display, e.queue) < 0) break;
    if (e.handle.isEmpty()) {
        qWarning() << "the compositor gave no handle of the window: the screen-share dialog stands alone";
        return {};
    }
    return QString::fromLatin1("wayland:" + e.handle);
#else
    return {};
#endif
}
