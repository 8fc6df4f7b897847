// Compiled for a 32-bit target only: the interface headers' offset checks of the
// host's 32-bit build must hold there.
#include "HwEncoder.h"
#include "webrtc/VideoEncoder.h"

static_assert(sizeof(void*) == 4, "compile this file with -m32");
