// Pure parts of the media library and its converter element, without X or sound.
#include "AudioDevices.h"
#include "CaptureClock.h"
#include "EncoderChoice.h"
#include "FailingEncoder.h"
#include "FrameRepeater.h"
#include "GstPtr.h"
#include "MediaPumpIntf.h"
#include "Pipeline.h"
#include "PortalSession.h"
#include "PumpLoop.h"
#include "PumpResult.h"
#include "VideoBranch.h"
#include "YuvConvert.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <filesystem>
#include <future>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <condition_variable>
#include <vector>

using namespace mediapump;
using namespace gstkit;
using namespace pumptest;

namespace {

// GStreamer reads the graph folder when it starts: set it before any test runs.
const std::string g_dotDir = [] {
    // mkdtemp writes the chosen name over the XXXXXX, so the template is a writable array and not
    // a string literal. If it fails, dir stays empty.
    char templ[] = "/tmp/pumptest-dot.XXXXXX";
    std::string dir = mkdtemp(templ) ? templ : "";
    setenv("GST_DEBUG_DUMP_DOT_DIR", dir.c_str(), 1);
    return dir;
}();

TEST(LinkChain, AFailedLinkNamesBothElementsAndWritesTheGraph) {
    gst_init(nullptr, nullptr);
    auto* pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("linktest")));
    std::string error;
    GstElement* sound = addElement(GST_BIN(pipeline), "audiotestsrc", "tone", &error);
    GstElement* picture = addElement(GST_BIN(pipeline), "videoconvert", "pictures", &error);
    ASSERT_TRUE(sound && picture) << error;
    EXPECT_EQ(addElement(GST_BIN(pipeline), "no-such-element", "ghost", &error), nullptr);
    EXPECT_EQ(error, "missing element no-such-element");
    EXPECT_FALSE(linkChain(GST_BIN(pipeline), {sound, picture}, &error));
    EXPECT_EQ(error, "cannot link tone to pictures");
    bool graph = false;
    if (DIR* d = opendir(g_dotDir.c_str())) {
        while (dirent* e = readdir(d)) graph = graph || std::strstr(e->d_name, "linktest.dot") != nullptr;
        closedir(d);
    }
    EXPECT_TRUE(graph) << "no linktest graph in " << g_dotDir;
    gst_object_unref(pipeline);
    std::filesystem::remove_all(g_dotDir);
}

// The size passed in counts the terminating NUL, so at most size - 1 bytes of text fit: 127 for a
// 128-byte buffer.
TEST(CopyName, CutsAtACharacterBoundaryToFitTheBuffer) {
    struct Case {
        std::string name;
        size_t size;
        std::string expected;
    } cases[] = {
        {"Monitor of Null Output", 128, "Monitor of Null Output"},
        {"", 128, ""},
        {std::string(127, 'a'), 128, std::string(127, 'a')},
        {std::string(128, 'a'), 128, std::string(127, 'a')},
        // "é" is two bytes: 126 'a' + "é" needs 128 bytes plus NUL, so "é" goes.
        {std::string(126, 'a') + "\xC3\xA9", 128, std::string(126, 'a')},
        {std::string(125, 'a') + "\xC3\xA9", 128, std::string(125, 'a') + "\xC3\xA9"},
        // A three-byte character ("麦") across the end is left out whole.
        {std::string(125, 'a') + "\xE9\xBA\xA6", 128, std::string(125, 'a')},
        {"\xE9\xBA\xA6\xE5\x85\x8B", 4, "\xE9\xBA\xA6"},
        {"\xE9\xBA\xA6", 3, ""},
    };
    for (const Case& c : cases) {
        // Eight guard bytes of 0x7F follow the space the function is told about. A terminator
        // written at index size instead of size - 1 would turn the first guard byte into 0.
        std::vector<char> buffer(c.size + 8, '\x7F');
        // In the last case the one character takes 3 bytes and the NUL a fourth; with room for 3
        // nothing whole fits, and the result is an empty string, not a broken character.
        AudioDevices::copyName(c.name, buffer.data(), c.size);
        EXPECT_EQ(std::string(buffer.data()), c.expected) << c.name.size() << " bytes into " << c.size;
        EXPECT_EQ(buffer[c.size], '\x7F') << "wrote past the buffer";
    }
}

// The side that runs out first sets the scale: 1280x720 in 640x480 is limited by width, giving 720
// * 640 / 1280 = 360 rows and (480 - 360) / 2 = 60 above. In 480x480 the offset would be (480 -
// 270) / 2 = 105, and 104 is expected: with 4:2:0 chroma an odd offset would fall inside a chroma
// sample. A source without width gives an empty rectangle, not a division by zero.
TEST(FitInside, KeepsTheAspectCentredOnEvenPositions) {
    struct Case {
        int sw, sh, dw, dh;
        FitRect expected;
    } cases[] = {
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1280, 720, 640, 360, {0, 0, 640, 360}},
        {1280, 720, 640, 480, {0, 60, 640, 360}},    // bars above and below
        {1280, 720, 480, 480, {0, 104, 480, 270}},
        {960, 1080, 960, 540, {240, 0, 480, 540}},   // bars left and right
        {1920, 1200, 1920, 1080, {96, 0, 1728, 1080}},
        {1366, 768, 1280, 720, {0, 0, 1280, 720}},  // 1366x768 is 16:9 within rounding
        {0, 768, 1280, 720, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        FitRect r = fitInside(c.sw, c.sh, c.dw, c.dh);
        EXPECT_EQ(r.x, c.expected.x) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
        EXPECT_EQ(r.y, c.expected.y) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
        EXPECT_EQ(r.width, c.expected.width) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
        EXPECT_EQ(r.height, c.expected.height) << c.sw << "x" << c.sh << " in " << c.dw << "x" << c.dh;
    }
}

