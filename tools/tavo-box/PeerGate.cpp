/*
 * Each packet is checked against the call's peer address, and RTP also against one SSRC lock per
 * kind; every refusal ends in drop(), which counts it and may leave one log line for takeLogLine()
 * to fetch. Opening or closing a call resets the locks and the report target, while the drop
 * counts and log limits run on across calls.
 */
#include "PeerGate.h"

namespace box {

void PeerGate::open(const std::string& peerAddress) {
    m_peer = peerAddress;
    m_media = {};
    m_rtx = {};
    m_target.clear();
}

void PeerGate::close() {
    m_peer.clear();
    m_media = {};
    m_rtx = {};
    m_target.clear();
}

bool PeerGate::acceptRtp(const std::string& host, uint16_t port, uint32_t ssrc, Kind kind, int64_t nowUs) {
    if (m_peer.empty() || host != m_peer) return drop(host, port, nowUs);
    if (!accept(kind == Kind::Media ? m_media : m_rtx, ssrc, nowUs)) return drop(host, port, nowUs);
    return true;
}

bool PeerGate::acceptOther(const std::string& host, uint16_t port, int64_t nowUs) {
    return !m_peer.empty() && host == m_peer ? true : drop(host, port, nowUs);
}

bool PeerGate::acceptRtcp(const std::string& host, uint16_t port, bool senderReport, int64_t nowUs,
                          std::string* target) {
    if (m_peer.empty() || host != m_peer) return drop(host, port, nowUs);
    // The first sender report names the port; later ones never move it.
    if (senderReport && m_target.empty()) {
        m_target = host + ":" + std::to_string(port);
        *target = m_target;
    }
    return true;
}

bool PeerGate::accept(Lock& lock, uint32_t ssrc, int64_t nowUs) {
    // Only packets of the locked SSRC renew lastUs, so a rival stream cannot prolong or shorten
    // the wait. With the last one at 5.0 s, another SSRC is refused at 6.0 s exactly and takes the
    // lock just after.
    if (!lock.locked || (ssrc != lock.ssrc && nowUs - lock.lastUs > kRelockAfterUs)) {
        lock.locked = true;
        lock.ssrc = ssrc;
    }
    if (ssrc != lock.ssrc) return false;
    lock.lastUs = nowUs;
    return true;
}

// Returns false on every path, so callers can return its result as their refusal.
bool PeerGate::drop(const std::string& host, uint16_t port, int64_t nowUs) {
    ++m_foreign;
    auto it = m_sources.find(host);
    if (it == m_sources.end()) {
        // The table forgets addresses not logged for a minute; past its bound
        // new ones are counted, not logged.
        if (m_sources.size() >= kSourcesRemembered) {
            for (auto s = m_sources.begin(); s != m_sources.end();)
                s = !s->second.loggedUs || nowUs - s->second.loggedUs >= kLogEveryUs ? m_sources.erase(s) : std::next(s);
        }
        if (m_sources.size() >= kSourcesRemembered) return false;
        it = m_sources.emplace(host, Source{}).first;
    }
    Source& s = it->second;
    ++s.dropped;
    if (s.loggedUs && nowUs - s.loggedUs < kLogEveryUs) return false;
    if (!m_windowUs || nowUs - m_windowUs >= kLogEveryUs) {
        m_windowUs = nowUs;
        m_linesInWindow = 0;
    }
    // loggedUs stays unchanged here, so this source can be logged at its first drop in the next
    // window.
    if (m_linesInWindow >= kLogLinesPerMinute) return false;
    ++m_linesInWindow;
    s.loggedUs = nowUs;
    // There is one slot: a line not yet taken is overwritten.
    m_logSource = host + ":" + std::to_string(port);
    m_logCount = s.dropped;
    return false;
}

bool PeerGate::takeLogLine(std::string* line) {
    if (m_logSource.empty()) return false;
    *line = "from " + m_logSource + " dropped: not the call's sender (" + std::to_string(m_logCount) +
            " from that address so far)";
    m_logSource.clear();
    return true;
}

}  // namespace box
