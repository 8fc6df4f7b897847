#include "PortalSession.h"

#include "CheckedMutex.h"
#include "GstPtr.h"
#include "PumpTrace.h"

#include <gio/gunixfdlist.h>

#include <condition_variable>

namespace mediapump {

using namespace gstkit;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// A method call is answered at once (the dialog's answer comes later, as a
// signal); a portal that does not answer within this is not working.
constexpr int kCallTimeoutMs = 10000;
constexpr guint32 kSourceMonitor = 1;
constexpr guint32 kSourceWindow = 2;
// The two cursor values are bits in AvailableCursorModes and are also sent singly as cursor_mode.
// A mask of 3 offers both, and onResponse() then picks 2, embedded; a mask of 1 leaves only
// hidden.
constexpr guint32 kCursorHidden = 1;
constexpr guint32 kCursorEmbedded = 2;
constexpr guint32 kPersistUntilRevoked = 2;

// Gives back one full reference. Call replies, lookups and child values arrive with one, but a
// fresh g_variant_new value is floating and must be sunk before a VariantRef takes it, as
// request() does.
struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

// Names that mean "nobody here speaks the screen-cast portal".
bool missingPortal(const GError* err) {
    // The answer decides between NoPortal and Failed. A portal that exists but times out or
    // rejects the arguments is not in these lists, so it counts as Failed.
    if (!err) return false;
    if (err->domain == G_IO_ERROR &&
        (err->code == G_IO_ERROR_NOT_FOUND || err->code == G_IO_ERROR_DBUS_ERROR))
        return true;
    if (err->domain != G_DBUS_ERROR) return false;
    switch (err->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_PROPERTY:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            return true;
        default:
            return false;
    }
}

// A missing key or a value of another type leaves the result at 0. begin() relies on this: a
// portal without a usable "version" reads as version 0 and is reported as NoPortal.
guint32 lookupUint(GVariant* dict, const char* key) {
    guint32 value = 0;
    g_variant_lookup(dict, key, "u", &value);
    return value;
}

// Accepts both a string and an object path, since a handle may come as either type. Anything else,
// or no entry at all, gives an empty string, which callers treat as absent.
std::string lookupString(GVariant* dict, const char* key) {
    VariantRef v(g_variant_lookup_value(dict, key, nullptr));
    if (v && (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
              g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)))
        return g_variant_get_string(v.get(), nullptr);
    return {};
}

}  // namespace

const char* outcomeName(PortalSession::Outcome outcome) {
    switch (outcome) {
        case PortalSession::Outcome::Granted:
            return "granted";
        case PortalSession::Outcome::Cancelled:
            return "cancelled";
        case PortalSession::Outcome::Refused:
            return "refused";
        case PortalSession::Outcome::NoPortal:
            return "no portal";
        case PortalSession::Outcome::NoStream:
            return "no stream";
        case PortalSession::Outcome::Closed:
            return "closed";
        case PortalSession::Outcome::TimedOut:
            return "timed out";
        case PortalSession::Outcome::Failed:
            break;
    }
    return "failed";
}

// Everything here but the handover block runs on the loop thread (and, for the
// farewell, possibly on the thread that ends the loop, after it ended).
struct PortalSession::State {
    // Names the request whose Response is awaited. onResponse() uses the value as an index into
    // kSteps, so both must keep the same order.
    enum class Step { CreateSession, SelectSources, Start };

    State(const threadcheck::ThreadRole& loop, Ask wish, ClosedFunc closedFunc)
        : loopThread(loop), ask(std::move(wish)), closed(std::move(closedFunc)) {}

    void begin();
    void request(Step next, const char* method, GVariant* parameters);
    void onResponse(guint32 code, GVariant* results);
    void onClosed();
    void finish(Outcome outcome, std::string error);
    bool isFinished() {
        threadcheck::MutexLock guard(lock);
        return finished;
    }
    bool isGranted() {
        threadcheck::MutexLock guard(lock);
        return finished && result.outcome == Outcome::Granted;
    }
    void farewell();
    std::string newToken(const char* what);
    guint32 wantedType() const { return ask.window ? kSourceWindow : kSourceMonitor; }

    const threadcheck::ThreadRole& loopThread;
    const Ask ask;
    ClosedFunc closed;
    GDBusConnection* bus =
        nullptr;         // a connection of its own: closing it ends whatever the portal kept for us
    std::string sender;  // our unique name as the portal writes it in object paths
    std::string portal;  // the portal's unique name: signals are matched against it
    bool sessionGone = false;  // the portal closed it: nothing to close
    std::string sessionPath;   // written under `lock` (openRemote reads it from another thread)
    std::string requestPath;
    bool requestPending = false;  // asked and not answered: closed at the farewell
    guint responseWatch = 0;
    guint closedWatch = 0;
    Step step = Step::CreateSession;
    guint32 version = 0;
    guint32 cursorModes = 0;
    unsigned tokens = 0;

