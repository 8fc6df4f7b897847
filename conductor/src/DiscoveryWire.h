// The client's half of the discovery datagrams (layout in DiscoveryLayout.h): the
// 80-byte probe the facade sends to UDP port 8089 and the reading of the 380-byte
// reply a box sends back. Pure functions, any thread.
#pragma once

#include "ConductorIntf.h"
#include "DiscoveryLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace discovery {

// The first local port the facade tries for its discovery socket.
constexpr uint16_t kFirstLocalPort = 8345;

using Probe = std::array<uint8_t, kProbeSize>;

Probe buildProbe(uint32_t seq);

// True and `out` filled when `data` is a reply of exactly kReplySize bytes with
// the reply magic and sequence number `seq`; `senderIp` (host order) becomes
// the record's address. On false `out` is unspecified.
bool parseReply(const uint8_t* data, size_t len, uint32_t seq, uint32_t senderIp, ServerRecord& out);

}  // namespace discovery
