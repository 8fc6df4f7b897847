// The layout of the discovery datagrams, written once for both ends: the
// client's codec (conductor/src/DiscoveryWire) and the software box
// (tools/tavo-box/Discovery). A client sends an 80-byte probe to UDP port 8089;
// a box answers the sender with a 380-byte reply. The magics and the sweep
// counter travel little-endian, the reply's port and version numbers big-endian;
// texts are NUL-terminated within their fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace discovery {

constexpr uint16_t kBoxPort = 8089;
constexpr size_t kProbeSize = 80;
constexpr size_t kReplySize = 380;
constexpr uint32_t kProbeMagic = 0xFCFDFEFF;  // at 0 of the probe
constexpr uint32_t kReplyMagic = 0x01EFCDAB;  // at 0 of the reply
constexpr size_t kSeqAt = 8;                  // the sweep counter, in both
constexpr size_t kSerialAt = 12, kSerialField = 64;
constexpr size_t kNameAt = 76, kNameField = 296;
constexpr size_t kPortAt = 372;     // the box's signalling port
constexpr size_t kVersionAt = 374;  // major, minor and build, 16 bits each

static_assert(kVersionAt + 6 == kReplySize, "the version ends the reply");
static_assert(kNameAt + kNameField == kPortAt, "the name runs up to the port");

}  // namespace discovery
