#include "DiscoveryWire.h"

#include "Ipv4.h"

#include <cstring>

namespace discovery {
namespace {

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Copies at most `max` bytes of the NUL-terminated (or not) UTF-8 text in
// [src, src + room) and terminates it. A text cut short is cut before the
// character that does not fit whole, never inside it (at most three bytes go:
// the continuation bytes a character can have, so bytes that are no UTF-8 at all
// are cut where they are).
void copyText(char* dst, size_t max, const uint8_t* src, size_t room) {
    const size_t whole = ::strnlen(reinterpret_cast<const char*>(src), room);
    size_t n = whole < max ? whole : max;
    if (n < whole) {
        const size_t limit = n > 3 ? n - 3 : 0;
        size_t start = n;
        while (start > limit && (src[start] & 0xC0) == 0x80) --start;
        if ((src[start] & 0xC0) == 0xC0) n = start;
    }
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

Probe buildProbe(uint32_t seq) {
    Probe p{};
    putLe32(&p[0], kProbeMagic);
    putLe32(&p[kSeqAt], seq);
    return p;
}

bool parseReply(const uint8_t* data, size_t len, uint32_t seq, uint32_t senderIp, ServerRecord& out) {
    // The exact length keeps the fixed offsets below inside the datagram.
    if (!data || len != kReplySize) return false;
    if (getLe32(data) != kReplyMagic || getLe32(data + kSeqAt) != seq) return false;
    std::memset(&out, 0, sizeof out);
    copyText(out.serial, sizeof out.serial - 1, data + kSerialAt, kSerialField);
    // The address comes from the datagram's sender, not from its contents.
    std::string ip = numberToIpv4(senderIp);
    std::memcpy(out.ipv4, ip.c_str(), ip.size() + 1);
    copyText(out.name, sizeof out.name - 1, data + kNameAt, kNameField);
    out.port = getBe16(data + kPortAt);
    uint32_t major = getBe16(data + kVersionAt), minor = getBe16(data + kVersionAt + 2),
             build = getBe16(data + kVersionAt + 4);
    // Major 2, minor 5, build 300 give 0x0205012C.
    out.version = ((major << 8) | minor) << 16 | build;
    return true;
}

}  // namespace discovery
