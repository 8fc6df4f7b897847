// The box's answer to discovery probes: an 80-byte probe (magic FF FE FD FC,
// little-endian sweep counter at 8) gets a 380-byte reply to the sender with the
// same counter, the box's serial, name, signalling port and version.
//
// Pure functions; the box's main thread owns the UDP socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace box {

constexpr uint16_t DISCOVERY_PORT = 8089;
constexpr size_t PROBE_LEN = 80;
constexpr size_t REPLY_LEN = 380;
constexpr uint32_t PROBE_MAGIC = 0xFCFDFEFF;  // both magics travel little-endian
constexpr uint32_t REPLY_MAGIC = 0x01EFCDAB;
constexpr size_t SERIAL_FIELD = 64;  // at 12, NUL-terminated
constexpr size_t NAME_FIELD = 296;   // at 76, NUL-terminated; clients show 37 characters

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
