// The box's idle screen as textoverlay draws it: whatever the name (bytes that
// are not UTF-8, a name far too long for the picture), every line shows, the
// addresses and ports among them. Rendered through the real branch into an
// appsink and judged on the picture's rows; $TAVO_BOX_SCREENSHOTS keeps each
// picture as a PPM to look at.
#include "IdleScreen.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// U+2026 as its three UTF-8 bytes. The fit test subtracts this byte length to get back to the part
// of the name that was kept.
const std::string kEllipsis = "\xE2\x80\xA6";

// Sets only the single ports. The lists videoPorts and audioPorts stay as IdleInfo makes them, and
// a test of several calls fills them in itself.
box::IdleInfo info(const std::string& name) {
    box::IdleInfo i;
    i.name = name;
    i.bindAddress = "10.231.7.1";
    i.signallingPort = 8090;
    i.discoveryPort = 8089;
    i.videoPort = 5004;
    i.audioPort = 5006;
    return i;
}

// Element 0 of the result is the name's line; the tests below rely on that index.
std::vector<std::string> linesOf(const std::string& name) {
    return box::IdleScreen::lines(info(name), {"10.231.7.1"});
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(IdleScreenName, BecomesValidUtf8OnOneLine) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"Room 4", "Room 4"},
        {"Konferenzraum Gro\xC3\x9F", "Konferenzraum Gro\xC3\x9F"},
        {"Konferenzraum Gro\xDF", "Konferenzraum Gro\xEF\xBF\xBD"},  // Latin-1, cut: U+FFFD
        {"a\xC3", "a\xEF\xBF\xBD"},                                   // a character cut in two
        {"\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4", "\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4"},
        {"two\nlines\tand\x1b[2J", "two lines and [2J"},
    };
    // Each control character becomes one space, so the escape byte before "[2J" leaves "and [2J"
    // and the line stays a single one.
    for (const auto& c : cases) EXPECT_EQ(c.shown, linesOf(c.name)[0]) << c.name;
    // Markup that Pango accepts: escaped, and valid UTF-8.
    const std::string markup = box::IdleScreen::markup(linesOf("<b>\xDF&"), 1280, 720);
    // Both steps must have happened: the stray byte 0xDF is replaced by U+FFFD, and the characters
    // special to markup are escaped around it.
    EXPECT_NE(std::string::npos, markup.find("&lt;b&gt;\xEF\xBF\xBD&amp;")) << markup;
    EXPECT_TRUE(g_utf8_validate(markup.c_str(), -1, nullptr));
}

// A box of several calls lists every call's ports, for the firewall; a box of
// one call keeps its one line.
TEST(IdleScreenPorts, EveryCallsPortsAreListed) {
    box::IdleInfo one = info("Room 4");
    // With one call both media share the last line. Video takes its port and the next one,
    // 5004-5005, while audio names only its own.
    EXPECT_EQ("video RTP UDP 5004-5005, audio RTP UDP 5006", box::IdleScreen::lines(one, {"10.231.7.1"}).back());
    box::IdleInfo four = info("Room 4");
    // With the lists filled, video and audio each get a line of their own, at index 4 and 5, which
    // makes six lines instead of five.
    four.videoPorts = {5004, 5008, 5012, 5016};
    four.audioPorts = {5006, 5010, 5014, 5018};
    std::vector<std::string> lines = box::IdleScreen::lines(four, {"10.231.7.1"});
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("video RTP UDP 5004-5005, 5008-5009, 5012-5013, 5016-5017", lines[4]);
    EXPECT_EQ("audio RTP UDP 5006, 5010, 5014, 5018", lines[5]);
    // Negative ports leave no empty audio line behind: the line goes away altogether and the video
    // line is the last.
    four.audioPorts = {-1, -1, -1, -1};  // --no-audio
    lines = box::IdleScreen::lines(four, {"10.231.7.1"});
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("video RTP UDP 5004-5005, 5008-5009, 5012-5013, 5016-5017", lines[4]);
}

