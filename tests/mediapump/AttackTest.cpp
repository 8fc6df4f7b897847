// A third party on the network against the sender: feedback from any address
// but the box's is never believed, and the box's own (or a forged copy of it)
// cannot make the sender send much more than its stream. The box is played by
// the test on 127.0.0.1 (its RTCP port is the video port + 1), the intruder
// from 127.0.0.2; RTCP packets are built byte by byte.
#include "CaptureTime.h"
#include "MediaPumpIntf.h"
#include "PumpResult.h"
#include "PumpTestKit.h"
#include "RtcpFeedback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace pumptest;
using namespace mediapump;

namespace {

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        paintScreen({{0, 0, 640, 360, 0x3060C0}, {100, 100, 200, 100, 0xF0F0F0}});
        for (int attempt = 0; attempt < 20 && !m_box; ++attempt) {
            m_rx = std::make_unique<Receiver>(Receiver::Video);
            m_box = bindUdp("127.0.0.1", static_cast<uint16_t>(m_rx->port() + 1));
        }
        ASSERT_TRUE(m_box) << "no free port pair";
        m_intruder = bindUdp("127.0.0.2", 0);
        ASSERT_TRUE(m_intruder) << "127.0.0.2 cannot be bound";
        MirrorParams p = profile(640, 360);
        ASSERT_EQ(m_pump->init(), MP_OK);
        ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
        ASSERT_EQ(m_pump->setParams(&p), MP_OK);
        ASSERT_EQ(m_pump->setDestination("127.0.0.1", m_rx->port(), 0), MP_OK);
        ASSERT_EQ(m_pump->start(), MP_OK);
        ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->accessUnitCount() >= 10; }));
        // The pump's RTCP socket: where its sender reports come from.
        ASSERT_TRUE(m_rx->waitUntil([&] {
            uint8_t buf[2048];
            GSocketAddress* from = nullptr;
            if (g_socket_receive_from(m_box.get(), &from, reinterpret_cast<gchar*>(buf), sizeof buf, nullptr,
                                      nullptr) <= 0)
                return false;
            m_pumpRtcp.reset(from);
            return true;
        })) << "no sender report";
        m_ssrc = m_rx->packets().front().ssrc;
    }
    void TearDown() override { m_pump->stop(); }

    // `perSecond` copies of `packet` for `ms` milliseconds from `from`.
    void flood(GSocket* from, const std::vector<uint8_t>& packet, int perSecond, int ms) {
        const auto every = std::chrono::microseconds(1000000 / perSecond);
        for (int i = 0; i < perSecond * ms / 1000; ++i) {
            EXPECT_TRUE(sendTo(from, m_pumpRtcp.get(), packet));
            std::this_thread::sleep_for(every);
        }
    }
    uint16_t newestSeq() const { return m_rx->packets().back().seq; }
    size_t retransmissions() const {
        auto p = m_rx->packets();
        return size_t(std::count_if(p.begin(), p.end(), [](const Packet& x) { return x.payloadType == 97; }));
    }

    TraceLines m_trace;
    std::unique_ptr<Receiver> m_rx;
    gstkit::GObjectRef<GSocket> m_box;
    gstkit::GObjectRef<GSocket> m_intruder;
    gstkit::GObjectRef<GSocketAddress> m_pumpRtcp;
    uint32_t m_ssrc = 0;
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

// Ten NACKs a second, each naming one recent packet and the 16 after it 300
// times over: from a third party, nothing at all is sent again, and nothing
// goes back to it.
TEST_F(AttackTest, ANackFloodFromAnotherHostSendsNothingAgain) {
    flood(m_intruder.get(), nack(m_ssrc, uint16_t(newestSeq() - 20), 300), 10, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, retransmissions());
    EXPECT_EQ(0u, pending(m_intruder.get())) << "the intruder got an answer";
}

// The same flood from the box's own address (as a forged source would come):
// each packet goes again at most once per 100 ms, and the retransmitted bytes
// stay within 30 % of the media bytes.
TEST_F(AttackTest, ANackFloodFromTheBoxsAddressStaysWithinTheBudget) {
    const uint64_t from = gstkit::wallClockNs() - 1000000000ull;  // the budget counts the last second too
    flood(m_box.get(), nack(m_ssrc, uint16_t(newestSeq() - 20), 300), 10, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t media = 0, rtx = 0;
    for (const Packet& p : m_rx->packets()) {
        if (p.arrivalUnixNs < from) continue;
        (p.payloadType == 97 ? rtx : media) += p.bytes;
    }
    EXPECT_GT(rtx, 0u) << "the box's own requests are served";
    EXPECT_LE(double(rtx), 0.30 * double(media) * 1.05) << "media " << media << " bytes, RTX " << rtx;
    // 30 floods of 17 packets, each packet at most once per 100 ms.
    EXPECT_LE(retransmissions(), 30u * 17u);
    EXPECT_TRUE(m_trace.waitFor("over budget")) << "the statistics name what was refused";
}

// A hundred PLI a second for three seconds from the box: at most two key frames
// a second, and the requests are still answered.
TEST_F(AttackTest, APliFloodBringsAtMostTwoKeyFramesASecond) {
    auto keyFramesFrom = [&](size_t first) {
        size_t n = 0;
        for (size_t i = first; i < m_rx->accessUnitCount(); ++i) {
            auto t = m_rx->nalTypes(i);
            if (std::find(t.begin(), t.end(), 5) != t.end()) ++n;
        }
        return n;
    };
    const size_t before = m_rx->accessUnitCount();
    const auto start = std::chrono::steady_clock::now();
    flood(m_box.get(), pli(m_ssrc), 100, 3000);
    // A loaded machine stretches the flood's sleeps: the bound follows the
    // time the flood really took, one key frame per started half second.
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    const size_t bound = size_t(tookMs / 500) + 1;
    const size_t keyFrames = keyFramesFrom(before);
    EXPECT_GE(keyFrames, 2u) << "the requests were not answered";
    EXPECT_LE(keyFrames, bound) << "more than two key frames a second over " << tookMs << " ms";
}

// Reports of heavy loss move the rate only when they come from the box and are
// about the pump's own stream: every 300 ms a report whose counters say 40 % of
// the packets since the first one were lost.
TEST_F(AttackTest, OnlyTheBoxsReportsAboutTheStreamMoveTheRate) {
    auto lossyReport = [&](uint32_t about, uint16_t first) {
        const uint32_t highest = first + uint16_t(newestSeq() - first);
        return receiverReport(about, 102, highest, (highest - first) * 2 / 5);
    };
    const uint16_t first = newestSeq();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(sendTo(m_intruder.get(), m_pumpRtcp.get(), lossyReport(m_ssrc, first)));
        EXPECT_TRUE(sendTo(m_box.get(), m_pumpRtcp.get(), lossyReport(m_ssrc ^ 0x5A5A5A5A, first)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // (Without a report about the stream the rate may go to the profile's,
    // as for a box that knows no RTCP; no report moves it.)
    EXPECT_FALSE(m_trace.contains("kbit/s (loss ")) << "a foreign report moved the rate";
    bool cut = false;
    const uint16_t again = newestSeq();
    for (int i = 0; i < 20 && !cut; ++i) {
        EXPECT_TRUE(sendTo(m_box.get(), m_pumpRtcp.get(), lossyReport(m_ssrc, again)));
        cut = m_trace.waitFor("kbit/s (loss ", std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(cut) << "the box's own reports must move it";
}

}  // namespace
