#include "Composer.h"

#include "BoxThread.h"
#include "Log.h"
#include "PictureScreen.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>

namespace box {

using gstkit::CapsRef;
using gstkit::GstRef;
using gstkit::SampleRef;
using threadcheck::MutexLock;

namespace {

// The composed picture's rate: a picture a sender sends between two composed
// ones waits for the next, at most one interval.
constexpr int COMPOSED_FPS = 30;
// How often the window's size is looked at (an X round trip).
constexpr gint64 SIZE_CHECK_GAP_US = 200 * 1000;
// The caption's font, its text a 24th of the picture's height.
constexpr const char* CAPTION_FONT = "Sans Bold";
constexpr int CAPTION_SHARE = 24;
// The mark on the caption of the call whose sound is heard.
constexpr const char* SOUND_MARK = "\u266A ";

std::string captionMarkup(const std::string& device, bool sound) {
    gstkit::GCharPtr valid(g_utf8_make_valid(device.c_str(), gssize(device.size())));
    std::string text = valid.get();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    gstkit::GCharPtr escaped(g_markup_escape_text(text.c_str(), -1));
    return (sound ? SOUND_MARK : "") + std::string(escaped.get());
}

}  // namespace

std::vector<Composer::Tile> Composer::tiles(size_t count, int width, int height) {
    const int halfW = width / 2, halfH = height / 2;
    switch (count) {
    case 0: return {};
    case 1: return {{0, 0, width, height}};
    case 2: return {{0, 0, halfW, height}, {halfW, 0, width - halfW, height}};
    case 3: return {{0, 0, halfW, halfH}, {halfW, 0, width - halfW, halfH}, {width / 4, halfH, halfW, height - halfH}};
    default:
        return {{0, 0, halfW, halfH}, {halfW, 0, width - halfW, halfH}, {0, halfH, halfW, height - halfH},
                {halfW, halfH, width - halfW, height - halfH}};
    }
}

Composer::Composer(PictureScreen& screen, size_t places) : m_screen(screen) {
    MutexLock guard(m_lock);
    m_places.resize(places);
}

Composer::~Composer() { stop(); }

GstRef<GstElement> Composer::build(std::string* error) {
    GstRef<GstElement> pipeline(gst_pipeline_new("box-screen"));
    GstBin* bin = GST_BIN(pipeline.get());
    std::string& problem = *error;
    auto add = [&](const char* factory, const std::string& name) {
        return problem.empty() ? gstkit::addElement(bin, factory, name.c_str(), &problem) : nullptr;
    };
    GstElement* mixer = add("compositor", "screen-compositor");
    GstElement* size = add("capsfilter", "screen-size");
    if (!problem.empty() || !gstkit::linkChain(bin, {mixer, size}, &problem)) return nullptr;
    gst_util_set_object_arg(G_OBJECT(mixer), "background", "black");
    // The window's size may change while pictures are on their way: those of
    // the old size still pass until the new one is agreed on.
    gst_util_set_object_arg(G_OBJECT(size), "caps-change-mode", "delayed");
    if (!addBackground(bin, mixer, error)) return nullptr;
    MutexLock guard(m_lock);
    for (size_t k = 0; k < m_places.size(); ++k) {
        const std::string n = std::to_string(k);
        GstElement* src = add("appsrc", "screen-place-" + n);
        GstElement* caption = add("textoverlay", "screen-caption-" + n);
        if (!problem.empty() || !gstkit::linkChain(bin, {src, caption}, &problem)) return nullptr;
        // Live pictures, stamped on arrival; of a busy screen the older is dropped.
        g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-buffers", guint64(2), "block", FALSE,
                     nullptr);
        gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
        g_object_set(caption, "auto-resize", FALSE, "shaded-background", TRUE, "text", "", nullptr);
        gst_util_set_object_arg(G_OBJECT(caption), "halignment", "left");
        gst_util_set_object_arg(G_OBJECT(caption), "valignment", "bottom");
        GstPad* pad = gst_element_request_pad_simple(mixer, "sink_%u");
        GstRef<GstPad> out(gst_element_get_static_pad(caption, "src"));
        if (!pad || gst_pad_link(out.get(), pad) != GST_PAD_LINK_OK) {
            problem = "a place does not link to the compositor";
            if (pad) gst_object_unref(pad);
            return nullptr;
        }
        gst_object_unref(pad);  // the compositor keeps it
        gst_util_set_object_arg(G_OBJECT(pad), "sizing-policy", "keep-aspect-ratio");
        g_object_set(pad, "alpha", 0.0, "zorder", guint(k + 1), nullptr);
        m_places[k].src = src;
        m_places[k].caption = caption;
        m_places[k].pad = pad;
        gstkit::addPadProbe(caption, "video_sink", GST_PAD_PROBE_TYPE_BUFFER, &Composer::onCaptioned, this);
    }
    m_size = size;
    m_screen.build(bin, size, error);
    if (!problem.empty()) return nullptr;
    gstkit::addPadProbe(size, "src", GST_PAD_PROBE_TYPE_BUFFER, &Composer::onComposed, this);
    return pipeline;
}

