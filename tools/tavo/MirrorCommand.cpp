/*
 * Carries a mirroring from its options to the exit code. run() calls configure(), findPort() when
 * no port was given, start() and mirrorUntilEnd(). The first three return -1 to go on, and a value
 * of 0 or more ends the command with that exit code. The order matters: local settings are checked
 * before the box is contacted, and m_host, m_ipv4, m_port and m_where are filled on the way for
 * the later steps. What the library reports is collected from the notify object on the main
 * thread.
 */
#include "MirrorCommand.h"

#include "BoxListing.h"
#include "DisplaySignal.h"
#include "ProgressLine.h"
#include "StopSignal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

using namespace std::chrono_literals;

// Dotted IPv4 text is handed back unchanged without a lookup; other text goes to getaddrinfo() and
// the first address found is used. `ipv4` is written only on success and `error` only on failure.
bool resolveIpv4(const std::string& host, std::string& ipv4, std::string* error) {
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        ipv4 = host;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the same address from being listed once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        *error = "cannot find the address of '" + host + "': " + gai_strerror(rc);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    // The cast holds because the hints allow AF_INET only. The address lies inside the list, so it
    // is turned into text before the list is freed.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(list);
    ipv4 = text;
    return true;
}

int MirrorCommand::run() {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    int selector = -3;
    // The results are not tested here, as the options have passed usageError(). "box:7000" gives
    // host "box" and port 7000; plain "box" gives port -1, which leads to findPort() below.
    splitHostPort(m_options.target, m_host, m_port);
    audioSelector(m_options.audio, selector);
    const int code = configure(selector);
    if (code >= 0) return code;
    std::string error;
    if (!resolveIpv4(m_host, m_ipv4, &error)) return fail(kExitConnect, error);

    ProgressLine progress(StopSignal::terminal());
    if (m_port < 0) {
        const int found = findPort(progress);
        if (found >= 0) return found;
    }
    // Built only now, when the port is known in both cases. It keeps the host as the user typed
    // it, for the messages.
    m_where = m_host + ":" + std::to_string(m_port);
    const int started = start(progress);
    if (started >= 0) return started;
    return mirrorUntilEnd();
}

// The order of the steps counts: the profile is chosen first, then its values are read back,
// changed by the overrides and set again. Choosing the profile later would work against that.
int MirrorCommand::configure(int selector) {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    Facade& f = m_facade;
    const MirrorOptions& o = m_options;
    const int devices = f.conductor->audioDeviceCount();
    // Device numbers run from 0, so with 2 devices 1 passes and 2 is refused. The negative
    // selectors pass this test whatever the count.
    if (selector >= devices) {
        return fail(kExitUsage, "no sound device " + std::to_string(selector) + " (" +
                                    std::to_string(devices) + " found, see `tavo audio-devices`)");
    }

    const std::string profiles = currentDir() + "/TavoClient.ini";
    if (::access("TavoClient.ini", R_OK) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int e = errno;
        std::string why = "cannot read the profile file " + profiles + ": " + std::strerror(e);
        if (!f.workdirGiven)
            why += " (no installed default at " + f.defaults + "/TavoClient.ini either; see --workdir)";
        else
            why += " (see --workdir)";
        return fail(kExitProfile, why);
    }
    struct stat st {};
    // access() also succeeds on a readable folder, so the file's type needs a test of its own.
    if (::stat("TavoClient.ini", &st) != 0 || !S_ISREG(st.st_mode))
        return fail(kExitProfile, "the profile file " + profiles + " is not a regular file");
    // A broken profile file can surface as an exception; it is turned into an exit code here
    // instead of leaving the command.
    try {
        if (f.conductor->setMirrorMode(modeNumber(o.mode)) != 0)
            return fail(kExitProfile, "cannot use the " + o.mode + " profile of " + profiles);
    } catch (const std::exception& e) {
        return fail(kExitProfile, "the profile file " + profiles + " is broken: " + e.what());
    }
    if (o.hasOverrides()) {
        MirrorParams run{};
        std::string error;
        // When mirrorParams() fails, applyOverrides() is not called and `error` stays empty; that
        // tells the two failures apart in the message.
        if (f.conductor->mirrorParams(&run) != 0 || !o.applyOverrides(run, &error))
            return fail(kExitUsage, error.empty() ? "cannot read the profile's values" : error);
        if (f.conductor->setMirrorParams(&run) != 0) {
            return fail(kExitMedia, "the media library refused " + std::to_string(run.width) + "x" +
                                        std::to_string(run.height) + " at " +
                                        std::to_string(run.framerate) + " fps, " +
                                        std::to_string(run.maxbitrate) + " kbit/s");
        }
    }
    const int screens = f.conductor->screenCount();
    if (screens <= 0) return fail(kExitMedia, "no screen to mirror (is DISPLAY set?)");
    if (o.screen < 0 || o.screen >= screens) {
        return fail(kExitUsage, "no screen " + std::to_string(o.screen) + " (" +
                                    std::to_string(screens) + " found)");
    }
    if (f.conductor->setScreen(o.screen) != 0)
        return fail(kExitMedia, "cannot use screen " + std::to_string(o.screen));
    if (!o.window.empty() && f.conductor->setShareWindow(o.window.c_str()) != 0)
        return fail(kExitMedia, "the media library cannot share the window '" + o.window + "'");
    if (f.conductor->setAudioDevice(selector) != 0) {
        return fail(kExitMedia, "cannot use the sound source " + o.audio);
    }
    return -1;
}

