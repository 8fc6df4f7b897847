// RTCP between the pump and a box: sender reports on the video port + 1, the
// box's receiver reports and picture-loss feedback coming back to where the
// reports come from, and a box that speaks no RTCP getting plain RTP as before.
// The box's side is played by the test with real sockets on loopback and RTCP
// packets built with GStreamer's RTCP buffer functions.
#include "MediaPumpIntf.h"
#include "PumpResult.h"
#include "PumpTestKit.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>

using namespace pumptest;
using namespace mediapump;

namespace {

constexpr uint32_t kBoxSsrc = 0xB0C5B0C5;

gstkit::GObjectRef<GSocket> bindLoopback(uint16_t port) {
    gstkit::GObjectRef<GSocket> s(
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
    gstkit::GObjectRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    gstkit::GObjectRef<GSocketAddress> where(g_inet_socket_address_new(loopback.get(), port));
    if (!s || !g_socket_bind(s.get(), where.get(), FALSE, nullptr)) return nullptr;
    g_socket_set_timeout(s.get(), 1);
    return s;
}

struct Datagram {
    std::vector<uint8_t> bytes;
    gstkit::GObjectRef<GSocketAddress> from;
};

// A report block's extended highest sequence number and cumulative loss, and
// whether a second block about another stream follows it.
struct Counters {
    uint32_t highest = 1000;
    int32_t lost = 10;
    bool otherLast = false;
};

class FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        paintScreen({{0, 0, 640, 360, 0x00FF00}});
        // The box's RTCP port is its video port + 1: find a receiver whose next port is free.
        for (int attempt = 0; attempt < 20 && !m_rtcp; ++attempt) {
            m_rx = std::make_unique<Receiver>(Receiver::Video);
            m_rtcp = bindLoopback(static_cast<uint16_t>(m_rx->port() + 1));
        }
        ASSERT_TRUE(m_rtcp) << "no free port pair";
    }
    void TearDown() override {
        m_pump->stop();
        unsetenv("TAVO_MEDIAPUMP_FEEDBACK");
    }
    void startPump() {
        MirrorParams p = profile(640, 360);
        ASSERT_EQ(m_pump->init(), MP_OK);
        ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
        ASSERT_EQ(m_pump->setParams(&p), MP_OK);
        ASSERT_EQ(m_pump->setDestination("127.0.0.1", m_rx->port(), 0), MP_OK);
        ASSERT_EQ(m_pump->start(), MP_OK);
    }
    // The next datagram on the RTCP port, waiting at most `seconds`.
    bool receiveRtcp(Datagram& d, int seconds) {
        for (int i = 0; i < seconds; ++i) {
            uint8_t buf[2048];
            GSocketAddress* from = nullptr;
            gssize n = g_socket_receive_from(m_rtcp.get(), &from, reinterpret_cast<gchar*>(buf), sizeof buf, nullptr,
                                             nullptr);
            if (n > 0) {
                d.bytes.assign(buf, buf + n);
                d.from.reset(from);
                return true;
            }
            if (from) g_object_unref(from);
        }
        return false;
    }
    uint32_t streamSsrc() const {
        auto packets = m_rx->packets();
        return packets.empty() ? 0 : packets.front().ssrc;
    }
    // A receiver report about the pump's stream, optionally followed by a PLI
    // or a NACK of one packet (`nack` >= 0: its sequence number); the second
    // block is about retransmission's stream, nothing lost.
    void sendReport(GSocketAddress* to, uint8_t fractionLost, uint32_t jitter, bool pli, int nack = -1,
                    Counters counters = {}) {
        GstBuffer* buffer = gst_rtcp_buffer_new(1400);
        GstRTCPBuffer r = GST_RTCP_BUFFER_INIT;
        gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &r);
        GstRTCPPacket packet;
        ASSERT_TRUE(gst_rtcp_buffer_add_packet(&r, GST_RTCP_TYPE_RR, &packet));
        gst_rtcp_packet_rr_set_ssrc(&packet, kBoxSsrc);
        gst_rtcp_packet_add_rb(&packet, streamSsrc(), fractionLost, counters.lost, counters.highest, jitter, 0, 0);
        if (counters.otherLast) gst_rtcp_packet_add_rb(&packet, streamSsrc() + 1, 0, 0, 17, 0, 0, 0);
        if (pli) {
            ASSERT_TRUE(gst_rtcp_buffer_add_packet(&r, GST_RTCP_TYPE_PSFB, &packet));
            gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_PLI);
            gst_rtcp_packet_fb_set_sender_ssrc(&packet, kBoxSsrc);
            gst_rtcp_packet_fb_set_media_ssrc(&packet, streamSsrc());
        }
        if (nack >= 0) {
            ASSERT_TRUE(gst_rtcp_buffer_add_packet(&r, GST_RTCP_TYPE_RTPFB, &packet));
            gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_RTPFB_TYPE_NACK);
            gst_rtcp_packet_fb_set_sender_ssrc(&packet, kBoxSsrc);
            gst_rtcp_packet_fb_set_media_ssrc(&packet, streamSsrc());
            ASSERT_TRUE(gst_rtcp_packet_fb_set_fci_length(&packet, 1));
            guint8* fci = gst_rtcp_packet_fb_get_fci(&packet);
            fci[0] = uint8_t(nack >> 8);  // the packet ID, no bitmask of further ones
            fci[1] = uint8_t(nack);
            fci[2] = fci[3] = 0;
        }
        gst_rtcp_buffer_unmap(&r);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        EXPECT_EQ(static_cast<gssize>(map.size),
                  g_socket_send_to(m_rtcp.get(), to, reinterpret_cast<const gchar*>(map.data), map.size, nullptr,
                                   nullptr));
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
    }

    TraceLines m_trace;
    std::unique_ptr<Receiver> m_rx;
    gstkit::GObjectRef<GSocket> m_rtcp;
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