    // Handover to the thread waiting in open().
    threadcheck::CheckedMutex lock;
    std::condition_variable_any finishedSignal;
    bool finished TC_GUARDED_BY(lock) = false;
    Result result TC_GUARDED_BY(lock);
};

// Makes a name usable as the last element of an object path, so it may hold only letters, digits
// and underscores. The counter is shared by session and request tokens: the first session token
// starts with "tavo_session1_" and the CreateSession request that follows with "tavo_request2_".
std::string PortalSession::State::newToken(const char* what) {
    return std::string("tavo_") + what + std::to_string(++tokens) + "_" +
           std::to_string(g_random_int());
}

void PortalSession::State::begin() {
    TC_ASSERT_ON(loopThread);
    GError* err = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    if (address)
        bus = g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
    if (!bus) {
        GErrorPtr owner(err);
        finish(Outcome::NoPortal, std::string("no session bus: ") + (err ? err->message : "?"));
        return;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // ":1.42" is written "1_42" in the portal's object paths.
    sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (char& c : sender)
        if (c == '.') c = '_';

    VariantRef props(g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", kScreenCast), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &err));
    if (!props) {
        GErrorPtr owner(err);
        // A portal without a screen-cast backend for this desktop has no such
        // interface, and the bus's properties call says so as a bad argument.
        const bool noInterface = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS);
        finish(
            missingPortal(err) || noInterface ? Outcome::NoPortal : Outcome::Failed,
            std::string("the screen-cast portal does not answer: ") + (err ? err->message : "?"));
        return;
    }
    VariantRef dict(g_variant_get_child_value(props.get(), 0));
    version = lookupUint(dict.get(), "version");
    cursorModes = lookupUint(dict.get(), "AvailableCursorModes");
    guint32 sourceTypes = lookupUint(dict.get(), "AvailableSourceTypes");
    // Matching signals by the portal's unique name needs no tracking of who
    // owns its well-known name (the call above started it if it was not running).
    VariantRef owner(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err));
    if (!owner) {
        GErrorPtr errOwner(err);
        finish(Outcome::NoPortal,
               std::string("the screen-cast portal left the bus: ") + (err ? err->message : "?"));
        return;
    }
    const gchar* unique = nullptr;
    g_variant_get(owner.get(), "(&s)", &unique);
    portal = unique;
    if (version == 0) {
        finish(Outcome::NoPortal, "the screen-cast portal has no backend for this desktop");
        return;
    }
    if (!(sourceTypes & wantedType())) {
        // A backend that shares windows only cannot serve a mirroring of the
        // screen: as if none. One without windows fails a window's share.
        if (ask.window)
            finish(Outcome::Failed, "the screen-cast portal offers no windows, only whole screens");
        else
            finish(Outcome::NoPortal, "the screen-cast portal offers no monitors");
        return;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    std::string sessionToken = newToken("session");
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(sessionToken.c_str()));
    request(Step::CreateSession, "CreateSession", g_variant_new("(a{sv})", &options));
}

// Subscribes to the Response of the request the call creates, then calls: the
// answer cannot come before we listen for it.
void PortalSession::State::request(Step next, const char* method, GVariant* parameters) {
    g_variant_ref_sink(parameters);
    VariantRef owned(parameters);
    std::string handleToken = newToken("request");
    // The options are the last argument of every call here.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    gsize n = g_variant_n_children(parameters);
    for (gsize i = 0; i < n; ++i) {
        VariantRef child(g_variant_get_child_value(parameters, i));
        if (i + 1 < n) {
            g_variant_builder_add_value(&args, child.get());
            continue;
        }
        GVariantDict dict;
        g_variant_dict_init(&dict, child.get());
        g_variant_dict_insert(&dict, "handle_token", "s", handleToken.c_str());
        g_variant_builder_add_value(&args, g_variant_dict_end(&dict));
    }
    step = next;
    requestPath = std::string(kPortalPath) + "/request/" + sender + "/" + handleToken;
    auto subscribe = [this](const std::string& path) {
        return g_dbus_connection_signal_subscribe(
            bus, portal.c_str(), kRequest, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* params, gpointer self) {
                guint32 code = 2;
                GVariant* results = nullptr;
                g_variant_get(params, "(u@a{sv})", &code, &results);
                VariantRef owner(results);
                static_cast<State*>(self)->onResponse(code, results);
            },
            this, nullptr);
    };
    // The match rule goes to the bus synchronously before the call is made
    // (the subscription's own rule would be added asynchronously).
    std::string rule = std::string("type='signal',sender='") + portal + "',interface='" + kRequest +
                       "',member='Response',path='" + requestPath + "'";
    GError* err = nullptr;
    VariantRef added(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, &err));
    if (!added) {
        GErrorPtr owner(err);
        finish(Outcome::Failed,
               std::string("the session bus refuses to pass the portal's answer: ") +
                   (err ? err->message : "?"));
        return;
    }
    responseWatch = subscribe(requestPath);
    VariantRef reply(g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, kScreenCast, method, g_variant_builder_end(&args),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err));
    if (!reply) {
        GErrorPtr owner(err);
        finish(missingPortal(err) ? Outcome::NoPortal : Outcome::Failed,
               std::string("the screen-cast portal refuses ") + method + ": " +
                   (err ? err->message : "?"));
        return;
    }
    requestPending = true;
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // Portals before version 0.9 chose the path themselves.
    if (requestPath != handle) {
        g_dbus_connection_signal_unsubscribe(bus, responseWatch);
        requestPath = handle;
        responseWatch = subscribe(requestPath);
    }
}

