// What the scripted box sends, built byte by byte (not with the codec under test):
// big-endian integers, the 28-byte header, and the box's messages.
#pragma once

#include "ScriptedBox.h"

#include <cstring>
#include <string>

namespace tavo_test {

inline void putU32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}
inline uint32_t getU32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | uint32_t(b[at + 3]);
}

// Header (version 1, sender type 5 for the box) and a zero body of bodyLen bytes.
inline Bytes boxMessage(uint32_t msgType, uint32_t bodyLen) {
    Bytes m(28 + bodyLen, 0);
    m[1] = 1;
    putU32(m, 4, msgType);
    putU32(m, 8, 5);
    putU32(m, 24, bodyLen);
    return m;
}

inline Bytes loginRsp(int32_t result, uint32_t auxId, uint32_t callId, uint32_t bodyLen = 132) {
    Bytes m = boxMessage(0x15002, bodyLen);
    if (bodyLen >= 4) putU32(m, 28, uint32_t(result));
    if (bodyLen >= 12) putU32(m, 32, auxId), putU32(m, 36, callId);
    return m;
}

inline Bytes loginRefusedWithText(const std::string& text) {
    Bytes m = boxMessage(0x15002, 132);
    putU32(m, 28, uint32_t(-9));
    std::memcpy(m.data() + 32, text.data(), std::min<size_t>(text.size(), 127));
    return m;
}

// Setup call response: CallBase, result, _MediaDesp (type 3, ports at 40 and 84).
inline Bytes setupRsp(uint32_t callId, uint32_t callSeq, int32_t result, uint16_t videoPort = 5004,
                      uint16_t audioPort = 5006, uint32_t bodyLen = 1176) {
    Bytes m = boxMessage(0x15006, bodyLen);
    putU32(m, 28, callId), putU32(m, 32, callSeq), putU32(m, 36, uint32_t(result));
    if (bodyLen >= 1176) {
        const size_t desp = 28 + 12;
        putU32(m, desp, 3);
        putU32(m, desp + 40, audioPort);
        putU32(m, desp + 84, videoPort);
    }
    return m;
}

// Modify call request from the box: CallBase, _MediaDesp with type, width, height.
inline Bytes modifyRqst(uint32_t callId, uint32_t callSeq, uint32_t width, uint32_t height, uint32_t bodyLen = 1172) {
    Bytes m = boxMessage(0x15009, bodyLen);
    putU32(m, 28, callId), putU32(m, 32, callSeq);
    if (bodyLen >= 1172) {
        const size_t desp = 28 + 8;
        putU32(m, desp, 3);
        putU32(m, desp + 60, width);
        putU32(m, desp + 64, height);
    }
    return m;
}

// Hang-up (0x1500B) or I-frame (0x1500D) request: the CallBase only.
inline Bytes callBaseRqst(uint32_t msgType, uint32_t callId, uint32_t callSeq, uint32_t bodyLen = 8) {
    Bytes m = boxMessage(msgType, bodyLen);
    if (bodyLen >= 4) putU32(m, 28, callId);
    if (bodyLen >= 8) putU32(m, 32, callSeq);
    return m;
}

}  // namespace tavo_test