// The compositor ends its stream when none of its pads has a picture (or may
// be waiting for one). A picture that is never shown (alpha 0: not even
// scaled) keeps it going while no call has one; the background itself is
// the compositor's black.
bool Composer::addBackground(GstBin* bin, GstElement* mixer, std::string* error) {
    GstElement* src = gstkit::addElement(bin, "appsrc", "screen-background", error);
    if (!src) return false;
    constexpr int SIZE = 16;
    CapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, SIZE,
                                     "height", G_TYPE_INT, SIZE, "framerate", GST_TYPE_FRACTION, 0, 1, nullptr));
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps.get(), nullptr);
    GstPad* pad = gst_element_request_pad_simple(mixer, "sink_%u");
    GstRef<GstPad> out(gst_element_get_static_pad(src, "src"));
    if (!pad || gst_pad_link(out.get(), pad) != GST_PAD_LINK_OK) {
        *error = "the background does not link to the compositor";
        if (pad) gst_object_unref(pad);
        return false;
    }
    g_object_set(pad, "alpha", 0.0, "zorder", 0u, nullptr);
    gst_object_unref(pad);  // the compositor keeps it
    GstBuffer* black = gst_buffer_new_allocate(nullptr, SIZE * SIZE * 3 / 2, nullptr);
    gst_buffer_memset(black, 0, 16, SIZE * SIZE);
    gst_buffer_memset(black, SIZE * SIZE, 128, SIZE * SIZE / 2);
    GST_BUFFER_PTS(black) = 0;
    // Queued until the pipeline plays; the appsrc takes the buffer.
    return gst_app_src_push_buffer(GST_APP_SRC(src), black) == GST_FLOW_OK;
}

bool Composer::start(std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) {
        *error = "no display for the window (set DISPLAY, or use --headless)";
        return false;
    }
    m_pipeline = build(error);
    if (!m_pipeline) return false;
    m_screen.giveWindow();
    unsigned width = 0, height = 0;
    {
        MutexLock guard(m_lock);
        if (m_screen.windowSize(&width, &height)) {
            m_width = int(width & ~1u);
            m_height = int(height & ~1u);
        }
        applySize();
    }
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        *error = "the screen's pipeline does not start";
        stop();
        return false;
    }
    return true;
}

void Composer::stop() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_pipeline) return;
    gst_element_set_state(m_pipeline.get(), GST_STATE_NULL);
    {
        MutexLock guard(m_lock);
        for (Place& p : m_places) {
            p.src = p.caption = nullptr;
            p.pad = nullptr;
        }
        m_size = nullptr;
        m_last.reset();
    }
    m_pipeline.reset();
    m_screen.forget();
}

void Composer::poll() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_pipeline) return;
    m_screen.poll();
    auto log = [](const std::string& line) { logLine("%s", line.c_str()); };
    if (gstkit::keepPlaying(m_pipeline.get(), m_restarts, g_get_monotonic_time(), log)) m_screen.reapply();
    const gint64 now = g_get_monotonic_time();
    if (now - m_sizeCheckedUs < SIZE_CHECK_GAP_US) return;
    m_sizeCheckedUs = now;
    unsigned width = 0, height = 0;
    if (!m_screen.windowSize(&width, &height)) return;
    width &= ~1u;
    height &= ~1u;
    MutexLock guard(m_lock);
    if (width < 16 || height < 16 || (int(width) == m_width && int(height) == m_height)) return;
    m_width = int(width);
    m_height = int(height);
    applySize();
}

void Composer::applySize() {
    TC_ASSERT_HELD(m_lock);
    CapsRef caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, m_width,
                                     "height", G_TYPE_INT, m_height, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                                     "framerate", GST_TYPE_FRACTION, COMPOSED_FPS, 1, nullptr));
    g_object_set(m_size, "caps", caps.get(), nullptr);
    relayout();
}