void PortalSession::State::onResponse(guint32 code, GVariant* results) {
    TC_ASSERT_ON(loopThread);
    if (responseWatch) g_dbus_connection_signal_unsubscribe(bus, responseWatch);
    responseWatch = 0;
    requestPending = false;
    if (isFinished()) return;
    static const char* const kSteps[] = {"session", "source choice", "share"};
    const char* what = kSteps[static_cast<int>(step)];
    if (code == 1) {
        finish(Outcome::Cancelled, std::string("the screen share was cancelled (") + what + ")");
        return;
    }
    if (code != 0) {
        finish(Outcome::Refused, std::string("the screen-cast portal refused the ") + what +
                                     " (response " + std::to_string(code) + ")");
        return;
    }
    GVariantBuilder options;
    switch (step) {
        case Step::CreateSession: {
            std::string handle = lookupString(results, "session_handle");
            if (handle.empty() || !g_variant_is_object_path(handle.c_str())) {
                finish(Outcome::Failed, "the screen-cast portal made a session without a handle");
                return;
            }
            {
                threadcheck::MutexLock guard(lock);
                sessionPath = handle;
            }
            closedWatch = g_dbus_connection_signal_subscribe(
                bus, portal.c_str(), kSession, "Closed", sessionPath.c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant*, gpointer self) { static_cast<State*>(self)->onClosed(); },
                this, nullptr);
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(wantedType()));
            g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
            // The cursor belongs in the picture; where it cannot be, a picture without it.
            if (version >= 2 && (cursorModes & kCursorEmbedded))
                g_variant_builder_add(&options, "{sv}", "cursor_mode",
                                      g_variant_new_uint32(kCursorEmbedded));
            else if (version >= 2 && (cursorModes & kCursorHidden))
                g_variant_builder_add(&options, "{sv}", "cursor_mode",
                                      g_variant_new_uint32(kCursorHidden));
            if (version >= 4 && !ask.window) {
                g_variant_builder_add(&options, "{sv}", "persist_mode",
                                      g_variant_new_uint32(kPersistUntilRevoked));
                if (!ask.restoreToken.empty())
                    g_variant_builder_add(&options, "{sv}", "restore_token",
                                          g_variant_new_string(ask.restoreToken.c_str()));
            }
            request(Step::SelectSources, "SelectSources",
                    g_variant_new("(oa{sv})", sessionPath.c_str(), &options));
            return;
        }
        case Step::SelectSources:
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            // With the program's window named, the desktop shows its dialog over
            // it, as that window's own.
            request(Step::Start, "Start",
                    g_variant_new("(osa{sv})", sessionPath.c_str(), ask.parentWindow.c_str(), &options));
            return;
        case Step::Start: {
            VariantRef streams(
                g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
            if (!streams || g_variant_n_children(streams.get()) == 0) {
                finish(Outcome::NoStream, "the screen-cast portal granted the share but started no stream");
                return;
            }
            // The stream of the type asked for where several come (a backend may
            // add others); a stream that names no type counts as the one asked for.
            guint32 node = 0;
            GVariant* props = nullptr;
            const gsize count = g_variant_n_children(streams.get());
            for (gsize i = 0; i < count; ++i) {
                guint32 n = 0;
                GVariant* p = nullptr;
                g_variant_get_child(streams.get(), i, "(u@a{sv})", &n, &p);
                guint32 type = wantedType();
                g_variant_lookup(p, "source_type", "u", &type);
                if (type == wantedType() || i + 1 == count) {
                    node = n;
                    props = p;
                    break;
                }
                g_variant_unref(p);
            }
            VariantRef owner(props);
            gint32 w = 0, h = 0;
            g_variant_lookup(props, "size", "(ii)", &w, &h);
            {
                threadcheck::MutexLock guard(lock);
                result.node = node;
                result.width = w;
                result.height = h;
                result.restoreToken = lookupString(results, "restore_token");
            }
            finish(Outcome::Granted, {});
            return;
        }
    }
}