// What reaches the RTP port is the same with or without feedback: only H.264
// packets of one stream. Sender reports go to the port after it, and with
// feedback switched off nothing does.
TEST_F(FeedbackTest, RtpPortSeesOnlyRtpAndSenderReportsGoToTheNextPort) {
    for (bool feedback : {true, false}) {
        SCOPED_TRACE(feedback ? "feedback on" : "feedback off");
        if (!feedback) setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
        size_t before = m_rx->packets().size();
        startPump();
        ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->pictureCount() >= 5 && m_rx->packets().size() > before; }));
        // RTCP packets of the stream: a sender report first (other internal
        // sources of the session may send receiver reports of their own).
        const uint32_t ssrc = m_rx->packets()[before].ssrc;
        Datagram d;
        bool got = false;
        if (feedback) {
            for (int i = 0; i < 10 && !got && receiveRtcp(d, 4); ++i)
                got = d.bytes.size() >= 8 && d.bytes[1] == GST_RTCP_TYPE_SR &&
                      ((uint32_t(d.bytes[4]) << 24) | (d.bytes[5] << 16) | (d.bytes[6] << 8) | d.bytes[7]) == ssrc;
        } else {
            got = receiveRtcp(d, 3);
        }
        m_pump->stop();
        auto packets = m_rx->packets();
        for (size_t i = before; i < packets.size(); ++i) {
            EXPECT_EQ(96, packets[i].payloadType) << "packet " << i;
            EXPECT_EQ(ssrc, packets[i].ssrc) << "packet " << i;
        }
        if (feedback) {
            EXPECT_TRUE(got) << "no sender report of the stream";
            EXPECT_FALSE(m_trace.contains("feedback off"));
            // What the stopped session still said (a BYE) is not the next run's.
            for (int i = 0; i < 20 && receiveRtcp(d, 1); ++i) {
            }
        } else {
            EXPECT_FALSE(got) << "RTCP with feedback off";
            EXPECT_TRUE(m_trace.contains("feedback off: no RTCP"));
        }
    }
}

// The box's reports reach the pump's statistics, and its picture-loss
// indication brings a key frame that is a picture (headers inside, none alone).
TEST_F(FeedbackTest, ReceiverReportsAreReadAndAPliBringsAKeyFrame) {
    startPump();
    ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->accessUnitCount() >= 10; }));
    Datagram d;
    ASSERT_TRUE(receiveRtcp(d, 5)) << "no sender report";
    size_t before = m_rx->accessUnitCount();
    sendReport(d.from.get(), 64, 900, true);
    auto idrAfter = [&](size_t from) {
        for (size_t i = from; i < m_rx->accessUnitCount(); ++i) {
            auto t = m_rx->nalTypes(i);
            if (std::find(t.begin(), t.end(), 5) != t.end()) return true;
        }
        return false;
    };
    EXPECT_TRUE(m_rx->waitUntil([&] { return idrAfter(before); })) << "no key frame after the PLI";
    for (size_t i = 0; i < m_rx->accessUnitCount(); ++i) {
        auto t = m_rx->nalTypes(i);
        EXPECT_TRUE(std::count(t.begin(), t.end(), 1) + std::count(t.begin(), t.end(), 5) > 0)
            << "access unit " << i << " has no slice";
    }
    // 64/256 lost, jitter 900 ticks of 90 kHz.
    EXPECT_TRUE(m_trace.waitFor("receiver reports 1 loss 25.0 % jitter 10.0 ms"));
    EXPECT_TRUE(m_trace.waitFor("key frames asked 1"));
}