TEST(CaptureTime, NtpFormatRoundTripsAndIsReadFromTheOneByteExtension) {
    // 1 Jan 1970 is 2208988800 s after 1 Jan 1900; half a second is 0x80000000.
    EXPECT_EQ(ntpFromUnixNs(0), uint64_t{2208988800ULL} << 32);
    // The low 32 bits count fractions of a second in units of 2^-32 s, so half a second is 2^31.
    EXPECT_EQ(ntpFromUnixNs(500000000ULL), (uint64_t{2208988800ULL} << 32) | 0x80000000ULL);
    // One fraction unit is about 0.23 ns, finer than the nanoseconds put in, so rounding down in
    // both directions loses 1 ns at most.
    uint64_t now = wallClockNs();
    // Integers: a double cannot hold nanoseconds since 1970 to within 1 ns.
    const int64_t roundTripError = static_cast<int64_t>(unixNsFromNtp(ntpFromUnixNs(now)) - now);
    EXPECT_LE(roundTripError < 0 ? -roundTripError : roundTripError, 1) << now;

    // All eight bytes differ, so a value read in the wrong byte order or from a shifted offset
    // cannot match by chance.
    const uint64_t ntp = 0xE1A2B3C4D5E6F708ULL;
    // Byte 0 holds RTP version 2 and the extension bit, and the fixed header ends at byte 11. The
    // extension header takes bytes 12 to 15, the element's ID and length byte 16, the value 17 to
    // 24. The length field stores the size less one, so 0x17 means ID 1 with 7 + 1 bytes. Element
    // and padding make 1 + 8 + 3 = 12 bytes, the 3 words announced.
    std::vector<uint8_t> packet = {0x90, 0x60, 0x00, 0x01, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD,
                                   0xBE, 0xDE, 0x00, 0x03,  // one-byte form, 3 words
                                   0x17};                   // ID 1, 8 bytes
    // Network order: the most significant byte goes first.
    for (int i = 7; i >= 0; --i) packet.push_back(static_cast<uint8_t>(ntp >> (8 * i)));
    packet.insert(packet.end(), {0x00, 0x00, 0x00});  // padding to the word
    packet.insert(packet.end(), {0x65, 0x88});        // payload
    uint64_t got = 0;
    ASSERT_TRUE(readCaptureTime(packet.data(), packet.size(), got));
    EXPECT_EQ(got, ntp);

    // Each entry spoils one byte of the good packet by its offset. At offset 16, 0x27 keeps the
    // length but makes the ID 2, and 0x13 keeps ID 1 but announces 3 + 1 = 4 bytes.
    struct Bad {
        const char* why;
        size_t at;
        uint8_t value;
    } bad[] = {{"no extension bit", 0, 0x80}, {"two-byte form", 13, 0x00}, {"other ID", 16, 0x27},
               {"4 bytes long", 16, 0x13}};
    for (const Bad& b : bad) {
        // A fresh copy for each case, so that the named change is the only thing wrong with the
        // packet.
        auto copy = packet;
        copy[b.at] = b.value;
        EXPECT_FALSE(readCaptureTime(copy.data(), copy.size(), got)) << b.why;
    }
    // 18 bytes end after the first byte of the value, though the extension header still promises
    // 12 bytes from offset 16. The reader has to check lengths against the packet's real size, not
    // against what the header says.
    EXPECT_FALSE(readCaptureTime(packet.data(), 18, got)) << "cut short";
}

// Four frames last 4000 / fps ms, rounded down: 133 at 30 fps, 66 at 60. At 120 fps the 33 ms are
// raised to the lower bound of 50, at 1 fps the 4000 ms are cut to the upper bound of 1000, and 0
// fps gives that bound too instead of dividing by zero.
TEST(VbvBuffer, HoldsFourFramesWithinBounds) {
    EXPECT_EQ(vbvBufferMs(30), 133u);
    EXPECT_EQ(vbvBufferMs(60), 66u);
    EXPECT_EQ(vbvBufferMs(120), 50u);
    EXPECT_EQ(vbvBufferMs(1), 1000u);
    EXPECT_EQ(vbvBufferMs(0), 1000u);
}

