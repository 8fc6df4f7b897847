// The pitch of a steady tone in a stretch of decoded sound, for the box's stats
// and for the tests that play a tone through the whole chain.
//
// Counting zero crossings over the stretch is thrown off by any dropout: on a
// busy machine a sound server may miss a period, and the few milliseconds of
// near-silence that come out of the decoder cross zero dozens of times. Here a
// cycle is a swing from below -band to above +band (band: half the stretch's RMS
// level, well above such noise), and the pitch comes from the median length of
// the cycles, so a gap neither adds cycles nor stretches the others.
//
// Pure function; any thread.
#pragma once

#include <cstddef>

namespace box {

// Hz, or 0 when the stretch holds fewer than three whole cycles or no steady
// tone (the typical cycles differ by more than a tenth).
double tonePitch(const float* samples, size_t count, int rate);

}  // namespace box
