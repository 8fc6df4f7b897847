// Sound: a private PulseAudio (tests/tools/with-pulse) with a null sink; a tone
// played into that sink comes out of the box's side as Opus at 48 kHz.
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace pumptest;
using namespace mediapump;
using namespace gstkit;

namespace {

constexpr double kTone = 1000.0;

// Plays a sine tone into the default sink while it lives.
class Tone {
public:
    Tone() {
        gst_init(nullptr, nullptr);
        std::string desc = "audiotestsrc is-live=true wave=sine volume=0.5 freq=" + std::to_string(kTone) +
                           " ! audioconvert ! audioresample ! pulsesink";
        m_pipeline.reset(gst_parse_launch(desc.c_str(), nullptr));
        gst_object_ref_sink(m_pipeline.get());
        gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING);
    }
    ~Tone() { gst_element_set_state(m_pipeline.get(), GST_STATE_NULL); }

private:
    GstRef<GstElement> m_pipeline;
};

struct Analysis {
    double rms = 0;
    double frequency = 0;
};

// Level and frequency (from zero crossings) of the last `count` samples.
Analysis analyse(const std::vector<float>& s, size_t count) {
    Analysis a;
    if (s.size() < count) return a;
    size_t begin = s.size() - count, crossings = 0;
    double sum = 0;
    for (size_t i = begin; i < s.size(); ++i) {
        sum += double{s[i]} * s[i];
        if (i > begin && (s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    a.rms = std::sqrt(sum / static_cast<double>(count));
    a.frequency = static_cast<double>(crossings) / 2.0 / (static_cast<double>(count) / 48000.0);
    return a;
}

TEST(SoundDevices, TheListNamesTheNullSinksMonitor) {
    std::unique_ptr<MediaPumpIntf> pump(createMediaPump());
    ASSERT_EQ(pump->init(), MP_OK);
    int n = pump->audioDeviceCount();
    ASSERT_GE(n, 1);
    bool found = false;
    for (int i = 0; i < n; ++i) {
        char name[128];
        ASSERT_EQ(pump->audioDeviceName(i, name), MP_OK);
        found = found || std::string(name) == "Monitor of Null Output";
    }
    EXPECT_TRUE(found);
}

// Each count asks the server afresh. Listing again and again (as a settings
// dialog does) while sound plays gives the same list every time and never takes
// the process down.
TEST(SoundDevices, ListingAgainAndAgainGivesTheSameList) {
    Tone tone;
    std::unique_ptr<MediaPumpIntf> pump(createMediaPump());
    ASSERT_EQ(pump->init(), MP_OK);
    auto names = [&] {
        std::vector<std::string> list;
        int n = pump->audioDeviceCount();
        for (int i = 0; i < n; ++i) {
            char name[128];
            if (pump->audioDeviceName(i, name) == MP_OK) list.emplace_back(name);
        }
        return list;
    };
    const std::vector<std::string> first = names();
    ASSERT_FALSE(first.empty());
    // No source twice: each is listed by the one protocol every selector records with.
    for (size_t i = 0; i < first.size(); ++i)
        for (size_t j = i + 1; j < first.size(); ++j) EXPECT_NE(first[i], first[j]);
    for (int round = 0; round < 200; ++round) ASSERT_EQ(names(), first) << "round " << round;
}

class SoundTest : public ::testing::TestWithParam<int> {};

TEST_P(SoundTest, ToneArrivesAsOpusAtItsFrequency) {
    TraceLines trace;
    Tone tone;
    Receiver video(Receiver::Video), sound(Receiver::Sound);
    std::unique_ptr<MediaPumpIntf> pump(createMediaPump());
    MirrorParams p = profile(320, 180);
    ASSERT_EQ(pump->init(), MP_OK);
    pump->audioDeviceCount();
    ASSERT_EQ(pump->setAudioDevice(GetParam()), MP_OK);
    ASSERT_EQ(pump->setParams(&p), MP_OK);
    ASSERT_EQ(pump->setDestination("127.0.0.1", video.port(), sound.port()), MP_OK);
    ASSERT_EQ(pump->start(), MP_OK);

    // Half a second of tone, after the first second.
    ASSERT_TRUE(sound.waitUntil([&] { return sound.samples().size() >= 48000 * 3 / 2; }));
    Analysis a = analyse(sound.samples(), 24000);
    EXPECT_GT(a.rms, 0.05);
    EXPECT_NEAR(a.frequency, kTone, kTone * 0.05);
    for (const Packet& packet : sound.packets()) ASSERT_EQ(packet.payloadType, 111);
    EXPECT_GT(video.pictureCount(), 0u);
    EXPECT_EQ(pump->stop(), MP_OK);
}

// What the user hears, the default recording and communication sources (the null
// sink's monitor is this server's default source too), and the listed device 0.
INSTANTIATE_TEST_SUITE_P(Selectors, SoundTest, ::testing::Values(-3, -2, -1, 0));

}  // namespace