// Sends a probe to this one address and waits up to 3 seconds for its answer to reach the notify
// object. A given port skips this step, and with it the version check below.
int MirrorCommand::findPort(ProgressLine& progress) {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    Facade& f = m_facade;
    progress.step("asking " + m_host + " for its port");
    ServerRecord probe{};
    // snprintf() cuts the text to the fixed field and always terminates it.
    std::snprintf(probe.ipv4, sizeof probe.ipv4, "%s", m_ipv4.c_str());
    std::optional<ServerRecord> box;
    const int r = f.conductor->detectServer(&probe);
    if (r == 0) box = f.notify.waitForBox(m_ipv4, 3s);
    if (r != 0) {
        progress.done();
        // A positive result is an errno value, a negative one a code that loginFailure() puts into
        // words.
        return fail(kExitConnect,
                    "cannot ask " + m_host + " for its port: " +
                        (r > 0 ? std::string(std::strerror(r)) : loginFailure(r)));
    }
    if (!box) {
        progress.done();
        return fail(kExitNoBox, "no box answered at " + m_host);
    }
    m_port = box->port;
    progress.done("found \"" + printable(box->name, sizeof box->name) + "\" at " + m_ipv4 + ":" +
                  std::to_string(m_port) + ", version " + versionText(box->version));
    // Another version only brings a warning; the mirroring is still tried.
    if (box->version != 0x02000003) {
        std::cerr << "tavo: warning: the box's version is not 2.0.3; mirroring may not work\n";
    }
    return -1;
}

