// The video branch end to end: a picture drawn on the test's own Xvfb (1280x720)
// is captured, encoded, sent over loopback and decoded by a receiver pipeline.
#include "CaptureClock.h"
#include "FailingEncoder.h"
#include "PumpResult.h"
#include "PumpTestKit.h"
#include "VideoBranch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace pumptest;
using namespace mediapump;
using gstkit::unixNsFromNtp;
using gstkit::wallClockNs;

namespace {

constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kYellow = 0xFFFF00;

// Four quadrants of the 1280x720 screen.
void paintQuadrants(uint32_t topLeft = kRed) {
    paintScreen({{0, 0, 640, 360, topLeft}, {640, 0, 640, 360, kGreen}, {0, 360, 640, 360, kBlue},
                 {640, 360, 640, 360, kWhite}});
}

// An IDR picture (all its slices type 5) with SPS (7) and PPS (8) in front of it.
bool isKeyFrameWithHeaders(const std::vector<int>& types) {
    auto firstSlice = std::find_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
    if (firstSlice == types.end() || *firstSlice != 5) return false;
    if (std::find(firstSlice, types.end(), 1) != types.end()) return false;
    return std::find(types.begin(), firstSlice, 7) != firstSlice && std::find(types.begin(), firstSlice, 8) != firstSlice;
}

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override { paintQuadrants(); }
    void TearDown() override {
        if (m_pump) m_pump->stop();
    }
    void startPump(const MirrorParams& p, bool damage = false) {
        ASSERT_EQ(m_pump->init(), MP_OK);
        ASSERT_EQ(m_pump->setAudioDevice(-4), MP_OK);
        ASSERT_EQ(m_pump->setCaptureMode(damage), MP_OK);
        ASSERT_EQ(m_pump->setParams(&p), MP_OK);
        // Sound is off: nothing goes to the audio port.
        ASSERT_EQ(m_pump->setDestination("127.0.0.1", m_rx.port(), m_rx.port()), MP_OK);
        m_startedAt = wallClockNs();
        ASSERT_EQ(m_pump->start(), MP_OK);
        ASSERT_NE(m_pump->isRunning(), 0);
    }
    bool waitForPictureOf(int w, int h, size_t after = 0) {
        return m_rx.waitUntil([&] {
            if (m_rx.pictureCount() <= after) return false;
            Picture p = m_rx.latestPicture();
            return p.width == w && p.height == h;
        });
    }
    // The capture time of each frame received (of its last packet), in order: the
    // access units of the same index.
    std::vector<uint64_t> frameCaptureTimes() const {
        std::vector<uint64_t> times;
        for (const Packet& p : m_rx.packets())
            if (p.marker) times.push_back(unixNsFromNtp(p.captureNtp));
        return times;
    }
    // Index of the first access unit at or after `from` holding an IDR picture.
    long firstIdrFrom(size_t from) const {
        for (size_t i = from; i < m_rx.accessUnitCount(); ++i) {
            auto types = m_rx.nalTypes(i);
            if (std::find(types.begin(), types.end(), 5) != types.end()) return static_cast<long>(i);
        }
        return -1;
    }

    TraceLines m_trace;
    uint64_t m_startedAt = 0;
    Receiver m_rx{Receiver::Video};
    std::unique_ptr<MediaPumpIntf> m_pump{createMediaPump()};
};

struct PictureCase {
    const char* name;
    int width, height;
    bool damage;
    int contentY, contentHeight;  // the picture's rows inside black bars above and below
};

class PictureTest : public VideoTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(PictureTest, ReceiverDecodesTheScreenAtTheProfileSize) {
    const PictureCase& c = GetParam();
    startPump(profile(c.width, c.height), c.damage);
    ASSERT_TRUE(waitForPictureOf(c.width, c.height, 2));
    Picture pic = m_rx.latestPicture();
    const int qy0 = c.contentY + c.contentHeight / 4, qy1 = c.contentY + 3 * c.contentHeight / 4;
    const int qx0 = c.width / 4, qx1 = 3 * c.width / 4;
    EXPECT_TRUE(sameColour(pic.at(qx0, qy0), kRed)) << std::hex << pic.at(qx0, qy0);
    EXPECT_TRUE(sameColour(pic.at(qx1, qy0), kGreen)) << std::hex << pic.at(qx1, qy0);
    EXPECT_TRUE(sameColour(pic.at(qx0, qy1), kBlue)) << std::hex << pic.at(qx0, qy1);
    EXPECT_TRUE(sameColour(pic.at(qx1, qy1), kWhite)) << std::hex << pic.at(qx1, qy1);
    if (c.contentY > 0) {
        EXPECT_TRUE(sameColour(pic.at(c.width / 2, c.contentY / 2), 0, 24)) << "bar above";
        EXPECT_TRUE(sameColour(pic.at(c.width / 2, c.height - c.contentY / 2), 0, 24)) << "bar below";
    }