// The library's C functions take any MediaPumpIntf*: one the library did not
// make gets their error values, and is never called.
TEST(Exports, APumpOfAnotherImplementationGetsTheErrorValues) {
    struct OtherPump : MediaPumpIntf {
        int init() override { return 0; }
        int screenCount() override { return 0; }
        int setScreen(int) override { return 0; }
        int audioDeviceCount() override { return 0; }
        int audioDeviceName(int, char*) override { return 0; }
        int setAudioDevice(int) override { return 0; }
        int setParams(const MirrorParams*) override { return 0; }
        int setDestination(const char*, unsigned short, unsigned short) override { return 0; }
        int start() override { return 0; }
        int stop() override { return 0; }
        int requestKeyFrame() override { return 0; }
        int isRunning() override { return 0; }
        int setCaptureMode(bool) override { return 0; }
        int displayChanged(const MirrorParams*) override { return 0; }
    } other;
    int64_t gap = 77;
    EXPECT_EQ(mediaPumpFeedbackSilenceMs(&other, &gap), -1);
    EXPECT_EQ(gap, 0);
    EXPECT_EQ(mediaPumpSetIntraRefresh(&other, 1), -2);
    EXPECT_EQ(mediaPumpFeedbackSilenceMs(nullptr, nullptr), -1);
    EXPECT_EQ(mediaPumpSetIntraRefresh(nullptr, 0), -2);

    std::unique_ptr<MediaPumpIntf> ours(createMediaPump());
    ASSERT_TRUE(ours);
    EXPECT_EQ(mediaPumpFeedbackSilenceMs(ours.get(), &gap), -1) << "not streaming";
    EXPECT_EQ(mediaPumpSetIntraRefresh(ours.get(), 1), 0);
    EXPECT_EQ(mediaPumpSetIntraRefresh(ours.get(), 2), -2);
}

// The forms of the screen-share dialog's parent that the portal knows, and no
// other: a wrong one would reach the desktop's dialog as the program's window.
TEST(ParentWindow, OnlyThePortalsFormsAreTaken) {
    struct Case {
        const char* handle;
        bool taken;
    };
    const std::string longest = "wayland:" + std::string(255, 'h');
    const Case cases[] = {
        {nullptr, true},         {"", true},          {"x11:1", true},         {"x11:04a0000F", true},
        {"x11:", false},         {"x11:123456789", false}, {"x11:0x1a", false}, {"x11:12 ", false},
        {"wayland:", false},     {"wayland:&c~]* ws:V", true},   {"wayland:\x7f", false}, {"wayland:{9e7-1}", true},
        {longest.c_str(), true}, {"X11:1a", false},        {"1a00004", false},   {"wayland", false},
    };
    std::unique_ptr<MediaPumpIntf> pump(createMediaPump());
    for (const Case& c : cases) {
        EXPECT_EQ(isParentWindowHandle(c.handle), c.taken) << (c.handle ? c.handle : "(null)");
        EXPECT_EQ(mediaPumpSetParentWindow(pump.get(), c.handle), c.taken ? 0 : -2) << (c.handle ? c.handle : "(null)");
    }
    EXPECT_FALSE(isParentWindowHandle((longest + "h").c_str()));
    EXPECT_EQ(mediaPumpSetParentWindow(nullptr, ""), -2);
}

// The screen-cast conversation runs on the loop thread while the caller waits
// for it: asked on the loop thread itself it could only time out. The rule is
// checked before anything is posted.
TEST(PortalSession, IsNeverOpenedOnTheLoopThread) {
#if !(defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS)
    GTEST_SKIP() << "built without TAVO_THREAD_CHECKS";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PumpLoop loop;
            std::promise<void> returned;
            loop.post([&loop, &returned] {
                PortalSession::Result result;
                PortalSession::open(loop, {}, std::chrono::steady_clock::now() + std::chrono::seconds(1), nullptr,
                                    result);
                returned.set_value();
            });
            returned.get_future().wait_for(std::chrono::seconds(10));
        },
        "open: must not run on the pump's loop thread");
}

// An element whose start waits until the test lets it go (at most 30 s), as a
// source waiting for a server that never answers does.
struct StartGate {
    std::mutex lock;
    std::condition_variable wake;
    bool open = false;
};
StartGate* g_startGate = nullptr;

GstStateChangeReturn blockedChangeState(GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        std::unique_lock<std::mutex> guard(g_startGate->lock);
        g_startGate->wake.wait_for(guard, std::chrono::seconds(30), [] { return g_startGate->open; });
    }
    return GST_ELEMENT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(element)))->change_state(element, transition);
}

GType blockedStartType() {
    static GType type = g_type_register_static_simple(
        GST_TYPE_BIN, "TavoTestBlockedStart", sizeof(GstBinClass),
        [](gpointer klass, gpointer) {
            auto* element = GST_ELEMENT_CLASS(klass);
            gst_element_class_set_static_metadata(element, "Blocked start", "Generic", "Waits in its start",
                                                  "TavoClient tests");
            element->change_state = blockedChangeState;
        },
        sizeof(GstBin), nullptr, GTypeFlags(0));
    return type;
}