// A packet the box names in a NACK comes again from the history, as RFC 4588
// retransmission: payload type 97, an SSRC of its own, the original sequence
// number in front of the payload.
TEST_F(FeedbackTest, ANackedPacketIsSentAgainAsRetransmission) {
    startPump();
    ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->accessUnitCount() >= 10; }));
    Datagram d;
    ASSERT_TRUE(receiveRtcp(d, 5)) << "no sender report";
    const uint16_t lost = m_rx->packets().back().seq;
    sendReport(d.from.get(), 0, 0, false, lost);
    auto retransmitted = [&] {
        for (const Packet& p : m_rx->packets())
            if (p.payloadType == 97) return true;
        return false;
    };
    ASSERT_TRUE(m_rx->waitUntil(retransmitted)) << "nothing sent again";
    for (const Packet& p : m_rx->packets())
        if (p.payloadType == 97) {
            EXPECT_NE(streamSsrc(), p.ssrc) << "retransmission in a stream of its own";
        }
    EXPECT_TRUE(m_trace.waitFor("packets sent again 1 of 1 asked"));
}

// Reports of heavy loss lower the encoder's rate: the loss between two reports
// as their cumulative counters tell it, read from the stream's own block
// although another stream's block (nothing lost) comes last. A stream whose box
// sends no reports never shows a rate control at work.
TEST_F(FeedbackTest, TheRateFollowsReportsOfLoss) {
    startPump();
    ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->accessUnitCount() >= 5; }));
    Datagram d;
    ASSERT_TRUE(receiveRtcp(d, 5)) << "no sender report";
    EXPECT_FALSE(m_trace.contains("bit rate"));
    // A report every 300 ms, a fraction lost of 0 in both blocks, but the
    // counters say 40 % of the packets since the first report were lost.
    const uint16_t first = m_rx->packets().back().seq;
    bool cut = false;
    for (int i = 0; i < 20 && !cut; ++i) {
        const uint32_t highest = first + uint16_t(m_rx->packets().back().seq - first);
        sendReport(d.from.get(), 0, 90, false, -1, {highest, int32_t((highest - first) * 2 / 5), true});
        cut = m_trace.waitFor("bit rate ", std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(cut);
    for (const std::string& line : m_trace.lines()) {
        auto at = line.find("bit rate ");
        if (at == std::string::npos) continue;
        int kbps = std::atoi(line.c_str() + at + 9);
        EXPECT_LT(kbps, 8000) << line;
        EXPECT_GE(kbps, 800) << line;
        // The loss between the two reports of that decision (the counters are whole packets).
        const auto lossAt = line.find("loss ");
        ASSERT_NE(std::string::npos, lossAt) << line;
        EXPECT_NEAR(40.0, std::atof(line.c_str() + lossAt + 5), 3.0) << line;
    }
}

// The box's silence as the control library asks for it (mediaPumpFeedbackSilenceMs):
// nothing to go by before the box's first RTCP, so a box that sends none is
// never silent; then the time since its latest report, growing once it stops;
// nothing again once the stream stops, and nothing at all with feedback off.
TEST_F(FeedbackTest, SilenceCountsFromTheBoxsLatestRtcp) {
    auto silence = [&] { return mediaPumpFeedbackSilenceMs(m_pump.get(), nullptr); };
    auto waitSilence = [&](const std::function<bool(int64_t)>& pred) {
        for (int i = 0; i < 400; ++i) {  // 20 s
            if (pred(silence())) return true;
            g_usleep(50 * 1000);
        }
        return false;
    };
    EXPECT_EQ(-1, silence()) << "not streaming";
    startPump();
    ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->accessUnitCount() >= 10; }));
    Datagram d;
    ASSERT_TRUE(receiveRtcp(d, 5)) << "no sender report";
    EXPECT_EQ(-1, silence()) << "no RTCP from the box yet";
    sendReport(d.from.get(), 0, 0, false);
    ASSERT_TRUE(waitSilence([](int64_t ms) { return ms >= 0; })) << "the report was not seen";
    EXPECT_LT(silence(), 1000);
    EXPECT_TRUE(waitSilence([](int64_t ms) { return ms >= 1500; })) << "the silence does not grow";
    sendReport(d.from.get(), 0, 0, false);
    EXPECT_TRUE(waitSilence([](int64_t ms) { return ms >= 0 && ms < 1000; })) << "a new report does not count";
    int64_t gap = 0;
    mediaPumpFeedbackSilenceMs(m_pump.get(), &gap);
    EXPECT_GE(gap, 1500) << "the gap between the two reports";
    m_pump->stop();
    EXPECT_EQ(-1, silence()) << "stopped";

    setenv("TAVO_MEDIAPUMP_FEEDBACK", "off", 1);
    size_t before = m_rx->packets().size();
    startPump();
    ASSERT_TRUE(m_rx->waitUntil([&] { return m_rx->packets().size() > before + 20; }));
    EXPECT_EQ(-1, silence()) << "feedback off";
}

}  // namespace