    // The capture follows what the screen shows.
    paintQuadrants(kYellow);
    EXPECT_TRUE(m_rx.waitUntil([&] { return sameColour(m_rx.latestPicture().at(qx0, qy0), kYellow); }));

    // Every packet: payload type 96, one SSRC, the capture time in wall-clock NTP
    // form: after the pump started, before the packet arrived, and later for each
    // later frame (pool buffers are reused: a stale time would repeat).
    auto packets = m_rx.packets();
    ASSERT_FALSE(packets.empty());
    std::set<uint32_t> ssrcs;
    uint64_t previous = 0;
    for (const Packet& p : packets) {
        ASSERT_EQ(p.payloadType, 96);
        ASSERT_TRUE(p.hasCaptureTime);
        ssrcs.insert(p.ssrc);
        uint64_t captured = unixNsFromNtp(p.captureNtp);
        ASSERT_GE(captured, m_startedAt);
        ASSERT_LE(captured, p.arrivalUnixNs + 1000000ULL);  // same clock; 1 ms of rounding
        ASSERT_GE(captured, previous);
        if (p.marker) {  // the next packet belongs to the next frame
            previous = captured + 1;
        }
    }
    EXPECT_EQ(ssrcs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, PictureTest,
    ::testing::Values(PictureCase{"half_size", 640, 360, false, 0, 360},
                      PictureCase{"half_size_damage", 640, 360, true, 0, 360},
                      PictureCase{"full_size", 1280, 720, false, 0, 720},
                      PictureCase{"letterbox_4_3", 640, 480, false, 60, 360},
                      PictureCase{"letterbox_square", 480, 480, false, 104, 270}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoTest, KeyFrameOnlyAtStartAndOnRequestFromAnotherThread) {
    startPump(profile(640, 360));
    EXPECT_TRUE(m_trace.contains("capture through X11 capture: X11 session (DISPLAY="));
    ASSERT_TRUE(m_rx.waitUntil([&] { return m_rx.accessUnitCount() >= 15; }));
    EXPECT_TRUE(isKeyFrameWithHeaders(m_rx.nalTypes(0))) << "a key frame at start";
    EXPECT_EQ(firstIdrFrom(1), -1) << "no key frame that nobody asked for";

    size_t before = m_rx.accessUnitCount();
    int result = -100;
    std::thread io([&] { result = m_pump->requestKeyFrame(); });
    io.join();
    const uint64_t asked = wallClockNs();
    EXPECT_EQ(result, MP_OK);
    // Every frame captured after the request returned is encoded after it, so the
    // key frame comes no later than the first of those (frames captured before may
    // still be encoded as they were).
    auto firstCapturedAfter = [&]() -> long {
        auto times = frameCaptureTimes();
        for (size_t i = 0; i < times.size(); ++i)
            if (times[i] > asked) return static_cast<long>(i);
        return -1;
    };
    ASSERT_TRUE(m_rx.waitUntil([&] { return firstCapturedAfter() >= 0 && firstIdrFrom(before) >= 0; }));
    long idr = firstIdrFrom(before);
    EXPECT_LE(idr, firstCapturedAfter());
    // Every access unit is a picture: no SPS/PPS sent on their own as one.
    for (size_t i = 0; i < m_rx.accessUnitCount(); ++i) {
        auto types = m_rx.nalTypes(i);
        EXPECT_TRUE(std::count(types.begin(), types.end(), 1) + std::count(types.begin(), types.end(), 5) > 0)
            << "access unit " << i << " has no slice";
    }
    EXPECT_TRUE(isKeyFrameWithHeaders(m_rx.nalTypes(static_cast<size_t>(idr))));
}

TEST_F(VideoTest, ProfileChangesWhileStreaming) {
    startPump(profile(640, 360));
    ASSERT_TRUE(waitForPictureOf(640, 360));

    // The bit rate changes in the running encoder.
    MirrorParams rate = profile(640, 360);
    rate.maxbitrate = 2000;
    ASSERT_EQ(m_pump->setParams(&rate), MP_OK);
    EXPECT_FALSE(m_trace.contains("restarting video"));

    // Size, frame rate and preset restart the encoder branch: the new size arrives
    // behind a key frame, and the box sees one continuing RTP stream.
    size_t before = m_rx.accessUnitCount();
    MirrorParams bigger = profile(960, 540, 25, 2);
    ASSERT_EQ(m_pump->setParams(&bigger), MP_OK);
    EXPECT_NE(m_pump->isRunning(), 0);
    ASSERT_TRUE(waitForPictureOf(960, 540));
    EXPECT_GE(firstIdrFrom(before), 0);
    EXPECT_TRUE(m_trace.contains("restarting video"));

    auto packets = m_rx.packets();
    std::set<uint32_t> ssrcs;
    for (size_t i = 0; i < packets.size(); ++i) {
        ssrcs.insert(packets[i].ssrc);
        if (i > 0) {
            ASSERT_EQ(static_cast<uint16_t>(packets[i - 1].seq + 1), packets[i].seq) << "packet " << i;
        }
    }
    EXPECT_EQ(ssrcs.size(), 1u);
}

TEST_F(VideoTest, KeyFrameRequestsAtAnyMoment) {
    // Before init and while stopped: nothing to ask, nothing breaks.
    EXPECT_EQ(m_pump->requestKeyFrame(), MP_NOT_RUNNING);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread io([&] {
        while (!done) {
            if (m_pump->requestKeyFrame() == MP_OK) ++sent;
            std::this_thread::yield();
        }
    });
    startPump(profile(320, 180));
    for (int w : {480, 320, 640}) {
        MirrorParams p = profile(w, w * 9 / 16);
        ASSERT_EQ(m_pump->setParams(&p), MP_OK);
        ASSERT_TRUE(waitForPictureOf(w, w * 9 / 16));
    }
    m_pump->stop();
    EXPECT_EQ(m_pump->isRunning(), 0);
    done = true;
    io.join();
    EXPECT_GT(sent.load(), 0);
}

// An encoder that needs twice the frame interval for each frame: the frames it
// cannot take are dropped at the front of the queue before it, so the one it
// takes next is the newest (at most one interval old) and nothing waits behind
// it. At 5 fps and 400 ms a frame the p50 latency was about 435 ms, 30 ms more
// than the encode time; one more frame held in the queue made it about 650 ms,
// 250 ms more, and a queue that keeps every frame grows by 200 ms a frame.
TEST_F(VideoTest, AStarvedEncoderGetsTheNewestFrameAndTheRestAreDroppedAtTheFront) {
    static constexpr auto kEncodeDelay = 400ms;
    VideoSettings s;
    s.area = Monitor{0, 0, 1280, 720, true, "test"};
    s.params = profile(320, 180, 5);
    s.host = "127.0.0.1";
    s.port = m_rx.port();
    s.ssrc = 0x1234;
    VideoStats stats;
    int code = 0;
    std::string error;
    auto branch = VideoBranch::start(s, stats, code, &error);
    ASSERT_TRUE(branch) << error;
    gstkit::GstRef<GstPad> encoded(branch->keyFramePad());
    gst_pad_add_probe(
        encoded.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer) -> GstPadProbeReturn {
            std::this_thread::sleep_for(kEncodeDelay);
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    ASSERT_TRUE(m_rx.waitUntil([&] { return frameCaptureTimes().size() >= 12; }));
    branch.reset();

    std::vector<double> latencyMs, arrivalMs;
    for (const Packet& p : m_rx.packets())
        if (p.marker) {
            latencyMs.push_back(
                (static_cast<double>(p.arrivalUnixNs) - static_cast<double>(unixNsFromNtp(p.captureNtp))) / 1e6);
            arrivalMs.push_back(static_cast<double>(p.arrivalUnixNs) / 1e6);
        }
    // The first frames may have gone through before the delay was in place.
    latencyMs.erase(latencyMs.begin(), latencyMs.begin() + 2);
    arrivalMs.erase(arrivalMs.begin(), arrivalMs.begin() + 2);
    // The encoder, always busy, sends a frame each encode time (the delay plus
    // x264's own time, which grows on a loaded machine): what a frame spends
    // beyond that is its wait in the queues, under one frame interval (200 ms)
    // when the newest frame wins, one interval more for each frame held.
    std::vector<double> periodMs;
    for (size_t i = 1; i < arrivalMs.size(); ++i) periodMs.push_back(arrivalMs[i] - arrivalMs[i - 1]);
    std::sort(periodMs.begin(), periodMs.end());
    std::sort(latencyMs.begin(), latencyMs.end());
    std::string all;
    for (double ms : latencyMs) all += std::to_string(static_cast<int>(ms)) + " ";
    const double period = periodMs[periodMs.size() / 2], waited = latencyMs[latencyMs.size() / 2] - period;
    EXPECT_LT(waited, 140.0) << "p50 " << latencyMs[latencyMs.size() / 2] << " ms, encode time " << period
                             << " ms: " << all;
    EXPECT_LT(latencyMs.back(), 1000.0) << all;
    // Two frames are captured in each encode time; one of them is dropped.
    EXPECT_GE(stats.dropped.load() * 2, stats.encoded.load()) << stats.dropped << " of " << stats.captured;
    EXPECT_GE(stats.captured.load(), stats.encoded.load() + stats.dropped.load());
}

// A hardware encoder (the test's stand-in under a VA-API name, with a render
// node of the test's own) that cannot start, or fails after a few pictures: the
// pump says so and the stream goes on from x264 with a key frame, to the same
// port with the same SSRC.
class HardwareFallbackTest : public VideoTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        if (!registerFailingEncoder()) GTEST_SKIP() << "a real " << kFailingEncoderName << " is installed";
        char templ[] = "/tmp/pumptest-dri.XXXXXX";
        ASSERT_TRUE(mkdtemp(templ));
        m_dri = templ;
        std::ofstream(m_dri + "/renderD128") << "";
        setenv("TAVO_MEDIAPUMP_DRI_DIR", m_dri.c_str(), 1);
    }
    void TearDown() override {
        VideoTest::TearDown();
        unsetenv("TAVO_MEDIAPUMP_DRI_DIR");
        g_failingEncoderAfter = -1;
        if (!m_dri.empty()) std::filesystem::remove_all(m_dri);
    }
    std::string m_dri;
};

TEST_P(HardwareFallbackTest, TheStreamGoesOnWithX264AndAKeyFrame) {
    g_failingEncoderAfter = GetParam();
    g_failingEncoderPictures = 0;
    startPump(profile(320, 180));
    EXPECT_TRUE(m_trace.contains(std::string("video encoder ") + kFailingEncoderName));
    ASSERT_TRUE(waitForPictureOf(320, 180, 1));
    if (GetParam() < 0) {
        EXPECT_TRUE(m_trace.contains("does not start"));
        EXPECT_EQ(g_failingEncoderPictures.load(), 0);
    } else {
        EXPECT_TRUE(m_trace.contains("fails (")) ;
        EXPECT_TRUE(m_trace.contains("restarting video: hardware encoder failed"));
        EXPECT_GT(g_failingEncoderPictures.load(), GetParam());
    }
    EXPECT_TRUE(m_trace.contains("video goes on with x264"));
    EXPECT_FALSE(m_trace.contains("video ends"));
    ASSERT_GT(m_rx.accessUnitCount(), 0u);
    EXPECT_TRUE(isKeyFrameWithHeaders(m_rx.nalTypes(0)));
    std::set<uint32_t> ssrcs;
    for (const Packet& p : m_rx.packets()) ssrcs.insert(p.ssrc);
    EXPECT_EQ(ssrcs.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, HardwareFallbackTest, ::testing::Values(-1, 3),
                         [](const auto& info) { return info.param < 0 ? "at_start" : "mid_stream"; });

TEST_F(VideoTest, TraceLinesHaveTheControlLibraryShapeAndStatisticsComeAtLevel5) {
    startPump(profile(320, 180));
    ASSERT_TRUE(m_trace.waitFor("statistics: captured"));
    std::regex shape(R"(^4 mediapump/MediaPump\.cpp:\d+ \(mediapump::MediaPump::start\) start$)");
    std::regex stats(R"(^5 mediapump/MirrorStream\.cpp:\d+ \(mediapump::MirrorStream::logStatistics\) statistics: )"
                     R"(captured [1-9]\d* encoded [1-9]\d* sent [1-9]\d* dropped \d+ \(\d+ at the front, \d+ by late capture\) )"
                     R"(bytes [1-9]\d* mean encode )"
                     R"(\d+\.\d\d ms$)");
    bool shaped = false, statistics = false;
    for (const auto& line : m_trace.lines()) {
        shaped = shaped || std::regex_match(line, shape);
        statistics = statistics || std::regex_match(line, stats);
    }
    EXPECT_TRUE(shaped);
    EXPECT_TRUE(statistics);
}

}  // namespace