struct BoundCase {
    const char* name;
    bool unblockOpens;  // the unblock callback lets the element go
    PlayOutcome outcome;
};

class PipelineStart : public ::testing::TestWithParam<BoundCase> {};

// A start that blocks is given up within twice its limit; when the unblock
// callback lets it go the outcome is the real one, else the pipeline is left
// to the thread stuck in it, which sets it to NULL and says so once free.
TEST_P(PipelineStart, IsBoundedAndAStuckOneEndsByItself) {
    gst_init(nullptr, nullptr);
    StartGate gate;
    g_startGate = &gate;
    GstRef<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("blocked"))));
    gst_bin_add(GST_BIN(pipeline.get()), GST_ELEMENT(g_object_new(blockedStartType(), nullptr)));
    auto release = [&gate] {
        std::lock_guard<std::mutex> guard(gate.lock);
        gate.open = true;
        gate.wake.notify_all();
    };
    std::promise<void> ended;
    std::string error;
    auto outcome = std::async(std::launch::async, [&] {
        return playPipeline(
            pipeline.get(), &error, std::chrono::milliseconds(200),
            [&] {
                if (GetParam().unblockOpens) release();
            },
            [&ended] { ended.set_value(); });
    });
    ASSERT_EQ(std::future_status::ready, outcome.wait_for(std::chrono::seconds(20))) << "the start is not bounded";
    EXPECT_EQ(GetParam().outcome, outcome.get()) << error;
    if (GetParam().outcome == PlayOutcome::Stuck) {
        EXPECT_NE(std::string::npos, error.find("did not start within 200 ms")) << error;
        release();
        ASSERT_EQ(std::future_status::ready, ended.get_future().wait_for(std::chrono::seconds(20)))
            << "the stuck start never ended";
        GstState state = GST_STATE_VOID_PENDING;
        gst_element_get_state(pipeline.get(), &state, nullptr, 0);
        EXPECT_EQ(GST_STATE_NULL, state);
    } else {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    g_startGate = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Blocked, PipelineStart,
                         ::testing::Values(BoundCase{"unblocked", true, PlayOutcome::Playing},
                                           BoundCase{"stuck", false, PlayOutcome::Stuck}),
                         [](const auto& info) { return std::string(info.param.name); });

// BGRx quadrants red, green, blue, white through the element into I420; with a
// crop meta on the buffer (what pipewiresrc attaches from the compositor's
// crop region) only that part is the picture.
struct ConvertCase {
    int outW, outH;
    FitRect picture;
    GstVideoRectangle crop{0, 0, 0, 0};  // none when empty
    int croppedY = 0;                    // the one Y expected in the picture when cropped
};

class ConvertTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, ConvertsScalesAndAddsBlackBars) {
    const ConvertCase& c = GetParam();
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(registerYuvConvert());
    const int w = 1280, h = 720;
    std::string desc = "appsrc name=in ! tavoyuvconvert ! video/x-raw,format=I420,width=" + std::to_string(c.outW) +
                       ",height=" + std::to_string(c.outH) + " ! appsink name=out";
    GstElement* pipeline = gst_parse_launch(desc.c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, w,
                                        "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    g_object_set(in, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<size_t>(w) * h * 4, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    const uint32_t colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t rgb = colours[(y >= h / 2) * 2 + (x >= w / 2)];
            uint8_t* p = map.data + (static_cast<size_t>(y) * w + x) * 4;
            p[0] = rgb & 0xFF;  // B, G, R, x in memory
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
            p[3] = 0;
        }
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = 0;
    if (c.crop.w > 0) {
        GstVideoCropMeta* crop = gst_buffer_add_video_crop_meta(buffer);
        crop->x = static_cast<guint>(c.crop.x);
        crop->y = static_cast<guint>(c.crop.y);
        crop->width = static_cast<guint>(c.crop.w);
        crop->height = static_cast<guint>(c.crop.h);
    }
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), buffer), GST_FLOW_OK);

    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 30 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), c.outW);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), c.outH);
    GstVideoFrame frame;
    ASSERT_TRUE(gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ));
    auto yAt = [&](int x, int y) {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0))[y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) + x];
    };
    auto uAt = [&](int x, int y) {
        return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1))[(y / 2) * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) + x / 2];
    };
    const FitRect& r = c.picture;
    // BT.601 studio range: red 82, green 145, blue 41, white 235, black 16.
    const int expectedY[4] = {82, 145, 41, 235};
    for (int q = 0; q < 4; ++q) {
        int x = r.x + r.width / 4 + (q % 2) * r.width / 2, y = r.y + r.height / 4 + (q / 2) * r.height / 2;
        EXPECT_NEAR(yAt(x, y), c.croppedY ? c.croppedY : expectedY[q], 3) << "quadrant " << q << " at " << x << "," << y;
    }
    if (!c.croppedY) {
        EXPECT_NEAR(uAt(r.x + r.width / 4, r.y + r.height / 4 + r.height / 2), 240, 3) << "blue's U";
    }
    if (r.y > 0) {
        EXPECT_EQ(yAt(c.outW / 2, r.y / 2), 16);
        EXPECT_EQ(yAt(c.outW / 2, c.outH - 1), 16);
        EXPECT_EQ(uAt(c.outW / 2, 0), 128);
    }
    if (r.x > 0) {
        EXPECT_EQ(yAt(r.x / 2, c.outH / 2), 16);
        EXPECT_EQ(yAt(c.outW - 1, c.outH / 2), 16);
    }
    gst_video_frame_unmap(&frame);
    gst_sample_unref(sample);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(pipeline);
}