void PortalSession::State::onClosed() {
    TC_ASSERT_ON(loopThread);
    if (closedWatch) g_dbus_connection_signal_unsubscribe(bus, closedWatch);
    closedWatch = 0;
    sessionGone = true;
    if (isGranted()) {
        if (closed) closed("the desktop ended the screen share");
        return;
    }
    finish(Outcome::Closed, "the desktop closed the screen-cast session while it was being set up");
}

void PortalSession::State::finish(Outcome outcome, std::string error) {
    TC_ASSERT_ON(loopThread);
    if (responseWatch) g_dbus_connection_signal_unsubscribe(bus, responseWatch);
    responseWatch = 0;
    threadcheck::MutexLock guard(lock);
    if (finished) return;
    finished = true;
    result.outcome = outcome;
    result.error = std::move(error);
    finishedSignal.notify_all();
}

void PortalSession::State::farewell() {
    // The loop thread, or the one that ends the loop after it has ended.
    TC_ASSERT_ON(loopThread);
    if (!bus) return;
    if (responseWatch) g_dbus_connection_signal_unsubscribe(bus, responseWatch);
    if (closedWatch) g_dbus_connection_signal_unsubscribe(bus, closedWatch);
    responseWatch = closedWatch = 0;
    // A start given up (time-out, the program ending) while the desktop still
    // asks the user: its request is withdrawn, which takes the dialog away.
    if (requestPending)
        g_dbus_connection_call(bus, kPortalName, requestPath.c_str(), kRequest, "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                               nullptr, nullptr);
    requestPending = false;
    if (!sessionPath.empty() && !sessionGone)
        g_dbus_connection_call(bus, kPortalName, sessionPath.c_str(), kSession, "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                               nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
}

std::unique_ptr<PortalSession> PortalSession::open(PumpLoop& loop, const Ask& ask,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   ClosedFunc closed, Result& result,
                                                   const std::atomic<bool>* abandon) {
    // The conversation runs on the loop thread while this one waits.
    TC_ASSERT_NOT_ON(loop.role());
    auto* state = new State(loop.role(), ask, std::move(closed));
    loop.post([state] { state->begin(); });
    bool granted = false;
    {
        threadcheck::MutexLock guard(state->lock);
        const auto abandoned = [abandon] { return abandon && abandon->load(); };
        // In slices, so that an abandon is seen while the user sits in the dialog.
        while (!state->finished && !abandoned() && std::chrono::steady_clock::now() < deadline)
            state->finishedSignal.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + kAbandonPoll));
        if (!state->finished) {
            // The user may still be in the dialog: whatever comes now is not waited for.
            state->finished = true;
            state->result.outcome = abandoned() ? Outcome::Cancelled : Outcome::TimedOut;
            state->result.error =
                abandoned() ? "the program is ending: the screen-cast portal is no longer waited for"
                            : "no answer from the screen-cast portal in time (is its dialog still open?)";
        }
        result = state->result;
        granted = result.outcome == Outcome::Granted;
    }
    if (!granted) {
        loop.post([state] {
            state->farewell();
            delete state;
        });
        return nullptr;
    }
    return std::unique_ptr<PortalSession>(new PortalSession(loop, state, result.node));
}

PortalSession::~PortalSession() {
    // Copied to a local because the posted task may run after this object is gone, so it must not
    // reach the state through `this`.
    State* state = m_state;
    m_loop.post([state] {
        state->farewell();
        delete state;
    });
}

int PortalSession::openRemote(std::string* error) {
    // bus and sessionPath were written before open() returned and stay as they
    // are until the farewell, which comes after this object is gone.
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    std::string path;
    {
        threadcheck::MutexLock guard(m_state->lock);
        path = m_state->sessionPath;
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    VariantRef reply(g_dbus_connection_call_with_unix_fd_list_sync(
        m_state->bus, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", path.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err));
    GObjectRef<GUnixFDList> fdOwner(fds);
    if (!reply) {
        GErrorPtr owner(err);
        *error = std::string("the screen-cast portal gives no PipeWire connection: ") +
                (err ? err->message : "?");
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    int fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
    if (fd < 0) {
        GErrorPtr owner(err);
        *error = std::string("the screen-cast portal's PipeWire connection did not arrive: ") +
                (err ? err->message : "no descriptor");
    }
    return fd;
}

}  // namespace mediapump
