// The box's answer to discovery probes: an 80-byte probe (magic FF FE FD FC,
// little-endian sweep counter at 8) gets a 380-byte reply to the sender with the
// same counter, the box's serial, name (clients show 37 characters), signalling
// port and version. The layout is the client's (DiscoveryLayout.h); these are
// the box's halves, which the client never needs: checking a probe and building
// a reply.
//
// Pure functions; the box's main thread owns the UDP socket.
#pragma once

#include "DiscoveryLayout.h"

#include <cstdint>
#include <string>
#include <vector>

namespace box {

struct BoxVersion {
    uint16_t major = 2, minor = 0, build = 3;
};

struct BoxIdentity {
    std::string serial;
    std::string name;
    uint16_t signallingPort = 0;
    BoxVersion version;
};

// "2.0.3" → {2, 0, 3}; false for anything else.
bool parseVersion(const std::string& text, BoxVersion* out);

// Empty when the datagram is a valid probe, else why it is not. `seq` gets the
// sweep counter.
std::string checkProbe(const uint8_t* data, size_t len, bool truncated, uint32_t* seq);

// Texts longer than their field are cut so that the NUL still fits.
std::vector<uint8_t> buildReply(const BoxIdentity& box, uint32_t seq);

}  // namespace box
