// Periodic intra refresh (mediaPumpSetIntraRefresh): what the encoder sends with
// it and without, and a stream that heals after a loss by itself, with no
// key-frame request, where without it the loss stays on the screen. The box is
// the test's receiver on loopback (it never asks for a key frame); the screen
// is the test's own Xvfb (640x360).
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace pumptest;
using namespace mediapump;

namespace {

constexpr uint32_t kRed = 0xFF0000, kBlue = 0x0000FF;

bool has(const std::vector<int>& types, int type) { return std::find(types.begin(), types.end(), type) != types.end(); }

class IntraRefreshTest : public ::testing::Test {
protected:
    void SetUp() override { paintScreen({{0, 0, 640, 360, kRed}}); }
    void TearDown() override { m_pump->stop(); }
    void startPump(int intraRefresh) {
        const MirrorParams p = profile(640, 360);
        ASSERT_EQ(m_pump->init(), MP_OK);
        ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
        ASSERT_EQ(m_pump->setParams(&p), MP_OK);
        ASSERT_EQ(mediaPumpSetIntraRefresh(m_pump.get(), intraRefresh), MP_OK);
        ASSERT_EQ(m_pump->setDestination("127.0.0.1", m_rx.port(), 0), MP_OK);
        ASSERT_EQ(m_pump->start(), MP_OK);
    }
    // Access units from `from` on: those with an IDR picture, and those after
    // the first with the sequence header (x264 repeats it at each refresh).
    void count(size_t from, size_t& idr, size_t& headers) const {
        idr = headers = 0;
        for (size_t i = from; i < m_rx.accessUnitCount(); ++i) {
            const auto types = m_rx.nalTypes(i);
            idr += has(types, 5);
            headers += i > 0 && has(types, 7);
        }
    }
    // Every sampled point of the latest picture, left to right, has the colour.
    bool allOf(uint32_t rgb) const {
        const Picture p = m_rx.latestPicture();
        if (p.width != 640) return false;
        for (int x = 20; x < 640; x += 100)
            for (int y : {40, 180, 320})
                if (!sameColour(p.at(x, y), rgb)) return false;
        return true;
    }

    TraceLines m_trace;
    Receiver m_rx{Receiver::Video};
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

// The setting reaches x264: without it one IDR picture at the start and nothing
// else carries the headers; with it the headers come again with every sweep
// (one a second, 30 frames here) and still no further IDR picture. A change
// while streaming restarts the video with the new setting.
TEST_F(IntraRefreshTest, SettingReachesTheEncoderAndAChangeWhileStreamingRestartsTheVideo) {
    EXPECT_EQ(mediaPumpSetIntraRefresh(m_pump.get(), 2), MP_BAD_ARGUMENT);
    EXPECT_EQ(mediaPumpSetIntraRefresh(m_pump.get(), -1), MP_BAD_ARGUMENT);
    startPump(0);
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.accessUnitCount() >= 100; }));
    size_t idr = 0, headers = 0;
    count(0, idr, headers);
    EXPECT_EQ(idr, 1u);
    EXPECT_EQ(headers, 0u);

    const size_t before = m_rx.accessUnitCount();
    ASSERT_EQ(mediaPumpSetIntraRefresh(m_pump.get(), 1), MP_OK);
    EXPECT_TRUE(m_trace.contains("restarting video: profile changed"));
    EXPECT_TRUE(m_trace.waitFor(", intra refresh"));
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.accessUnitCount() >= before + 100; }));
    count(before, idr, headers);
    EXPECT_EQ(idr, 1u) << "the new encoder's first picture only";
    EXPECT_GE(headers, 3u) << "a sweep a second";
    EXPECT_EQ(mediaPumpSetIntraRefresh(m_pump.get(), 1), MP_OK);
    const auto lines = m_trace.lines();
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                  return l.find("restarting video") != std::string::npos;
              })) << "the same value again restarts nothing";
}

struct LossCase {
    const char* name;
    int intraRefresh;
    bool heals;
};

class LossTest : public IntraRefreshTest, public ::testing::WithParamInterface<LossCase> {};

// The pictures that carry a change of the screen are lost; nobody asks for a
// key frame. With intra refresh the receiver shows the new screen within a
// sweep or two; without, the old one stays, as the still screen sends nothing
// new to mend it.
TEST_P(LossTest, LostChangeHealsOnlyWithIntraRefresh) {
    const LossCase& c = GetParam();
    startPump(c.intraRefresh);
    ASSERT_TRUE(m_rx.waitUntil([&] { return allOf(kRed); })) << "the first picture is not red";
    m_rx.dropPackets(true);
    paintScreen({{0, 0, 640, 360, kBlue}});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the change is sent meanwhile
    m_rx.dropPackets(false);
    const size_t lostAt = m_rx.accessUnitCount();
    if (c.heals) {
        EXPECT_TRUE(m_rx.waitUntil([&] { return allOf(kBlue); }, std::chrono::seconds(20))) << "no healing";
    } else {
        ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.accessUnitCount() >= lostAt + 90; }));
        EXPECT_FALSE(allOf(kBlue)) << "healed without intra refresh: the test shows nothing";
    }
    size_t idr = 0, headers = 0;
    count(0, idr, headers);
    EXPECT_EQ(idr, 1u) << "a key frame came, not asked for";
}

INSTANTIATE_TEST_SUITE_P(IntraRefresh, LossTest,
                         ::testing::Values(LossCase{"On", 1, true}, LossCase{"Off", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