void Composer::callStarted(size_t place, const std::string& device) {
    TC_ASSERT_ON(boxLoopThread());
    {
        MutexLock guard(m_lock);
        if (place >= m_places.size()) return;
        Place& p = m_places[place];
        p.call = true;
        p.pictured = false;
        p.device = device;
        relayout();
    }
    recaption(place);
    showIdleUnlessPictured();
}

void Composer::callEnded(size_t place) {
    TC_ASSERT_ON(boxLoopThread());
    {
        MutexLock guard(m_lock);
        if (place >= m_places.size()) return;
        m_places[place].call = false;
        m_places[place].pictured = false;
        if (m_fullScreen == int(place)) m_fullScreen = -1;
        relayout();
    }
    showIdleUnlessPictured();
}

// While no tile has a picture the composed screen is black: the idle screen
// shows instead, until a call's first picture is composed (or for good when
// no call is left). A call that replaces the only one starts so too.
void Composer::showIdleUnlessPictured() {
    bool anyCall = false, anyShown = false;
    {
        MutexLock guard(m_lock);
        for (const Place& p : m_places) anyCall = anyCall || p.call;
        anyShown = m_anyShown;
    }
    if (!anyCall) m_screen.callEnded();
    else if (!anyShown) m_screen.callStarted();
}

void Composer::setFullScreen(int place) {
    TC_ASSERT_ON(boxLoopThread());
    MutexLock guard(m_lock);
    m_fullScreen = place;
    relayout();
}

void Composer::setSoundPlace(int place) {
    TC_ASSERT_ON(boxLoopThread());
    const int before = m_sound;
    m_sound = place;
    if (before == place) return;
    for (int k : {before, place})
        if (k >= 0) recaption(size_t(k));
}

void Composer::recaption(size_t place) {
    MutexLock guard(m_lock);
    if (place >= m_places.size()) return;
    Place& p = m_places[place];
    p.captionText = p.call ? captionMarkup(p.device, m_sound == int(place)) : "";
    p.captionChanged = true;
}

// textoverlay draws its text on the streaming thread, unguarded against a
// change from another thread: the change is made here, on that thread, before
// the next picture is drawn on. The text's size follows the picture's height,
// so that the caption keeps its share of a tile whatever the sender sends.
GstPadProbeReturn Composer::onCaptioned(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto* self = static_cast<Composer*>(data);
    GstVideoInfo info;
    CapsRef caps(gst_pad_get_current_caps(pad));
    const int height = caps && gst_video_info_from_caps(&info, caps.get()) ? GST_VIDEO_INFO_HEIGHT(&info) : 0;
    std::string text;
    GstElement* caption = nullptr;
    bool resize = false;
    {
        MutexLock guard(self->m_lock);
        for (Place& p : self->m_places) {
            if (p.caption != GST_PAD_PARENT(pad)) continue;
            resize = height > 0 && height != p.captionHeight;
            if (!p.captionChanged && !resize) break;
            p.captionChanged = false;
            p.captionHeight = height;
            text = p.captionText;
            caption = p.caption;
        }
    }
    if (!caption) return GST_PAD_PROBE_OK;
    if (resize) {
        const std::string font = std::string(CAPTION_FONT) + " " + std::to_string(std::max(10, height / CAPTION_SHARE)) + "px";
        const int pad = std::max(4, height / 60);
        g_object_set(caption, "font-desc", font.c_str(), "xpad", pad, "ypad", pad, nullptr);
    }
    g_object_set(caption, "text", text.c_str(), nullptr);
    return GST_PAD_PROBE_OK;
}

void Composer::relayout() {
    TC_ASSERT_HELD(m_lock);
    std::vector<size_t> shown;
    for (size_t k = 0; k < m_places.size(); ++k)
        if (m_places[k].call && m_places[k].pictured) shown.push_back(k);
    const bool full = m_fullScreen >= 0 && size_t(m_fullScreen) < m_places.size() &&
                      m_places[size_t(m_fullScreen)].call && m_places[size_t(m_fullScreen)].pictured;
    if (full) shown = {size_t(m_fullScreen)};
    const std::vector<Tile> at = tiles(shown.size(), m_width, m_height);
    for (Place& p : m_places) p.shown = false;
    for (size_t i = 0; i < shown.size(); ++i) {
        m_places[shown[i]].shown = true;
        m_places[shown[i]].tile = at[i];
    }
    m_anyShown = !shown.empty();
    for (Place& p : m_places) {
        if (!p.pad) continue;
        // A pad of alpha 0 is passed over whole (not even scaled).
        if (p.shown)
            g_object_set(p.pad, "xpos", p.tile.x, "ypos", p.tile.y, "width", p.tile.width, "height", p.tile.height,
                         "alpha", 1.0, nullptr);
        else
            g_object_set(p.pad, "alpha", 0.0, nullptr);
    }
}