// The element logs into a debug category of its own, so GST_DEBUG can select it.
TEST(ConvertDebug, TheFitGoesToTheElementsOwnCategory) {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(registerYuvConvert());
    GstDebugCategory* category = nullptr;
    GSList* all = gst_debug_get_all_categories();
    for (GSList* c = all; c; c = c->next)
        if (std::string(gst_debug_category_get_name(static_cast<GstDebugCategory*>(c->data))) == "tavoyuvconvert")
            category = static_cast<GstDebugCategory*>(c->data);
    // Frees only the list's links. The categories belong to GStreamer, so the pointer found above
    // stays valid.
    g_slist_free(all);
    ASSERT_NE(category, nullptr);
    // Debug messages are normally below the threshold and would not be passed on. Only this
    // category is raised, and it has to happen before the pipeline runs.
    gst_debug_category_set_threshold(category, GST_LEVEL_DEBUG);
    // Filled from whichever thread logs, usually a streaming thread, hence the lock.
    struct Seen {
        std::mutex lock;
        std::vector<std::string> lines;
    } seen;
    // GStreamer wants a plain function pointer, so the lambda captures nothing and receives its
    // Seen through the data argument.
    GstLogFunction collect = [](GstDebugCategory* cat, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                                GstDebugMessage* message, gpointer data) {
        // A log function is handed messages of other categories too, for instance when GST_DEBUG
        // is set for the run.
        if (std::string(gst_debug_category_get_name(cat)) != "tavoyuvconvert") return;
        auto* s = static_cast<Seen*>(data);
        std::lock_guard<std::mutex> hold(s->lock);
        s->lines.push_back(gst_debug_message_get(message));
    };
    gst_debug_add_log_function(collect, &seen, nullptr);

    // With a single buffer the source ends the stream by itself, which gives the test a definite
    // end to wait for.
    GstRef<GstElement> pipeline(gst_parse_launch(
        "videotestsrc num-buffers=1 ! video/x-raw,format=BGRx,width=1280,height=720 ! tavoyuvconvert ! "
        "video/x-raw,format=I420,width=640,height=480 ! fakesink",
        nullptr));
    ASSERT_TRUE(pipeline);
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstRef<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // End of stream reaches the bus after the frame has passed through the element, so the line
    // looked for has been logged by then. An error ends the wait as well and fails the next check.
    MessageRef end(gst_bus_timed_pop_filtered(bus.get(), 30 * GST_SECOND,
                                              GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    ASSERT_TRUE(end);
    EXPECT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // The log function holds a pointer to seen on this test's stack, so it has to be removed
    // before seen goes out of scope.
    gst_debug_remove_log_function(collect);
    gst_debug_category_set_threshold(category, GST_LEVEL_NONE);

    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_NE(std::find(seen.lines.begin(), seen.lines.end(), "1280x720 into 640x480: picture 640x360 at 0,60"),
              seen.lines.end())
        << seen.lines.size() << " lines in the category";
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConvertTest,
                         ::testing::Values(ConvertCase{1280, 720, {0, 0, 1280, 720}},
                                           ConvertCase{640, 360, {0, 0, 640, 360}},
                                           ConvertCase{640, 480, {0, 60, 640, 360}},
                                           ConvertCase{1920, 1080, {0, 0, 1920, 1080}},
                                           ConvertCase{720, 1280, {0, 438, 720, 404}},
                                           ConvertCase{1280, 1080, {0, 180, 1280, 720}},
                                           // The green quadrant alone, filling the frame.
                                           ConvertCase{640, 360, {0, 0, 640, 360}, {640, 0, 640, 360}, 145},
                                           // A crop past the buffer's edge is not the picture's.
                                           ConvertCase{640, 360, {0, 0, 640, 360}, {640, 360, 1280, 720}, 0}));

// A still screen's stream: one picture in, and the repeater keeps sending it;
// a new input size (the desktop's resolution changed) arrives at the same
// output size with the new content. Raw pictures out, so their pixels are read.
TEST(FrameRepeaterTest, RepeatsAStillPictureAndFollowsANewInputSize) {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(registerYuvConvert());
    // Two separate chains in one pipeline, sharing its clock: the first ends in the sink "still",
    // the second starts at the source "again", and the repeater is the only link between them.
    // sync=false on the last sink hands pictures out as they arrive, so arrival times measure the
    // repeater and not the sink's own waiting.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=in format=time is-live=true ! queue ! tavoyuvconvert ! "
        "video/x-raw,format=I420,width=640,height=360 ! appsink name=still "
        "appsrc name=again ! appsink name=out sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* still = gst_bin_get_by_name(GST_BIN(pipeline), "still");
    GstElement* again = gst_bin_get_by_name(GST_BIN(pipeline), "again");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    // Attached before the pipeline starts, so the first picture already finds it in place. The
    // half second is the repeat interval the timing checks below rely on.
    auto repeater = FrameRepeater::attach(still, again, GST_SECOND / 2);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // Fills a whole frame with one colour. The caps are set anew on each push, which is how a
    // change of input size enters the running stream.
    auto push = [&](int w, int h, uint32_t rgb) {
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, w,
                                            "height", G_TYPE_INT, h, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
        g_object_set(in, "caps", caps, nullptr);
        gst_caps_unref(caps);
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<size_t>(w) * h * 4, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        for (size_t i = 0; i < map.size; i += 4) {
            map.data[i] = rgb & 0xFF;
            map.data[i + 1] = (rgb >> 8) & 0xFF;
            map.data[i + 2] = (rgb >> 16) & 0xFF;
            map.data[i + 3] = 0;
        }
        gst_buffer_unmap(buffer, &map);
        GstClock* clock = gst_element_get_clock(pipeline);
        // Running time, as a live source would stamp it: the clock's time now less the time at
        // which the pipeline began. It needs a playing pipeline, because the clock is chosen on
        // the way there.
        GST_BUFFER_PTS(buffer) = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
        gst_object_unref(clock);
        return gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
    };
    // The defaults mean that no picture came in time: width 0 and luma -1 match no real picture.
    struct Got {
        int width = 0, height = 0, luma = -1;
        GstClockTime pts = GST_CLOCK_TIME_NONE;
        gint64 arrivedUs = 0;
    };
    auto pull = [&](GstClockTime timeout) {
        Got got;
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), timeout);
        if (!sample) return got;
        got.arrivedUs = g_get_monotonic_time();
        GstVideoInfo info;
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) {
            got.width = GST_VIDEO_INFO_WIDTH(&info);
            got.height = GST_VIDEO_INFO_HEIGHT(&info);
            GstMapInfo map;
            GstBuffer* b = gst_sample_get_buffer(sample);
            got.pts = GST_BUFFER_PTS(b);
            if (gst_buffer_map(b, &map, GST_MAP_READ)) {
                // The centre pixel's luma. The Y plane comes first, and 640 is a multiple of 4, so
                // its rows follow each other without padding: row 180 * 640 + column 320.
                got.luma = map.data[180 * 640 + 320];
                gst_buffer_unmap(b, &map);
            }
        }
        gst_sample_unref(sample);
        return got;
    };

    ASSERT_EQ(push(1280, 720, 0xFF0000), GST_FLOW_OK);
    Got first = pull(10 * GST_SECOND);
    ASSERT_EQ(first.width, 640);
    EXPECT_EQ(first.height, 360);
    EXPECT_NEAR(first.luma, 82, 3) << "red";
    // Nothing new comes in: the picture goes out again twice in the next 1.3 s,
    // each time with a later time stamp.
    Got previous = first;
    // Each repeat is due 500 ms after the one before; the check allows 700 ms of it, leaving 200
    // ms for a loaded machine. Time stamps have to rise strictly, so a buffer sent again with its
    // old stamp fails.
    for (int i = 0; i < 2; ++i) {
        Got r = pull(GST_SECOND);
        ASSERT_EQ(r.width, 640) << "repeat " << i;
        EXPECT_NEAR(r.luma, 82, 3);
        EXPECT_GT(r.pts, previous.pts);
        EXPECT_LE(r.arrivedUs - previous.arrivedUs, 700000) << "repeat " << i << " late";
        previous = r;
    }
    // Asked for, a repeat comes at once.
    gint64 asked = g_get_monotonic_time();
    // Asked right after a timed repeat arrived, so the next timed one is about half a second away.
    // An arrival within 100 ms can only come from this request.
    repeater->repeat();
    Got now = pull(GST_SECOND);
    ASSERT_EQ(now.width, 640);
    EXPECT_LT(now.arrivedUs - asked, 100000);
    EXPECT_GT(now.pts, previous.pts);

    // A larger screen in blue: the same output size, the new picture.
    ASSERT_EQ(push(1920, 1080, 0x0000FF), GST_FLOW_OK);
    Got bigger;
    // Red repeats may still be waiting ahead of the blue picture, so up to five are pulled. If
    // blue comes out as 42 the loop merely runs to its end, and the tolerance below still accepts
    // it.
    for (int i = 0; i < 5 && bigger.luma != 41; ++i) bigger = pull(2 * GST_SECOND);
    EXPECT_EQ(bigger.width, 640);
    EXPECT_EQ(bigger.height, 360);
    EXPECT_NEAR(bigger.luma, 41, 3) << "blue";
    // Two timed repeats and the requested one. More may have gone out around the change of size,
    // so this is a lower bound.
    EXPECT_GE(repeater->repeated(), 3u);

    // The repeater lets go while both its elements still exist and run; only then is the pipeline
    // stopped and the references from gst_bin_get_by_name dropped.
    repeater->detach();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* e : {in, still, again, out}) gst_object_unref(e);
    gst_object_unref(pipeline);
}

