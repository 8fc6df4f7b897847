/*
 * Collects what the library's callbacks report and puts its result codes into words and exit
 * codes. The callbacks store their news under one lock and wake the main thread, which sleeps in
 * the two wait methods and then reads or takes the stored state. For the codes, small lookup
 * functions return null for what they do not cover, so the message functions can ask them in turn
 * and fall back to a text with the number. Texts and exit codes are chosen separately, so a new
 * code needs a place in both.
 */
#include "CliSession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Codes the library itself produces, whichever operation returned them.
const char* localFailure(int code) {
    // Null means that the code is not listed here; loginFailure and setupFailure then blame the
    // box and print the number.
    switch (code) {
        case CONDUCTOR_FAILED:
            return "no session or call with the box";
        case CONDUCTOR_NULL_RECORD:
            return "no connection to the box";
        case CONDUCTOR_NOT_STARTED:
            return "the signalling thread is not running";
        case CONDUCTOR_CONNECT_FAILED:
            return "the box cannot be reached or the connection was lost";
        case CONDUCTOR_TOO_SHORT:
        case CONDUCTOR_UNDECODABLE:
            return "the box sent a message that could not be read";
        case CONDUCTOR_UNKNOWN_CALL:
            return "the box named a call this client does not have";
        case CONDUCTOR_NO_ANSWER:
            return "the box did not answer within 10 seconds";
        case CONDUCTOR_BAD_ADDRESS:
            return "not an IPv4 address";
        default:
            return nullptr;
    }
}

const char* const kNoPicture =
    "the desktop sends no picture of the screen: the capture on this computer delivered none (the log names the "
    "capture and what it negotiated)";

// What failed on this computer, not at the box.
const char* thisComputer(int code) {
    // isLocalFailure tests this result for null, so a case added here also makes that function
    // return true for its code.
    switch (code) {
        case CONDUCTOR_SHARE_REFUSED:
            return "the screen share was refused on this computer (its dialog was cancelled, or the "
                   "desktop declined)";
        case CONDUCTOR_CAPTURE_FAILED:
            return "the screen could not be captured or encoded on this computer (the log says why)";
        case CONDUCTOR_NO_PICTURE:
            return kNoPicture;
        case CONDUCTOR_SHARE_CANCELLED:
            return "the screen share was cancelled in the desktop's dialog on this computer";
        case CONDUCTOR_NO_SCREEN_SHARE:
            return "this desktop has no screen-share service";
        case CONDUCTOR_NO_SHARE_STREAM:
            return "the desktop granted the screen share but gave no stream of the screen (try again; "
                   "if it persists, log in to the desktop again)";
        default:
            return nullptr;
    }
}

// The package to install, or the three to choose from for a desktop not known.
std::string noScreenShare(const char* sharePackage) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // The variable may be unset, and a std::string must not be built from null. The cut at 64
    // bytes keeps a long value from swamping the message.
    std::string text = "this desktop (XDG_CURRENT_DESKTOP=" +
                       std::string(desktop ? desktop : "").substr(0, 64) +
                       ") has no screen-share service: install ";
    if (sharePackage)
        text += std::string("the package ") + sharePackage;
    else
        text += "its screen-cast portal backend (xdg-desktop-portal-gnome for GNOME, xdg-desktop-portal-kde "
                "for KDE Plasma, xdg-desktop-portal-wlr for sway and other wlroots desktops)";
    return text + ", then log in again";
}

}  // namespace

bool isLocalFailure(int code) { return thisComputer(code) != nullptr; }

std::string loginFailure(int code) {
    if (const char* text = localFailure(code)) return text;
    return "the box refused the login (code " + std::to_string(code) + ")";
}

std::string setupFailure(int code, const char* sharePackage) {
    if (code == CONDUCTOR_SCREEN_FULL) return "the box's screen is full, try again later";
    // Has to come before thisComputer, which knows this code too but has a shorter text that names
    // no package to install.
    if (code == CONDUCTOR_NO_SCREEN_SHARE) return noScreenShare(sharePackage);
    if (const char* text = thisComputer(code)) return text;
    if (const char* text = localFailure(code)) return text;
    return "the box refused the mirroring (code " + std::to_string(code) + ")";
}

