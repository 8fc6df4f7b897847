#include "IdleScreen.h"
#include "BoxThread.h"

#include "GstPtr.h"
#include "Log.h"
#include "Pipeline.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>

namespace box {

namespace {

constexpr gint64 REFRESH_GAP_US = 1000 * 1000;
// Two pictures a second: a window laid open again, or the call's end, shows
// the idle screen within half a second, at next to no cost.
constexpr int IDLE_FPS = 2;
constexpr guint BACKGROUND_ARGB = 0xff1b2836;  // dark slate, not the black of "no picture"

// textoverlay's own margins (its xpad and ypad defaults) on each side.
constexpr double PAD_PX = 25;
constexpr double LINE_SPACING_EM = 1.25;  // Pango's is about 1.17 for Sans
constexpr double NAME_EM_PER_CHAR = 1.0;  // bold, and wide scripts: at most an em
constexpr double TEXT_EM_PER_CHAR = 0.7;  // the other lines: digits, Latin letters
constexpr double FILL = 0.9;              // of the room left inside the margins
constexpr int NAME_PERCENTS[] = {250, 200, 175, 150, 125, 100};
// Empty lines between the parts: after the name and after "waiting for a sender".
constexpr int BLANK_LINES = 2;
constexpr int MAX_CUT_NAME_LINES = 3;

// An unescaped ampersand or angle bracket in a name would make Pango reject the markup of the
// whole text.
std::string escaped(const std::string& text) {
    gstkit::GCharPtr e(g_markup_escape_text(text.c_str(), gssize(text.size())));
    return e.get();
}

// Valid UTF-8 on one line.
std::string oneValidLine(const std::string& text) {
    gstkit::GCharPtr valid(g_utf8_make_valid(text.c_str(), gssize(text.size())));
    std::string out = valid.get();
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
}

// How many lines `chars` characters of `emPerChar` take at `em` pixels when
// wrapped to `width`.
double wrappedLines(size_t chars, double emPerChar, double em, double width) {
    return std::max(1.0, std::ceil(double(chars) * emPerChar * em / width));
}

}  // namespace

GstPad* IdleScreen::build(GstBin* bin, GstElement* selector, std::string* error) {
    TC_ASSERT_ON(boxLoopThread());
    std::string& problem = *error;
    auto add = [&](const char* factory, const char* name) {
        return problem.empty() ? gstkit::addElement(bin, factory, name, &problem) : nullptr;
    };
    GstElement* src = add("videotestsrc", "idle-src");
    GstElement* size = add("capsfilter", "idle-size");
    GstElement* overlay = add("textoverlay", "idle-text");
    if (!problem.empty() || !gstkit::linkChain(bin, {src, size, overlay}, &problem)) return nullptr;
    GstPad* pad = gst_element_request_pad_simple(selector, "sink_%u");
    gstkit::GstRef<GstPad> out(gst_element_get_static_pad(overlay, "src"));
    if (!pad || gst_pad_link(out.get(), pad) != GST_PAD_LINK_OK) {
        problem = "the idle screen does not link to the input selector";
        if (pad) gst_object_unref(pad);
        return nullptr;
    }
    gst_object_unref(pad);  // the selector keeps it
    g_object_set(src, "is-live", TRUE, "foreground-color", BACKGROUND_ARGB, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "solid-color");
    g_object_set(overlay, "auto-resize", FALSE, "draw-shadow", FALSE, nullptr);
    gst_util_set_object_arg(G_OBJECT(overlay), "line-alignment", "center");
    gst_util_set_object_arg(G_OBJECT(overlay), "valignment", "center");
    gst_util_set_object_arg(G_OBJECT(overlay), "halignment", "center");
    m_src = src;
    m_sizeFilter = size;
    m_overlay = overlay;
    apply();
    return pad;
}

void IdleScreen::forget() {
    TC_ASSERT_ON(boxLoopThread());
    m_src = nullptr;
    m_sizeFilter = nullptr;
    m_overlay = nullptr;
}

void IdleScreen::setInfo(IdleInfo info) {
    TC_ASSERT_ON(boxLoopThread());
    m_info = std::move(info);
    m_lines = lines(m_info, addresses(m_info.bindAddress));
    apply();
}

bool IdleScreen::setSize(unsigned width, unsigned height) {
    TC_ASSERT_ON(boxLoopThread());
    // Even sizes: the idle picture may be 4:2:0 on its way to the sink.
    width &= ~1u;
    height &= ~1u;
    if (width < 16 || height < 16 || (width == m_width && height == m_height)) return false;
    m_width = width;
    m_height = height;
    apply();
    return true;
}

bool IdleScreen::due() {
    TC_ASSERT_ON(boxLoopThread());
    const gint64 now = g_get_monotonic_time();
    if (m_lastRefreshUs && now - m_lastRefreshUs < REFRESH_GAP_US) return false;
    m_lastRefreshUs = now;
    return true;
}

void IdleScreen::refreshAddresses() {
    TC_ASSERT_ON(boxLoopThread());
    if (m_lines.empty()) return;  // no info yet
    std::vector<std::string> now = lines(m_info, addresses(m_info.bindAddress));
    if (now == m_lines) return;
    m_lines = std::move(now);
    logLine("idle screen: %s", text().c_str());
    apply();
}

// textoverlay draws with its text and font on the streaming thread, unguarded
// (changing them while it runs crashed in pango), and a capsfilter changed under
// a running source refuses the source's pictures in flight (not negotiated). So
// the branch stops for a change, and starts afresh with the new caps.
void IdleScreen::apply() {
    TC_ASSERT_ON(boxLoopThread());
    if (!m_src || !m_sizeFilter || !m_overlay) return;
    for (GstElement* e : {m_src, m_sizeFilter, m_overlay})
        gst_element_set_state(e, GST_STATE_READY);
    gstkit::CapsRef caps(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, int(m_width),
                                             "height", G_TYPE_INT, int(m_height), "framerate",
                                             GST_TYPE_FRACTION, IDLE_FPS, 1, nullptr));
    g_object_set(m_sizeFilter, "caps", caps.get(), nullptr);
    const std::string font = "Sans " + std::to_string(fontPixels(m_height)) + "px";
    g_object_set(m_overlay, "font-desc", font.c_str(), "text", markup(m_lines, m_width, m_height).c_str(),
                 nullptr);
    for (GstElement* e : {m_overlay, m_sizeFilter, m_src}) gst_element_sync_state_with_parent(e);
}