// A moving screen whose pictures come a little slower than the idle time (a
// compositor late by a few milliseconds) and take a while to convert: the
// repeater must not send a repeat while the next picture, already captured, is
// on its way. Such a repeat put two pictures a millisecond apart, and the box's
// jitter buffer, having learnt that pace, declared packets of the next picture
// lost before they were sent.
TEST(FrameRepeaterTest, NoRepeatGoesOutInFrontOfAPictureOnItsWay) {
    gst_init(nullptr, nullptr);
    // identity's sleep stands for the conversion (60 ms per picture).
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=in format=time is-live=true caps=video/x-raw,format=GRAY8,width=16,height=16,framerate=0/1 ! "
        "identity sleep-time=60000 ! appsink name=still "
        "appsrc name=again ! appsink name=out sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* still = gst_bin_get_by_name(GST_BIN(pipeline), "still");
    GstElement* again = gst_bin_get_by_name(GST_BIN(pipeline), "again");
    GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    const GstClockTime idle = 100 * GST_MSECOND;
    auto repeater = FrameRepeater::attach(still, again, idle);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    constexpr int kPictures = 20;
    std::vector<GstClockTime> capturedAt(kPictures, GST_CLOCK_TIME_NONE);
    std::thread capture([&] {
        for (int i = 0; i < kPictures; ++i) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(110));
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16 * 16, nullptr);
            gst_buffer_memset(buffer, 0, static_cast<guint8>(i), 16 * 16);
            GstClock* clock = gst_element_get_clock(pipeline);
            capturedAt[i] = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
            gst_object_unref(clock);
            GST_BUFFER_PTS(buffer) = capturedAt[i];
            GST_BUFFER_OFFSET(buffer) = static_cast<guint64>(i);
            repeater->captured();  // as the capture's probe tells it
            gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
        }
    });
    struct Out {
        guint64 picture;
        GstClockTime pts;
    };
    std::vector<Out> got;
    for (int i = 0; i < 200 && (got.empty() || got.back().picture + 1 < kPictures); ++i) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), GST_SECOND);
        if (!sample) break;
        GstBuffer* b = gst_sample_get_buffer(sample);
        got.push_back({GST_BUFFER_OFFSET(b), GST_BUFFER_PTS(b)});
        gst_sample_unref(sample);
    }
    capture.join();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().picture, static_cast<guint64>(kPictures - 1)) << "every picture goes on";
    std::string seen;
    int close = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        const guint64 p = got[i].picture;
        seen += " " + std::to_string(p) + "@" + std::to_string(got[i].pts / GST_MSECOND);
        if (got[i - 1].picture == p || p == 0) continue;  // a repeat of p, or before any
        // A machine too busy to keep the 110 ms (a repeat is then due) proves nothing.
        if (capturedAt[p] - capturedAt[p - 1] > 150 * GST_MSECOND) continue;
        // The picture before it in the stream: p - 1 itself, never its repeat just before.
        if (got[i].pts - got[i - 1].pts < idle / 2) ++close;
    }
    EXPECT_EQ(close, 0) << "pictures closer than half the idle time:" << seen;

    repeater->detach();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    for (GstElement* e : {in, still, again, out}) gst_object_unref(e);
    gst_object_unref(pipeline);
}

}  // namespace

