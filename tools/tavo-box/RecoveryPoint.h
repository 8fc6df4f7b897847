// H.264 recovery points. A sender with periodic intra refresh renews the picture
// in sweeps instead of sending IDR pictures, and marks the first picture of each
// sweep with a recovery-point SEI message: how many frames later the picture is
// whole again for a receiver that starts (or lost packets) before it.
// A pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace box {

// recovery_frame_cnt of the first recovery-point SEI message in an access unit,
// or -1 when the unit has none or the message is cut short. `lengthSize` 0: a
// byte stream (start codes); 1 to 4: each NAL unit after a big-endian length of
// that many bytes (stream-format avc, 4 as a rule).
int recoveryFrameCount(const uint8_t* unit, size_t size, int lengthSize);

}  // namespace box
