#include "CliSession.h"

#include <cstring>

std::string describeCode(int code) {
    switch (code) {
    case 0: return "ok";
    case 2: return "the box ended the mirroring";
    case -1: return "no session or call with the box";
    case -2: return "no connection to the box";
    case -6: return "the box cannot be reached or the connection was lost";
    case -8: return "a message was too short";
    case -9: return "the box refused the login";
    case -11: return "the box sent a message that could not be read";
    case -13: return "the box named a call it does not have";
    case -15: return "the box's screen is full, try again later";
    default: return "error " + std::to_string(code);
    }
}

void CliSession::serverFound(const ServerRecord* record) {
    if (!record) return;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const ServerRecord& r : m_found) {
        if (std::strncmp(r.ipv4, record->ipv4, sizeof r.ipv4) == 0 && r.port == record->port) return;
    }
    m_found.push_back(*record);
    m_changed.notify_all();
}

void CliSession::callEnd(const Reason& reason) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_callEnd = reason;
    m_changed.notify_all();
}

void CliSession::callUpdate(bool fullscreen) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_updates.push_back(fullscreen);
    m_changed.notify_all();
}

std::vector<ServerRecord> CliSession::found() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_found;
}

std::optional<ServerRecord> CliSession::waitForBox(const std::string& ipv4, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    std::optional<ServerRecord> hit;
    m_changed.wait_for(lock, limit, [&] {
        for (const ServerRecord& r : m_found) {
            if (ipv4 == r.ipv4) {
                hit = r;
                return true;
            }
        }
        return false;
    });
    return hit;
}

bool CliSession::waitForCallEnd(std::chrono::milliseconds limit, Reason& reason) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_changed.wait_for(lock, limit, [&] { return m_callEnd.has_value() || !m_updates.empty(); })) return false;
    if (!m_callEnd) return false;
    reason = *m_callEnd;
    return true;
}

std::vector<bool> CliSession::takeUpdates() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<bool> out;
    out.swap(m_updates);
    return out;
}