TEST(IdleScreenName, GivesWaySoThatTheOtherLinesFit) {
    const struct {
        const char* what;
        std::string name;
        unsigned width, height;
        int percent;  // 0: smaller than 250 %
        bool cut;
    } cases[] = {
        {"short", "Room 4", 1280, 720, 250, false},
        {"a whole record's name", repeat("K", 37), 1280, 720, 250, false},
        {"long", repeat("Konferenzraum ", 8), 1280, 720, 0, false},
        {"far too long", repeat("Konferenzraum ", 400), 1280, 720, 100, true},
        {"wide characters", repeat("\xE4\xBC\x9A", 1000), 1920, 1080, 100, true},
        {"small window", repeat("Room ", 20), 320, 180, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> lines = linesOf(c.name);
        const box::IdleScreen::FittedName fitted = box::IdleScreen::fitName(lines, c.width, c.height);
        // Zero stands for a size that is not pinned down, only kept in the range from 100 up to
        // but not including 250.
        if (c.percent) {
            EXPECT_EQ(c.percent, fitted.percent);
        } else {
            EXPECT_LT(fitted.percent, 250);
            EXPECT_GE(fitted.percent, 100);
        }
        EXPECT_TRUE(g_utf8_validate(fitted.text.c_str(), -1, nullptr));
        if (c.cut) {
            // Has to stop the case here: with a text shorter than the ellipsis the unsigned
            // subtraction below would wrap round and substr would throw. Being strictly greater
            // also asks for at least one byte of the name.
            ASSERT_GT(fitted.text.size(), kEllipsis.size());
            EXPECT_EQ(kEllipsis, fitted.text.substr(fitted.text.size() - kEllipsis.size()));
            // A prefix test: rfind with position 0 can match only at the start, so it gives 0 if
            // the text before the ellipsis begins the name's line and npos otherwise.
            EXPECT_EQ(0u, lines[0].rfind(fitted.text.substr(0, fitted.text.size() - kEllipsis.size()), 0));
        } else {
            EXPECT_EQ(lines[0], fitted.text);
        }
    }
}

// The picture the idle branch draws for `name` at width x height, as RGB.
struct Picture {
    unsigned width = 0, height = 0;
    // Three bytes a pixel, row after row with no padding; white() and keep() both count on that.
    std::vector<uint8_t> rgb;
    // There is no bounds check, so x and y must lie inside the picture. All three channels must
    // exceed 200, which leaves out dim or coloured pixels.
    bool white(unsigned x, unsigned y) const {
        // In a picture 1280 wide, pixel (2, 1) starts at byte (1280 + 2) * 3 = 3846.
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        return p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
};

// Plays a pipeline just long enough to take one picture from it. On failure the result keeps width
// and height 0, which the caller's size checks catch.
Picture render(const std::string& name, unsigned width, unsigned height) {
    Picture picture;
    GstElement* pipeline = gst_pipeline_new("idle-test");
    GstElement* selector = gst_element_factory_make("input-selector", "screen");
    GstElement* convert = gst_element_factory_make("videoconvert", "convert");
    GstElement* caps = gst_element_factory_make("capsfilter", "rgb");
    GstElement* sink = gst_element_factory_make("appsink", "out");
    if (!pipeline || !selector || !convert || !caps || !sink) {
        ADD_FAILURE() << "an element is missing";
        return picture;
    }
    // The bin takes over the new elements' floating references, so unreferencing the pipeline at
    // the end releases them too.
    gst_bin_add_many(GST_BIN(pipeline), selector, convert, caps, sink, nullptr);
    GstCaps* rgb = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", nullptr);
    g_object_set(caps, "caps", rgb, nullptr);
    // The capsfilter holds its own reference by now; this drops the local one.
    gst_caps_unref(rgb);
    EXPECT_TRUE(gst_element_link_many(selector, convert, caps, sink, nullptr));
    box::IdleScreen idle;
    std::string error;
    EXPECT_NE(nullptr, idle.build(GST_BIN(pipeline), selector, &error)) << error;
    // Size and name are set before the pipeline plays, because only the first picture is pulled
    // and it must already show them.
    idle.setSize(width, height);
    idle.setInfo(info(name));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Blocks until a picture comes, the stream ends or the time is up; the last two give null. The
    // check after it does not return, so the teardown below still runs.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    EXPECT_NE(nullptr, sample) << "no picture within 10 s";
    if (sample) {
        GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        int w = 0, h = 0;
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            // RGB rows are padded to four bytes.
            const size_t stride = (size_t(w) * 3 + 3) & ~size_t(3);
            picture.width = unsigned(w);
            picture.height = unsigned(h);
            for (int y = 0; y < h; ++y) {
                const uint8_t* row = map.data + size_t(y) * stride;
                // Copies the pixels and leaves the padding: a row 322 wide has 966 bytes of pixels
                // in a stride of 968.
                picture.rgb.insert(picture.rgb.end(), row, row + size_t(w) * 3);
            }
            gst_buffer_unmap(buffer, &map);
        }
        // The caps and the buffer belong to the sample, so it goes only after the unmap and the
        // last read.
        gst_sample_unref(sample);
    }
    idle.forget();
    // GStreamer wants a pipeline in the NULL state before its last reference is dropped.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return picture;
}

// Runs of rows that hold text (white pixels), top to bottom: one a line of text.
std::vector<std::pair<unsigned, unsigned>> textBands(const Picture& p) {
    std::vector<std::pair<unsigned, unsigned>> bands;
    bool inBand = false;
    for (unsigned y = 0; y < p.height; ++y) {
        bool text = false;
        for (unsigned x = 0; x < p.width && !text; ++x) text = p.white(x, y);
        // Both ends of a band are inclusive: text in rows 3, 4 and 7 gives {3, 4} and {7, 7}.
        if (text && !inBand) bands.push_back({y, y});
        if (text) bands.back().second = y;
        inBand = text;
    }
    return bands;
}

// Does nothing without the variable or without a picture, and a file that cannot be opened is
// passed over, so the pictures never decide a test.
void keep(const Picture& p, const std::string& name) {
    const char* dir = std::getenv("TAVO_BOX_SCREENSHOTS");
    if (!dir || p.rgb.empty()) return;
    if (FILE* f = std::fopen((std::string(dir) + "/" + name + ".ppm").c_str(), "wb")) {
        // The binary PPM header: size, then the highest channel value. The packed RGB bytes can
        // follow as they are.
        std::fprintf(f, "P6\n%u %u\n255\n", p.width, p.height);
        std::fwrite(p.rgb.data(), 1, p.rgb.size(), f);
        std::fclose(f);
    }
}

TEST(IdleScreenPicture, EveryLineShowsWhateverTheName) {
    // Must come before render() creates the first element; calling it again does no harm.
    gst_init(nullptr, nullptr);
    const struct {
        // Also becomes part of the screenshot's file name, hence the hyphens instead of spaces.
        const char* what;
        std::string name;
        unsigned width, height;
    } cases[] = {
        {"short", "Room 4", 1280, 720},
        {"not-utf8", "Konferenzraum Gro\xDF", 1280, 720},
        {"long", repeat("Konferenzraum ", 12), 1280, 720},
        {"very-long", repeat("Konferenzraum", 300), 1280, 720},
        {"very-long-small", repeat("Konferenzraum ", 300), 640, 360},
        {"wide-characters", repeat("\xE4\xBC\x9A\xE8\xAE\xAE\xE5\xAE\xA4", 300), 1280, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Picture p = render(c.name, c.width, c.height);
        // Ends the test when render() came back empty, before the rows are judged.
        ASSERT_EQ(c.width, p.width);
        ASSERT_EQ(c.height, p.height);
        keep(p, std::string("idle-") + c.what);
        const auto bands = textBands(p);
        // The name (one line at least), "waiting for a sender", the addresses,
        // the signalling and discovery ports, the media ports.
        EXPECT_GE(bands.size(), 5u);
        // Nothing cut at the picture's edges.
        if (!bands.empty()) {
            EXPECT_GT(bands.front().first, 0u);
            // At height 720 the last band may end at row 718 at the latest; text in row 719 would
            // count as cut.
            EXPECT_LT(bands.back().second, p.height - 1);
        }
    }
}

}  // namespace
