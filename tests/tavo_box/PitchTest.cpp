// The box's pitch estimate against tones made here: clean, with the dropouts a
// busy sound server leaves (near-silence whose noise crosses zero again and
// again), and stretches that hold no tone.
#include "Pitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;

struct Gap {
    double at;      // seconds from the start
    double length;  // seconds
};

struct PitchCase {
    const char* name;
    double hz;  // 0: no tone
    double seconds;
    std::vector<Gap> gaps;
    double expected;  // 0: no estimate
};

// A sine at `hz` and level 0.5; each gap holds noise of about -50 dBFS.
std::vector<float> tone(const PitchCase& c) {
    std::vector<float> s(size_t(c.seconds * kRate));
    uint32_t noise = 12345;
    for (size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / kRate;
        bool inGap = false;
        for (const Gap& g : c.gaps) inGap = inGap || (t >= g.at && t < g.at + g.length);
        noise = noise * 1664525u + 1013904223u;
        const float hiss = (float(noise >> 8) / float(1u << 24) - 0.5f) * 0.01f;
        s[i] = inGap || c.hz == 0 ? hiss : float(0.5 * std::sin(2 * M_PI * c.hz * t));
    }
    return s;
}

class TonePitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(TonePitch, MatchesThePlayedTone) {
    const PitchCase& c = GetParam();
    const std::vector<float> s = tone(c);
    const double pitch = box::tonePitch(s.data(), s.size(), kRate);
    if (c.expected == 0) {
        EXPECT_EQ(0, pitch);
    } else {
        EXPECT_NEAR(c.expected, pitch, c.expected * 0.005);
    }
}

const PitchCase kCases[] = {
    {"A440", 440, 0.1, {}, 440},
    {"Tone1000", 1000, 0.5, {}, 1000},
    // A 48 kHz stream played at 44.1 kHz: 8.8 % too high, told apart.
    {"Tone1000Resampled", 1000 * 48000.0 / 44100, 0.5, {}, 1088.4},
    {"DropoutOf8ms", 1000, 0.5, {{0.23, 0.008}}, 1000},
    {"TwoDropoutsIn100ms", 440, 0.1, {{0.02, 0.006}, {0.07, 0.004}}, 440},
    {"DropoutAtTheEnd", 440, 0.1, {{0.09, 0.01}}, 440},
    {"HissOnly", 0, 0.1, {}, 0},
    {"Silence", 0, 0.0, {}, 0},
    // Under three whole cycles.
    {"TooShort", 440, 0.005, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Tones, TonePitch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PitchCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