namespace {

// Returns an empty string on failure. Callers check for that before appending a file name, which
// would otherwise give a path in the root folder.
std::string tempDir() {
    char templ[] = "/tmp/pumptest-enc.XXXXXX";
    return mkdtemp(templ) ? templ : "";
}

}  // namespace

TEST(EncoderSetting, ReadsTheCaptureSectionAndWarnsAboutOtherWords) {
    struct Case {
        const char* text;  // the file's content; null: no file
        EncoderSetting want;
        bool warning;
    };
    // Spaces around key and value and the value's case do not matter, and the key counts only
    // inside [Capture]. An unknown word or a malformed file falls back to Auto with a warning; a
    // missing file or key does so silently.
    const Case cases[] = {
        {nullptr, EncoderSetting::Auto, false},
        {"[Capture]\nsource=x11\n", EncoderSetting::Auto, false},
        {"[Capture]\nencoder=x264\n", EncoderSetting::X264, false},
        {"[Capture]\nencoder = VAAPI \n", EncoderSetting::Vaapi, false},
        {"[Capture]\nencoder=auto\n", EncoderSetting::Auto, false},
        {"[Capture]\nencoder=nvenc\n", EncoderSetting::Auto, true},
        {"[Performance]\nencoder=x264\n", EncoderSetting::Auto, false},  // another section's key
        {"not an ini file [", EncoderSetting::Auto, true},
    };
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/TavoClient.ini";
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // it is read back. The file was removed first, so a null text really means no file.
        if (c.text) std::ofstream(path) << c.text;
        std::vector<std::string> warnings;
        EXPECT_EQ(readCaptureConfig(path, warnings).encoder, c.want) << (c.text ? c.text : "(no file)");
        EXPECT_EQ(warnings.empty(), !c.warning) << (c.text ? c.text : "(no file)");
    }
    std::filesystem::remove_all(dir);
}

