// Byte builders for what a box sends to the control library, and readers for
// what the library sends, written from the wire layout (28-byte big-endian
// header, then the body) without the library's codec.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace box_messages {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoginRqst = 0x15001, kLoginRsp = 0x15002, kSetupRqst = 0x15005, kSetupRsp = 0x15006,
                   kConnectRqst = 0x15007, kModifyRqst = 0x15009, kHangupRqst = 0x1500B, kIFrameRqst = 0x1500D;
constexpr size_t kLoginSize = 412, kSetupSize = 1936, kConnectSize = 1200, kModifySize = 1200, kHangupSize = 36;

inline void putBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
inline std::string text(const Bytes& b, size_t at, size_t room) {
    std::string s(reinterpret_cast<const char*>(&b.at(at)), room);
    return s.substr(0, s.find('\0'));
}
inline bool allBytes(const Bytes& b, size_t from, size_t to, uint8_t value) {
    for (size_t i = from; i < to; ++i) {
        if (b.at(i) != value) return false;
    }
    return true;
}

// Header with `type` and a zero body of `bodyLen` bytes.
inline Bytes message(uint32_t type, uint32_t bodyLen) {
    Bytes b(28 + bodyLen, 0);
    b[1] = 1;  // version
    putBe32(b, 4, type);
    putBe32(b, 8, 1);  // sender: the box
    putBe32(b, 24, bodyLen);
    return b;
}

inline Bytes loginRsp(int32_t result, uint32_t callId) {
    Bytes b = message(kLoginRsp, 132);
    putBe32(b, 28, static_cast<uint32_t>(result));
    putBe32(b, 32, 0x55);  // auxId
    putBe32(b, 36, callId);
    return b;
}

inline Bytes withCall(uint32_t type, uint32_t bodyLen, uint32_t callId, uint32_t callSeq) {
    Bytes b = message(type, bodyLen);
    putBe32(b, 28, callId);
    putBe32(b, 32, callSeq);
    return b;
}

// _MediaDesp at body offset 12: audioAddr.port at +40, videoAddr.port at +84.
inline Bytes setupRsp(uint32_t callId, uint32_t callSeq, int32_t result, uint32_t videoPort, uint32_t audioPort) {
    Bytes b = withCall(kSetupRsp, 1176, callId, callSeq);
    putBe32(b, 28 + 8, static_cast<uint32_t>(result));
    putBe32(b, 28 + 12, 3);
    putBe32(b, 28 + 12 + 40, audioPort);
    putBe32(b, 28 + 12 + 84, videoPort);
    return b;
}

// _MediaDesp at body offset 8: videoFormat.width at +60, height at +64.
inline Bytes modifyRqst(uint32_t callId, uint32_t callSeq, int32_t width) {
    Bytes b = withCall(kModifyRqst, 1172, callId, callSeq);
    putBe32(b, 28 + 8, 3);
    putBe32(b, 28 + 8 + 60, static_cast<uint32_t>(width));
    putBe32(b, 28 + 8 + 64, static_cast<uint32_t>(width));
    return b;
}

inline Bytes hangupRqst(uint32_t callId, uint32_t callSeq) { return withCall(kHangupRqst, 8, callId, callSeq); }
inline Bytes iframeRqst(uint32_t callId, uint32_t callSeq) { return withCall(kIFrameRqst, 8, callId, callSeq); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace box_messages