std::vector<std::string> IdleScreen::lines(const IdleInfo& info,
                                           const std::vector<std::string>& addresses) {
    std::string at;
    for (const std::string& a : addresses) at += (at.empty() ? "" : ", ") + a;
    at = at.empty() ? "no network address"
                    : (addresses.size() == 1 ? "address " : "addresses ") + at;
    std::string ports = "signalling TCP " + std::to_string(info.signallingPort);
    ports += info.discoveryPort >= 0 ? ", discovery UDP " + std::to_string(info.discoveryPort)
                                     : ", discovery off";
    std::vector<std::string> out{oneValidLine(info.name), "waiting for a sender", at, ports};
    if (info.videoPorts.size() < 2) {
        std::string media = "video RTP UDP " + std::to_string(info.videoPort) + "-" +
                            std::to_string(info.videoPort + 1);
        if (info.audioPort >= 0) media += ", audio RTP UDP " + std::to_string(info.audioPort);
        out.push_back(media);
        return out;
    }
    // A firewall lets every call's ports through: a line each for video and sound.
    std::string video, audio;
    for (uint16_t p : info.videoPorts)
        video += (video.empty() ? "video RTP UDP " : ", ") + std::to_string(p) + "-" + std::to_string(p + 1);
    for (int p : info.audioPorts)
        if (p >= 0) audio += (audio.empty() ? "audio RTP UDP " : ", ") + std::to_string(p);
    out.push_back(video);
    if (!audio.empty()) out.push_back(audio);
    return out;
}

unsigned IdleScreen::fontPixels(unsigned height) { return std::max(10u, height / 26); }

IdleScreen::FittedName IdleScreen::fitName(const std::vector<std::string>& lines, unsigned width,
                                           unsigned height) {
    FittedName fitted;
    if (lines.empty()) return fitted;
    const double em = fontPixels(height);
    const double roomWidth = std::max(1.0, double(width) - 2 * PAD_PX);
    const double roomHeight = std::max(0.0, double(height) - 2 * PAD_PX) * FILL;
    double others = BLANK_LINES;
    for (size_t i = 1; i < lines.size(); ++i)
        others += wrappedLines(size_t(g_utf8_strlen(lines[i].c_str(), -1)), TEXT_EM_PER_CHAR, em, roomWidth);
    const double nameRoom = roomHeight - others * em * LINE_SPACING_EM;
    const std::string& name = lines[0];
    const size_t chars = size_t(g_utf8_strlen(name.c_str(), -1));
    for (int percent : NAME_PERCENTS) {
        const double nameEm = em * percent / 100;
        if (wrappedLines(chars, NAME_EM_PER_CHAR, nameEm, roomWidth) * nameEm * LINE_SPACING_EM <= nameRoom) {
            fitted.text = name;
            fitted.percent = percent;
            return fitted;
        }
    }
    // At the other lines' size, as many lines of the name as there is room
    // for (one at least, three at most: the rest of a name that long says
    // nothing more), its end cut off.
    fitted.percent = 100;
    const double rows =
        std::clamp(std::floor(nameRoom / (em * LINE_SPACING_EM)), 1.0, double(MAX_CUT_NAME_LINES));
    const size_t perRow = size_t(std::max(1.0, std::floor(roomWidth / (em * NAME_EM_PER_CHAR))));
    const size_t keep = size_t(rows) * perRow - 1;  // and the ellipsis
    if (keep >= chars) {
        fitted.text = name;  // no room even for one line: as it is, at the least size
        return fitted;
    }
    const char* end = g_utf8_offset_to_pointer(name.c_str(), glong(keep));
    fitted.text = name.substr(0, size_t(end - name.c_str())) + "\xE2\x80\xA6";
    return fitted;
}

std::string IdleScreen::markup(const std::vector<std::string>& lines, unsigned width, unsigned height) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0) {
            const FittedName name = fitName(lines, width, height);
            text += "<span size=\"" + std::to_string(name.percent) + "%\" weight=\"bold\">" + escaped(name.text) +
                    "</span>\n";
        } else {
            text += (i <= 2 ? "\n" : "") + escaped(lines[i]) + (i + 1 < lines.size() ? "\n" : "");
        }
    }
    return text;
}

std::string IdleScreen::text() const {
    std::string text;
    for (const std::string& line : m_lines) text += (text.empty() ? "" : " / ") + line;
    return text;
}

std::vector<std::string> IdleScreen::addresses(const std::string& bindAddress) {
    if (bindAddress != "0.0.0.0") return {bindAddress};
    std::vector<std::string> found, loopback;
    ifaddrs* list = nullptr;
    // A failed query gives an empty list, which lines() shows as "no network address".
    if (getifaddrs(&list) != 0) return {};
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
        (i->ifa_flags & IFF_LOOPBACK ? loopback : found).push_back(text);
    }
    freeifaddrs(list);
    std::vector<std::string>& out = found.empty() ? loopback : found;
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace box
