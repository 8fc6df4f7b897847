// The discovery datagrams: the 80-byte probe the facade sends to UDP port 8089
// and the 380-byte reply a box sends back. Pure functions, any thread.
#pragma once

#include "ConductorIntf.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace discovery {

constexpr uint16_t kBoxPort = 8089;
constexpr uint16_t kFirstLocalPort = 8345;
constexpr size_t kProbeSize = 80;
constexpr size_t kReplySize = 380;
constexpr uint32_t kProbeMagic = 0xFCFDFEFF;  // little-endian on the wire
constexpr uint32_t kReplyMagic = 0x01EFCDAB;  // little-endian on the wire

using Probe = std::array<uint8_t, kProbeSize>;

Probe buildProbe(uint32_t seq);

// True and `out` filled when `data` is a reply of exactly kReplySize bytes with
// the reply magic and sequence number `seq`; `senderIp` (host order) becomes
// the record's address. On false `out` is unspecified.
bool parseReply(const uint8_t* data, size_t len, uint32_t seq, uint32_t senderIp, ServerRecord& out);

}  // namespace discovery