// The order carries meaning: several codes get words here that fit a running call, before the
// general lookups would answer. CONDUCTOR_CONNECT_FAILED, for one, reads as an interruption, where
// localFailure would say that the box cannot be reached.
std::string endReason(Reason reason, const char* sharePackage) {
    if (reason == 2) return "the box ended the mirroring";
    if (reason == CONDUCTOR_NO_SCREEN_SHARE) return noScreenShare(sharePackage);
    if (reason == CONDUCTOR_SHARE_CANCELLED || reason == CONDUCTOR_NO_SHARE_STREAM) return thisComputer(reason);
    if (reason == CONDUCTOR_SCREEN_FULL) return "the box's screen is full, try again later";
    if (reason == CONDUCTOR_CONNECT_FAILED) return "the connection to the box was interrupted";
    if (reason == CONDUCTOR_SHARE_REFUSED) return "the desktop ended the screen share on this computer";
    if (reason == CONDUCTOR_CAPTURE_FAILED) return "the capture on this computer failed (the log says why)";
    if (reason == CONDUCTOR_NO_PICTURE) return kNoPicture;
    if (const char* text = localFailure(reason))
        return std::string("the connection to the box was interrupted: ") + text;
    return "the connection to the box was interrupted (code " + std::to_string(reason) + ")";
}

// Codes without a line of their own, CONDUCTOR_NO_ANSWER among them, end as kExitSetup.
CliExit exitForSetup(int code) {
    if (code == CONDUCTOR_SCREEN_FULL) return kExitScreenFull;
    if (code == CONDUCTOR_SHARE_REFUSED) return kExitShareRefused;
    if (code == CONDUCTOR_CAPTURE_FAILED) return kExitMedia;
    if (code == CONDUCTOR_NO_PICTURE) return kExitNoPicture;
    if (code == CONDUCTOR_SHARE_CANCELLED) return kExitShareCancelled;
    if (code == CONDUCTOR_NO_SCREEN_SHARE) return kExitNoScreenShare;
    if (code == CONDUCTOR_NO_SHARE_STREAM) return kExitNoShareStream;
    return kExitSetup;
}

// Differs from exitForSetup in two points: reason 2 has its own exit code, and what is not listed
// counts as a lost connection.
CliExit exitForEnd(Reason reason) {
    if (reason == 2) return kExitBoxEnded;
    if (reason == CONDUCTOR_SCREEN_FULL) return kExitScreenFull;
    if (reason == CONDUCTOR_SHARE_REFUSED) return kExitShareRefused;
    if (reason == CONDUCTOR_CAPTURE_FAILED) return kExitMedia;
    if (reason == CONDUCTOR_NO_PICTURE) return kExitNoPicture;
    if (reason == CONDUCTOR_SHARE_CANCELLED) return kExitShareCancelled;
    if (reason == CONDUCTOR_NO_SCREEN_SHARE) return kExitNoScreenShare;
    if (reason == CONDUCTOR_NO_SHARE_STREAM) return kExitNoShareStream;
    return kExitLost;
}

// The top byte, the next byte and the low 16 bits become the three parts: 0x02010005 gives 2.1.5.
std::string versionText(uint32_t version) {
    return std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xff) + "." +
           std::to_string(version & 0xffff);
}

CliSession::CliSession() { m_mainThread.bind(); }

