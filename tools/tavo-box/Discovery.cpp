/*
 * Checks incoming discovery probes and lays out the replies byte by byte, independent of the
 * host's byte order. The counter that checkProbe() reads is meant to be handed to buildReply(),
 * which echoes it at the same offset.
 */
#include "Discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace box {

using namespace discovery;

namespace {

uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Port and version go out high byte first, unlike the magic and the counter: port 8080 (0x1F90)
// becomes 1F 90.
void putBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
// Writes no NUL itself: it leaves at least the field's last byte untouched and relies on the
// buffer being zeroed.
void putText(uint8_t* p, size_t field, const std::string& text) {
    std::memcpy(p, text.data(), std::min(text.size(), field - 1));
}

}  // namespace

bool parseVersion(const std::string& text, BoxVersion* out) {
    unsigned long parts[3];
    const char* p = text.c_str();
    for (int i = 0; i < 3; ++i) {
        // strtoul() would accept leading spaces and a sign, so each part must start with a digit.
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        parts[i] = std::strtoul(p, &end, 10);
        // A number too large for strtoul() comes back as ULONG_MAX and fails this range check too.
        if (parts[i] > 0xFFFF || end == p) return false;
        p = end;
        if (i < 2 && *p++ != '.') return false;
    }
    if (*p) return false;
    *out = BoxVersion{uint16_t(parts[0]), uint16_t(parts[1]), uint16_t(parts[2])};
    return true;
}

std::string checkProbe(const uint8_t* data, size_t len, bool truncated, uint32_t* seq) {
    if (truncated || len > kProbeSize) return "probe too long";
    if (len < kProbeSize) return "probe of " + std::to_string(len) + " bytes, expected " + std::to_string(kProbeSize);
    // The size checks above must come first, since they guarantee that the magic and the counter
    // lie within the data.
    if (getLe32(data) != kProbeMagic) {
        char text[64];
        std::snprintf(text, sizeof text, "wrong probe magic %08x", getLe32(data));
        return text;
    }
    *seq = getLe32(data + kSeqAt);
    return "";
}

std::vector<uint8_t> buildReply(const BoxIdentity& box, uint32_t seq) {
    std::vector<uint8_t> out(kReplySize, 0);
    putLe32(out.data(), kReplyMagic);
    putLe32(out.data() + kSeqAt, seq);
    putText(out.data() + kSerialAt, kSerialField, box.serial);
    putText(out.data() + kNameAt, kNameField, box.name);
    putBe16(out.data() + kPortAt, box.signallingPort);
    putBe16(out.data() + kVersionAt, box.version.major);
    putBe16(out.data() + kVersionAt + 2, box.version.minor);
    putBe16(out.data() + kVersionAt + 4, box.version.build);
    return out;
}

}  // namespace box