// Without a GPU here the hardware element is a test stand-in registered under a
// VA-API name, and the render node a file in a folder of the test's own.
TEST(EncoderChoice, HardwareOnlyWhenTheElementExistsAndARenderNodeOpens) {
    gst_init(nullptr, nullptr);
    const std::string noNode = tempDir(), withNode = tempDir();
    ASSERT_FALSE(noNode.empty());
    ASSERT_FALSE(withNode.empty());
    // Opening the stream creates the file even though nothing is written. An empty ordinary file
    // will do, because these checks only need a node that opens.
    std::ofstream(withNode + "/renderD129") << "";

    // Before the stand-in exists: no VA-API element on this machine.
    GstElementFactory* real = gst_element_factory_find(kFailingEncoderName);
    if (!real) {
        for (EncoderSetting s : {EncoderSetting::Auto, EncoderSetting::Vaapi}) {
            EncoderChoice c = chooseEncoder(s, withNode);
            EXPECT_EQ(c.element, "x264enc");
            EXPECT_FALSE(c.hardware);
            EXPECT_NE(c.reason.find("no VA-API H.264 element"), std::string::npos) << c.reason;
        }
    } else {
        gst_object_unref(real);
    }
    // Either way an element of this name exists from here on, which the table below needs.
    ASSERT_TRUE(registerFailingEncoder() || real);

    struct Case {
        EncoderSetting setting;
        const std::string& dir;
        const char* element;
        const char* reasonHas;
    };
    // X264 wins even where hardware would be usable. Auto and Vaapi behave alike: both need an
    // element and a node that opens, and otherwise take x264enc. The reason has to name what
    // decided it.
    const Case cases[] = {
        {EncoderSetting::X264, withNode, "x264enc", "encoder=x264"},
        {EncoderSetting::Auto, noNode, "x264enc", "no render node opens"},
        {EncoderSetting::Vaapi, noNode, "x264enc", "no render node opens"},
        {EncoderSetting::Auto, withNode, kFailingEncoderName, "renderD129"},
        {EncoderSetting::Vaapi, withNode, kFailingEncoderName, "renderD129"},
    };
    for (const Case& c : cases) {
        EncoderChoice got = chooseEncoder(c.setting, c.dir);
        EXPECT_EQ(got.element, c.element) << got.reason;
        EXPECT_EQ(got.hardware, got.element != "x264enc");
        EXPECT_NE(got.reason.find(c.reasonHas), std::string::npos) << got.reason;
    }
    // A node that exists but does not open (no permission) is no render node.
    if (geteuid() != 0) {
        // Skipped for root, who can open a file whatever its permission bits say.
        std::filesystem::permissions(withNode + "/renderD129", std::filesystem::perms::none);
        EXPECT_EQ(openableRenderNode(withNode), "");
        // The full listing keeps the node and attaches the error, while openableRenderNode passes
        // over it.
        const std::vector<RenderNode> nodes = renderNodes(withNode);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_FALSE(nodes[0].error.empty()) << "a node that does not open says why";
    }
    EXPECT_EQ(openableRenderNode(withNode + "/missing"), "");
    std::filesystem::remove_all(noNode);
    // Works on the unreadable file too: deleting needs rights on the folder, not on the file.
    std::filesystem::remove_all(withNode);
}

// The video socket's buffers: granted up to the kernel's cap (or beyond, for a
// process that may force it), and reported as the kernel counts them (twice).
TEST(SocketBuffer, GrantedUpToTheKernelsCap) {
    struct Case {
        gstkit::SocketBuffer which;
        const char* cap;  // the sysctl that caps it
    };
    for (const Case& c : {Case{gstkit::SocketBuffer::Send, "/proc/sys/net/core/wmem_max"},
                          Case{gstkit::SocketBuffer::Receive, "/proc/sys/net/core/rmem_max"}}) {
        long cap = 0;
        // If the file cannot be read, cap is 0 and the next check stops the test, so no bound is
        // worked out from a missing cap.
        std::ifstream(c.cap) >> cap;
        ASSERT_GT(cap, 0) << c.cap;
        gstkit::GObjectRef<GSocket> socket(
            g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
        ASSERT_TRUE(socket);
        // 256 KiB and then 4 MiB on the same socket, so that usually at least the second request
        // exceeds the cap.
        for (int bytes : {256 << 10, 4 << 20}) {
            const int got = gstkit::sizeSocketBuffer(socket.get(), c.which, bytes);
            // With a cap of 212992, a request for 262144 must yield at least 2 * 212992 = 425984,
            // and at most 2 * 262144 = 524288 where the process may go past the cap.
            EXPECT_GE(got, 2 * std::min<long>(bytes, cap)) << c.cap << " " << bytes;
            EXPECT_LE(got, 2 * bytes) << c.cap << " " << bytes;
        }
    }
}
