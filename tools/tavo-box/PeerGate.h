// Which media packets the box believes: only those from the IP address of the
// call's signalling peer (the TCP connection both sides agreed on), and of
// those only the stream the box locked onto after the setup: the first SSRC of
// each kind (media, retransmission) that comes from that address. Everything
// else is dropped before the jitter buffer and counted; the box's own reports
// go only to that address, to the port its first sender report came from. With
// no call nothing is believed.
//
// A locked SSRC silent for over a second gives way to the next one from the
// same address: the sender's media restarted (the pump's retransmission sender
// gets a new SSRC when its video branch is rebuilt within a call).
//
// Pure: no sockets, no clock of its own (monotonic microseconds passed in).
// Not thread-safe: its owner guards it with its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace box {

class PeerGate {
public:
    static constexpr int64_t kRelockAfterUs = 1000 * 1000;
    // Dropped packets are logged once a minute per source address, and at
    // most kLogLinesPerMinute lines a minute in all (a forged source address
    // costs nothing); the rest is counted.
    static constexpr int64_t kLogEveryUs = 60 * 1000 * 1000;
    static constexpr int kLogLinesPerMinute = 16;
    static constexpr size_t kSourcesRemembered = 1024;

    // A call from `peerAddress` (IPv4, dotted): its streams are learned afresh.
    void open(const std::string& peerAddress);
    // No call: nothing is believed, and no report goes anywhere.
    void close();
    bool isOpen() const { return !m_peer.empty(); }

    enum class Kind { Media, Retransmission };
    // An RTP packet from host:port. False: drop it (counted).
    bool acceptRtp(const std::string& host, uint16_t port, uint32_t ssrc, Kind kind, int64_t nowUs);
    // A datagram at an RTP port that is not RTP: believed (and left to the
    // session to drop) only from the peer.
    bool acceptOther(const std::string& host, uint16_t port, int64_t nowUs);
    // An RTCP packet from host:port; `senderReport` when its first packet is
    // one. False: drop it (counted). True with *target set when the box's
    // reports go there from now on ("host:port").
    bool acceptRtcp(const std::string& host, uint16_t port, bool senderReport, int64_t nowUs, std::string* target);

    // Where the box's reports go ("host:port"); empty: nowhere.
    const std::string& reportTarget() const { return m_target; }
    uint64_t foreignPackets() const { return m_foreign; }
    // True when a dropped packet is to be logged: *line says where it came
    // from and how many came from that address so far.
    bool takeLogLine(std::string* line);

private:
    struct Lock {
        bool locked = false;
        uint32_t ssrc = 0;
        int64_t lastUs = 0;
    };
    struct Source {
        uint64_t dropped = 0;
        int64_t loggedUs = 0;  // 0: never
    };
    bool accept(Lock& lock, uint32_t ssrc, int64_t nowUs);
    bool drop(const std::string& host, uint16_t port, int64_t nowUs);

    std::string m_peer;  // empty: no call
    Lock m_media, m_rtx;
    std::string m_target;
    uint64_t m_foreign = 0;
    std::map<std::string, Source> m_sources;  // by address
    int64_t m_windowUs = 0;                   // the minute the lines are counted in
    int m_linesInWindow = 0;
    std::string m_logSource;                  // non-empty: a log line waits
    uint64_t m_logCount = 0;
};

}  // namespace box
