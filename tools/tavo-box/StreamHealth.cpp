#include "StreamHealth.h"

#include <algorithm>

namespace box {

bool StreamHealth::arrival(uint32_t ssrc, uint32_t rtpTime, int64_t nowUs) {
    if (!m_haveTransit || ssrc != m_transitSsrc) {
        m_haveTransit = true;
        m_transitSsrc = ssrc;
        m_lastRtpTime = rtpTime;
        m_rtpTime = 0;
        m_minTransitUs = nowUs;
        m_staleSinceUs = 0;
        return true;
    }
    m_rtpTime += int32_t(rtpTime - m_lastRtpTime);
    m_lastRtpTime = rtpTime;
    const int64_t transit = nowUs - m_rtpTime * 1000000 / 90000;
    m_minTransitUs = std::min(m_minTransitUs, transit);
    if (transit - m_minTransitUs <= kStaleAfterUs) {
        m_staleSinceUs = 0;
        return true;
    }
    if (!m_staleSinceUs) {
        m_staleSinceUs = nowUs;
    } else if (nowUs - m_staleSinceUs > kStaleRunRebaseUs) {
        m_minTransitUs = transit;
        m_staleSinceUs = 0;
        return true;
    }
    ++m_counts.stalePackets;
    m_needKeyFrame = true;
    damaged(nowUs);
    request("stale pictures dropped", nowUs);
    return false;
}

bool StreamHealth::packet(uint32_t ssrc, uint16_t seq, int64_t nowUs) {
    bool began = false;
    // A new sender (or the same one started again) numbers its packets afresh.
    if (!m_haveSeq || ssrc != m_ssrc) {
        began = true;
        m_haveSeq = true;
        m_ssrc = ssrc;
        m_nextSeq = uint16_t(seq + 1);
        if (m_counts.keyFrames) expectKeyFrame();
    } else {
        const uint16_t gap = uint16_t(seq - m_nextSeq);
        if (gap < 0x8000) {  // else a late or repeated packet
            if (gap > 0) {
                m_counts.lostPackets += gap;
                m_needKeyFrame = true;
                damaged(nowUs);
                request("packets lost", nowUs);
            }
            m_nextSeq = uint16_t(seq + 1);
        }
    }
    // Packets keep coming but no key frame: the sender started before we listened
    // or the key frame was lost, and the depayloader drops all until one comes.
    if (m_needKeyFrame) {
        if (!m_needSinceUs) m_needSinceUs = nowUs;
        else if (nowUs - m_needSinceUs > kKeyFrameWaitUs) request("no key frame in the stream", nowUs);
    }
    return began;
}

void StreamHealth::depayloaderGap(int64_t nowUs) {
    // One comes as each stream is set up, before any picture; until its first
    // key frame the wait for it is judged in packet() instead.
    if (m_startWait) return;
    m_needKeyFrame = true;
    request("the depayloader found a gap", nowUs);
}

void StreamHealth::accessUnit(bool key, int sweep, int64_t nowUs) {
    // A sender with periodic intra refresh sends no key frame after a loss: the
    // picture is whole again once a sweep that began after the loss is complete.
    bool mended = false;
    if (!key && m_needKeyFrame && !m_startWait) {
        if (m_recoveryLeft >= 0 && m_counts.lostPackets != m_lostAtRecovery) m_recoveryLeft = -1;
        if (m_recoveryLeft > 0) {
            --m_recoveryLeft;
        } else if (m_recoveryLeft < 0 && sweep >= 0) {
            m_recoveryLeft = sweep;
            m_lostAtRecovery = m_counts.lostPackets;
        }
        if (m_recoveryLeft == 0) {
            mended = true;
            m_recoveryLeft = -1;
            ++m_counts.recoveries;
        }
    }
    if (key || mended) {
        if (key) ++m_counts.keyFrames;
        whole(nowUs);
        m_needKeyFrame = false;
        m_startWait = false;
        m_needSinceUs = 0;
    } else if (m_needKeyFrame && !m_startWait && m_recoveryLeft < 0) {
        request("no key frame seen yet", nowUs);
    }
}

void StreamHealth::expectKeyFrame() {
    m_needKeyFrame = true;
    m_startWait = true;
    m_needSinceUs = 0;
}

void StreamHealth::startCall(int64_t nowUs) {
    whole(nowUs);  // the call before's damage ends with it
    m_haveSeq = false;
    m_haveTransit = false;
    expectKeyFrame();
}

bool StreamHealth::takeRaised() {
    const bool raised = m_raised;
    m_raised = false;
    return raised;
}

bool StreamHealth::takeRequest(std::string* why) {
    if (m_requestWhy.empty()) return false;
    *why = m_requestWhy;
    m_requestWhy.clear();
    return true;
}

StreamFigures StreamHealth::figures(int64_t nowUs) const {
    StreamFigures f = m_counts;
    f.damagedMs = (m_damagedUs + (m_damagedSinceUs ? nowUs - m_damagedSinceUs : 0)) / 1000;
    return f;
}

void StreamHealth::request(const char* why, int64_t nowUs) {
    if (!m_requestWhy.empty() || (m_lastRequestUs && nowUs - m_lastRequestUs < kRequestGapUs)) return;
    m_lastRequestUs = nowUs;
    m_requestWhy = why;
    m_raised = true;
}

void StreamHealth::damaged(int64_t nowUs) {
    if (!m_damagedSinceUs) m_damagedSinceUs = nowUs;
}

void StreamHealth::whole(int64_t nowUs) {
    if (!m_damagedSinceUs) return;
    m_damagedUs += nowUs - m_damagedSinceUs;
    m_damagedSinceUs = 0;
}

}  // namespace box
