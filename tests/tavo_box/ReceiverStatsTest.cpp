// The receiver's statistics alone: what the probes report in, the JSON members out.
#include "ReceiverStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using box::LatencyRing;
using box::PipelineFigures;
using box::ReceiverStats;
using box::SoundStats;
using box::StreamFigures;

namespace {

// The value of "key" in a line of JSON members, as written.
std::string member(const std::string& json, const std::string& key) {
    const std::string name = "\"" + key + "\":";
    const size_t at = json.find(name);
    if (at == std::string::npos) return "(missing)";
    const size_t from = at + name.size();
    return json.substr(from, json.find_first_of(",}", from) - from);
}

struct QuantileCase {
    const char* name;
    std::vector<double> samples;
    const char* median;
    const char* p95;
};

class PercentileTest : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(PercentileTest, MedianAndNinetyFifth) {
    const QuantileCase& c = GetParam();
    const auto [median, p95] = box::percentilesJson(c.samples);
    EXPECT_EQ(median, c.median);
    EXPECT_EQ(p95, c.p95);
    EXPECT_EQ(box::quantileJson(c.samples, 0.5), c.median);
}

std::vector<double> oneTo(int n) {
    std::vector<double> v;
    for (int i = n; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    return v;
}

INSTANTIATE_TEST_SUITE_P(Samples, PercentileTest,
                         ::testing::Values(QuantileCase{"none", {}, "null", "null"},
                                           QuantileCase{"one", {7.125}, "7.12", "7.12"},
                                           QuantileCase{"two", {2, 1}, "1.00", "2.00"},
                                           QuantileCase{"twenty", oneTo(20), "10.00", "19.00"},
                                           QuantileCase{"hundred", oneTo(100), "50.00", "95.00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyRing, LeavesOutOtherClocksAndKeepsTheNewest) {
    LatencyRing ring;
    for (double ms : {-60000.0, 60000.0, double(NAN), 5.0, -3.0}) ring.add(ms);
    EXPECT_EQ(ring.samples(), (std::vector<double>{5.0, -3.0}));
    for (size_t i = 0; i < LatencyRing::kCapacity; ++i) ring.add(1.0);
    ring.add(9.0);
    ASSERT_EQ(ring.samples().size(), LatencyRing::kCapacity);
    // The two oldest gave way, the oldest first.
    EXPECT_EQ(ring.samples()[0], 1.0);
    EXPECT_EQ(ring.samples()[1], 1.0);
    EXPECT_EQ(ring.samples()[2], 9.0);
}

constexpr int64_t kMs = 1000;          // µs
constexpr int64_t kWallMs = 1000000;   // ns
constexpr int64_t kEpoch = 1700000000LL * 1000000000LL;

// A picture of `packets` packets captured at `captured`, through every stage.
struct Picture {
    uint16_t firstSeq;
    int packets;
    uint64_t pts;
    int64_t captured;  // wall ns
};

TEST(ReceiverStats, FollowsEachPictureThroughTheStages) {
    ReceiverStats stats;
    int64_t now = 1000 * kMs;  // monotonic µs
    int64_t wall = kEpoch;
    const Picture pictures[] = {{10, 3, 1000, kEpoch}, {13, 2, 2000, kEpoch + 16 * kWallMs}};
    for (const Picture& p : pictures) {
        for (int i = 0; i < p.packets; ++i) stats.packetArrived(p.firstSeq + i, now);
        now += 4 * kMs;  // in the jitter buffer
        wall += 4 * kWallMs;
        for (int i = 0; i < p.packets; ++i)
            stats.videoPacket(uint16_t(p.firstSeq + i), i == 0 && p.firstSeq == 10, p.captured, i == p.packets - 1,
                              p.pts, now, wall + 10 * kWallMs);
        stats.accessUnit(p.pts == 1000, 5000, p.pts, now);
        now += 2 * kMs;  // decoding
        stats.decoded(p.pts, true, now, wall + 20 * kWallMs);
        stats.shown(p.pts, true, wall + 25 * kWallMs);
    }
    // A packet that never comes out has no wait; an RTX packet is no video packet.
    stats.packetArrived(15, now);
    stats.packetDropped(15);
    stats.packetArrived(-1, now);
    StreamFigures stream;
    stream.keyFrames = 1;
    PipelineFigures pipeline;
    pipeline.screen = PipelineFigures::Screen::Picture;
    pipeline.repaired = 2;
    const std::string json = stats.json(stream, pipeline, SoundStats().json());
    EXPECT_EQ(member(json, "frames"), "2");
    EXPECT_EQ(member(json, "video_packets"), "5");
    EXPECT_EQ(member(json, "packets_received"), "7");
    EXPECT_EQ(member(json, "jitter_waits"), "5");
    EXPECT_EQ(member(json, "jitter_wait_mean_ms"), "4.00");
    EXPECT_EQ(member(json, "jitter_wait_max_ms"), "4.00");
    EXPECT_EQ(member(json, "decodes"), "2");
    EXPECT_EQ(member(json, "decode_mean_ms"), "2.00");
    EXPECT_EQ(member(json, "access_units"), "2");
    EXPECT_EQ(member(json, "key_frame_max_bytes"), "5000");
    EXPECT_EQ(member(json, "frames_shown"), "2");
    // Capture to each stage: the first picture reaches the end of the jitter
    // buffer, the decoder's output and the sink 14, 24 and 29 ms after its
    // capture; the second, captured 16 ms later and handled 4 ms later, 12 ms
    // sooner. Of two samples the median is the lower.
    EXPECT_EQ(member(json, "arrival_p50_ms"), "2.00");
    EXPECT_EQ(member(json, "latency_samples"), "2");
    EXPECT_EQ(member(json, "latency_p50_ms"), "12.00");
    EXPECT_EQ(member(json, "latency_p95_ms"), "24.00");
    EXPECT_EQ(member(json, "shown_latency_p95_ms"), "29.00");
    EXPECT_EQ(member(json, "screen"), "\"picture\"");
    EXPECT_EQ(member(json, "packets_repaired"), "2");
    EXPECT_EQ(member(json, "key_frames"), "1");
    EXPECT_EQ(member(json, "audio_freq_hz"), "null");
    // The longest wait is the longest since the line before.
    EXPECT_EQ(member(stats.json(stream, pipeline, SoundStats().json()), "jitter_wait_max_ms"), "0.00");
}

TEST(ReceiverStats, ANewStreamOrCallForgetsTheTimesOfTheOldOne) {
    ReceiverStats stats;
    stats.videoPacket(1, true, kEpoch, true, 1000, 10 * kMs, kEpoch + 5 * kWallMs);
    // The new stream's first packet: the old stream's capture times are gone.
    stats.videoPacket(500, true, kEpoch + 3000 * kWallMs, true, 9000, 11 * kMs, kEpoch + 3005 * kWallMs);
    stats.decoded(1000, false, 12 * kMs, kEpoch + 3010 * kWallMs);
    stats.videoPacket(501, false, kEpoch + 3020 * kWallMs, true, 9900, 13 * kMs, kEpoch + 3025 * kWallMs);
    stats.startCall();
    stats.decoded(9900, false, 14 * kMs, kEpoch + 3030 * kWallMs);
    stats.decoded(9000, false, 15 * kMs, kEpoch + 3040 * kWallMs);
    // Without a screen nothing waits for the sink: shown pictures only count.
    stats.shown(9000, false, kEpoch + 3050 * kWallMs);
    const std::string json = stats.json({}, {}, SoundStats().json());
    EXPECT_EQ(member(json, "latency_samples"), "0");
    EXPECT_EQ(member(json, "frames"), "3");
    EXPECT_EQ(member(json, "frames_shown"), "1");
    EXPECT_EQ(member(json, "shown_latency_samples"), "0");
    EXPECT_EQ(member(json, "screen"), "null");
}

struct SoundCase {
    const char* name;
    double amplitude;  // of a 1 kHz sine
    bool s16;
    int milliseconds;
    const char* nonsilent;
    double pitch;  // 0: "null"
};

class SoundStatsTest : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundStatsTest, LevelAndPitchOfTheLastHundredMilliseconds) {
    const SoundCase& c = GetParam();
    SoundStats sound;
    constexpr int kRate = 48000;
    sound.format(c.s16, kRate, 2);
    std::vector<int16_t> pcm;
    for (int i = 0; i < kRate * c.milliseconds / 1000; ++i) {
        const auto v = int16_t(c.amplitude * 32767 * std::sin(2 * M_PI * 1000 * i / kRate));
        pcm.push_back(v);
        pcm.push_back(0);  // the second channel is not looked at
    }
    for (int i = 0; i < 3; ++i) sound.packet();
    sound.decoded(pcm.data(), pcm.size() * sizeof(int16_t));
    const std::string json = "{" + sound.json() + "}";
    EXPECT_EQ(member(json, "audio_packets"), "3");
    EXPECT_EQ(member(json, "audio_nonsilent"), c.nonsilent);
    const std::string freq = member(json, "audio_freq_hz");
    if (c.pitch == 0) EXPECT_EQ(freq, "null");
    else EXPECT_NEAR(std::stod(freq), c.pitch, 5.0) << json;
}

INSTANTIATE_TEST_SUITE_P(Sound, SoundStatsTest,
                         ::testing::Values(SoundCase{"tone", 0.5, true, 200, "true", 1000},
                                           SoundCase{"silence", 0.0, true, 200, "false", 0},
                                           SoundCase{"below_minus_fifty_dbfs", 0.002, true, 200, "false", 0},
                                           // Less than 100 ms heard so far: not yet judged.
                                           SoundCase{"too_short", 0.5, true, 50, "false", 0},
                                           // Not 16-bit: not decoded as far as the box knows.
                                           SoundCase{"other_format", 0.5, false, 200, "false", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