void CliSession::serverFound(const ServerRecord* record) {
    if (!record) return;
    const std::string ipv4(record->ipv4, strnlen(record->ipv4, sizeof record->ipv4));
    // A box without a serial is known by the address it answered from.
    std::string key(record->serial, strnlen(record->serial, sizeof record->serial));
    // Without this, boxes that send no serial would share the empty key and be merged into one.
    if (key.empty()) key = "@" + ipv4 + ":" + std::to_string(record->port);
    threadcheck::MutexLock guard(m_lock);
    auto known = m_bySerial.find(key);
    if (known == m_bySerial.end()) {
        // The limit holds back new boxes only; a box already listed can still gain addresses after
        // m_capped is set.
        if (m_found.size() >= kMaxBoxes) {
            m_capped = true;
            return;
        }
        // The index stays right because boxes are only appended to m_found, not removed or
        // reordered; it must be taken before push_back raises the size.
        m_bySerial.emplace(key, m_found.size());
        m_found.push_back(FoundBox{*record, {{ipv4, record->port}}});
        m_changed.notify_all();
        return;
    }
    FoundBox& box = m_found[known->second];
    // A repeated answer changes nothing, so it leaves without waking the waiting thread.
    for (const auto& a : box.addresses) {
        if (a.first == ipv4 && a.second == record->port) return;
    }
    if (box.addresses.size() >= kMaxAddresses) return;
    box.addresses.emplace_back(ipv4, record->port);
    m_changed.notify_all();
}

void CliSession::callEnd(const Reason& reason) {
    threadcheck::MutexLock guard(m_lock);
    // Nothing clears this value, so from now on waitForEvent returns it at once; a later callEnd
    // replaces it.
    m_callEnd = reason;
    m_changed.notify_all();
}

void CliSession::callUpdate(bool fullscreen) {
    threadcheck::MutexLock guard(m_lock);
    m_updates.push_back(fullscreen);
    m_changed.notify_all();
}

void CliSession::mirrorState(int32_t state, int32_t reason) {
    threadcheck::MutexLock guard(m_lock);
    m_states.emplace_back(state, reason);
    m_changed.notify_all();
}

std::vector<std::pair<int32_t, int32_t>> CliSession::takeStates() {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock guard(m_lock);
    std::vector<std::pair<int32_t, int32_t>> out;
    // The swap empties the member and hands over its contents in one step under the lock, so no
    // state is lost or delivered twice.
    out.swap(m_states);
    return out;
}

std::vector<FoundBox> CliSession::found() const {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock guard(m_lock);
    return m_found;
}

bool CliSession::capped() const {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock guard(m_lock);
    return m_capped;
}

std::optional<ServerRecord> CliSession::waitForBox(const std::string& ipv4,
                                                   std::chrono::milliseconds limit) {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock lock(m_lock);
    std::optional<ServerRecord> hit;
    // The condition is tested before sleeping, so a box found earlier is returned without delay,
    // and once more when the limit runs out. While asleep the wait releases m_lock, which lets
    // serverFound store the next answer.
    m_changed.wait_for(lock, limit, [&]() TC_REQUIRES(m_lock) {
        for (const FoundBox& box : m_found) {
            for (const auto& a : box.addresses) {
                if (a.first != ipv4) continue;
                // The stored record holds the address of the first answer, so the copy gets the
                // one asked for. If the box answered from this address on several ports, the
                // earliest counts.
                hit = box.record;
                std::snprintf(hit->ipv4, sizeof hit->ipv4, "%s", a.first.c_str());
                hit->port = a.second;
                return true;
            }
        }
        return false;
    });
    return hit;
}

// An empty result means either that the limit passed or that updates or states are waiting. The
// caller has to take both after each return: whatever is left in m_updates or m_states makes the
// next call return at once.
std::optional<Reason> CliSession::waitForEvent(std::chrono::milliseconds limit) {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock lock(m_lock);
    m_changed.wait_for(lock, limit,
                       [&]() TC_REQUIRES(m_lock) { return m_callEnd.has_value() || !m_updates.empty() || !m_states.empty(); });
    return m_callEnd;
}

std::vector<bool> CliSession::takeUpdates() {
    TC_ASSERT_ON(m_mainThread);
    threadcheck::MutexLock guard(m_lock);
    std::vector<bool> out;
    out.swap(m_updates);
    return out;
}
