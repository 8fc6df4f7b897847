#include "Pitch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace box {

double tonePitch(const float* samples, size_t count, int rate) {
    if (count == 0 || rate <= 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    const double band = std::sqrt(sum / double(count)) / 2;
    if (band <= 0) return 0;

    // Where each cycle's rise leaves the band upwards; the first one only once
    // the stretch was below it, so that no partial cycle counts.
    std::vector<size_t> rises;
    bool below = false;
    for (size_t i = 0; i < count; ++i) {
        if (samples[i] < -band) {
            below = true;
        } else if (below && samples[i] > band) {
            rises.push_back(i);
            below = false;
        }
    }
    if (rises.size() < 4) return 0;
    std::vector<size_t> lengths;
    for (size_t i = 1; i < rises.size(); ++i) lengths.push_back(rises[i] - rises[i - 1]);
    // The mean of the middle half: the median's immunity to gaps, without its
    // whole-sample steps (a 440 Hz cycle is 109.1 samples at 48 kHz).
    std::sort(lengths.begin(), lengths.end());
    const size_t from = lengths.size() / 4, to = lengths.size() - lengths.size() / 4;
    // Noise has cycles too, of every length: no steady tone, no pitch.
    if (double(lengths[to - 1]) > double(lengths[from]) * 1.1 + 1) return 0;
    double middle = 0;
    for (size_t i = from; i < to; ++i) middle += double(lengths[i]);
    middle /= double(to - from);
    return double(rate) / middle;
}

}  // namespace box