GstClockTime Composer::runningTime() const {
    GstElement* pipeline = m_pipeline.get();
    GstRef<GstClock> clock(pipeline ? gst_element_get_clock(pipeline) : nullptr);
    if (!clock) return GST_CLOCK_TIME_NONE;
    const GstClockTime now = gst_clock_get_time(clock.get()), base = gst_element_get_base_time(pipeline);
    return now > base ? now - base : 0;
}

void Composer::push(size_t place, GstBuffer* buffer, GstCaps* caps) {
    GstElement* src = nullptr;
    bool first = false;
    {
        MutexLock guard(m_lock);
        if (place >= m_places.size() || !m_places[place].call || !m_places[place].src) return;
        src = GST_ELEMENT(gst_object_ref(m_places[place].src));
        first = !m_places[place].pictured;
    }
    GstRef<GstElement> keep(src);
    // A copy that shares the picture's memory, stamped with this pipeline's
    // time: the receiver's stamps are of its own pipeline's clock.
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = runningTime();
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    SampleRef sample(gst_sample_new(copy, caps, nullptr, nullptr));
    gst_buffer_unref(copy);
    gst_app_src_push_sample(GST_APP_SRC(src), sample.get());
    if (!first) return;
    MutexLock guard(m_lock);
    if (!m_places[place].call || m_places[place].pictured) return;
    m_places[place].pictured = true;
    relayout();
}

// The composed picture on its way to the screen: kept for the snapshot, and
// the first with a tile on it replaces the idle screen.
GstPadProbeReturn Composer::onComposed(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Composer*>(data);
    CapsRef caps(gst_pad_get_current_caps(pad));
    SampleRef sample(gst_sample_new(GST_PAD_PROBE_INFO_BUFFER(info), caps.get(), nullptr, nullptr));
    bool anyShown = false;
    {
        MutexLock guard(self->m_lock);
        anyShown = self->m_anyShown;
        if (anyShown) self->m_last = std::move(sample);
    }
    if (anyShown) self->m_screen.pictureDecoded();
    return GST_PAD_PROBE_OK;
}

bool Composer::showsPlace(size_t place) const {
    MutexLock guard(m_lock);
    return place < m_places.size() && m_places[place].shown && m_screen.showsPicture();
}

int Composer::placeOfTile(size_t tile) const {
    MutexLock guard(m_lock);
    for (size_t k = 0; k < m_places.size(); ++k)
        if (m_places[k].call && m_places[k].pictured && tile-- == 0) return int(k);
    return -1;
}

bool Composer::snapshot(const std::string& path, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    SampleRef sample;
    {
        MutexLock guard(m_lock);
        if (m_last) sample.reset(gst_sample_ref(m_last.get()));
    }
    if (!sample) {
        *error = "no picture composed yet";
        return false;
    }
    return gstkit::writePng(sample.get(), path, error);
}

std::string Composer::layoutJson() const {
    TC_ASSERT_ON(boxLoopThread());
    MutexLock guard(m_lock);
    std::string tiles;
    for (const Place& p : m_places) {
        tiles += tiles.empty() ? "" : ",";
        tiles += p.shown ? "{\"x\":" + std::to_string(p.tile.x) + ",\"y\":" + std::to_string(p.tile.y) +
                               ",\"width\":" + std::to_string(p.tile.width) +
                               ",\"height\":" + std::to_string(p.tile.height) + "}"
                         : "null";
    }
    const bool full = m_fullScreen >= 0 && size_t(m_fullScreen) < m_places.size() &&
                      m_places[size_t(m_fullScreen)].shown;
    return "\"screen_size\":[" + std::to_string(m_width) + "," + std::to_string(m_height) +
           "],\"full_screen\":" + (full ? std::to_string(m_fullScreen) : "null") + ",\"tiles\":[" + tiles + "]";
}

}  // namespace box