// Each failure calls progress.done() before fail(), so that the error does not land on the line
// still being redrawn.
int MirrorCommand::start(ProgressLine& progress) {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    Facade& f = m_facade;
    progress.step("connecting to " + m_where);
    int r = f.conductor->connectServer(m_ipv4.c_str(), static_cast<unsigned short>(m_port));
    if (r != 0) {
        progress.done();
        return fail(kExitConnect,
                    "mirroring failed, cannot log in to " + m_where + ": " + loginFailure(r));
    }
    if (m_options.resume) f.conductor->setResumeNotify(&f.notify);
    progress.step(m_options.window == kPickWindow
                      ? "logged in: pick the window to share (X11: click on it, Escape cancels; Wayland: in "
                        "the desktop's dialog)"
                      : "logged in, setting up the mirroring");
    r = f.conductor->startMirror();
    if (r != 0) {
        progress.done();
        // A full screen is told first, with its own exit code. Of the rest, local failures are
        // worded as this side's and the others as a refusal by the box.
        if (r == CONDUCTOR_SCREEN_FULL) return fail(kExitScreenFull, setupFailure(r));
        if (isLocalFailure(r))
            return fail(exitForSetup(r),
                        "mirroring failed: " + setupFailure(r, f.conductor->screenSharePackage()));
        return fail(exitForSetup(r), "the box did not accept the mirroring: " + setupFailure(r));
    }
    // A successful startMirror() is not taken as proof that the media runs. The mirroring has
    // begun by now, so it is stopped before returning.
    if (f.conductor->mediaPump() == nullptr || f.conductor->mediaPump()->isRunning() == 0) {
        progress.done();
        f.conductor->stopMirror();
        return fail(kExitMedia, "the media library did not start (its log says why)");
    }
    progress.done("mirroring to " + m_where + (m_options.duration > 0 ? "" : " (Ctrl-C stops)"));
    if (m_options.fullscreen) {
        r = f.conductor->requestFullscreen();
        // The stream is already up, so a failed full-screen request is only a warning.
        if (r != 0)
            std::cerr << "tavo: warning: cannot ask for full screen: " << setupFailure(r) << "\n";
    }
    return -1;
}

// Called on each round of the loop. take() clears the ask, so it is sent once and not repeated
// after a failure. SIGUSR1 followed by SIGUSR2 within one round sends only the normal-display
// request.
void MirrorCommand::askForDisplay() {
    const DisplaySignal::Ask ask = DisplaySignal::take();
    if (ask == DisplaySignal::Ask::None) return;
    const bool full = ask == DisplaySignal::Ask::FullScreen;
    const char* what = full ? "full screen" : "normal display";
    const int r = full ? m_facade.conductor->requestFullscreen() : m_facade.conductor->exitFullscreen();
    if (r != 0)
        std::cerr << "tavo: warning: cannot ask for " << what << ": " << setupFailure(r) << "\n";
    else
        std::cerr << "tavo: asked the box for " << what << "\n";
}

// Waits in slices of 100 ms, which bounds how late a stop request, a signal's ask or the end of
// the duration is noticed. The ways out of the loop all lead to stopMirror(). A stop request or an
// elapsed duration leaves the code at kExitOk; an end that was reported sets it through
// exitForEnd().
int MirrorCommand::mirrorUntilEnd() {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    Facade& f = m_facade;
    const StopsCleanly watched;
    // The duration counts from here, with the mirroring up: connecting is not part of it, but time
    // spent reconnecting is.
    const auto start = std::chrono::steady_clock::now();
    int code = kExitOk;
    for (;;) {
        const std::optional<Reason> ended = f.notify.waitForEvent(100ms);
        askForDisplay();
        // Pending display and connection reports are printed before `ended` is looked at, so those
        // that came just before the end still appear, and in front of it.
        for (bool full : f.notify.takeUpdates()) {
            std::cerr << "tavo: the box now shows the stream "
                      << (full ? "full screen" : "in a window") << "\n";
        }
        for (const auto& [state, reason] : f.notify.takeStates()) {
            if (state == CONDUCTOR_STATE_RECONNECTING)
                std::cerr << "tavo: " << endReason(reason) << "; reconnecting\n";
            else if (state == CONDUCTOR_STATE_MIRRORING)
                std::cerr << "tavo: mirroring to " << m_where << " again\n";
        }
        if (ended) {
            // The share of one window ends when it closes, as one the desktop ends.
            if (!m_options.window.empty() && *ended == CONDUCTOR_SHARE_REFUSED)
                std::cerr << "tavo: mirroring ended: the shared window closed (or the desktop ended the share)\n";
            else
                std::cerr << "tavo: mirroring ended: " << endReason(*ended, f.conductor->screenSharePackage()) << "\n";
            code = exitForEnd(*ended);
            break;
        }
        if (StopSignal::requested()) break;
        if (m_options.duration > 0 &&
            std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(m_options.duration)) {
            break;
        }
    }
    f.conductor->stopMirror();
    if (code == kExitOk) std::cerr << "tavo: stopped\n";
    return code;
}
