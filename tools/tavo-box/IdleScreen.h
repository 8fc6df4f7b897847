// The picture the box's window shows while no one mirrors: the box's name, the
// addresses and ports a sender (and a firewall) needs, and "waiting for a
// sender". It is a branch of the video pipeline (a still coloured picture with
// the text drawn by textoverlay) beside the decoded picture; an input-selector
// chooses which of the two reaches the one video sink. So the idle screen is
// drawn by the same sink into the same window as the mirrored picture: the sink
// keeps the window handle it was given once, and works as well with a sink
// that keeps a window of its own.
//
// Owned by the Receiver, used from the box's main thread only (a change stops
// the branch and starts it again, so its elements never see a change while
// they draw). The elements it points at belong to the video pipeline; forget()
// drops the pointers before the pipeline goes.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

namespace box {

// What the idle screen says: the box's name and where a sender reaches it.
struct IdleInfo {
    std::string name;
    std::string bindAddress = "0.0.0.0";  // the signalling listener's
    uint16_t signallingPort = 0;
    int discoveryPort = -1;  // -1: discovery off
    uint16_t videoPort = 0;  // RTP; RTCP on the next port
    int audioPort = -1;      // -1: no audio
    // A box of several calls: every call's ports, in call order (then the
    // two above are the first call's); empty for one call.
    std::vector<uint16_t> videoPorts;
    std::vector<int> audioPorts;
};

class IdleScreen {
public:
    // Adds the branch (idle-src, idle-size, idle-text) to `bin` and links it to a
    // new sink pad of `selector`. The pad (owned by the selector), or null with
    // *error set when an element is missing or does not link.
    GstPad* build(GstBin* bin, GstElement* selector, std::string* error);
    void forget();

    // The text follows `info` and the host's addresses.
    void setInfo(IdleInfo info);
    // The picture has the window's size, so that a sink that does not scale
    // (the X sink) shows it whole; the text is sized by its height.
    // True when the size changed.
    bool setSize(unsigned width, unsigned height);
    // True at most once a second: time to look at the addresses and the size again.
    bool due();
    // The host's addresses again (an interface came up or went).
    void refreshAddresses();
    // What it says, on one line ("name / waiting for a sender / ...").
    std::string text() const;

    // What it says for `info` shown at `addresses`, line by line, the name first
    // (as valid UTF-8 on one line: a bad byte sequence becomes U+FFFD, a control
    // character a blank; textoverlay draws nothing for text Pango refuses).
    static std::vector<std::string> lines(const IdleInfo& info,
                                          const std::vector<std::string>& addresses);

    // The name as shown on a picture of width x height: its text (cut at a
    // character and ended by an ellipsis when even the smallest size would not
    // fit) and its size in percent of the other lines'. textoverlay draws
    // nothing at all when the text is taller than the picture, so the name
    // gives way: the other lines (the addresses, the ports) always show. The
    // sizes are estimated from the character count with room to spare (a
    // character at most one em wide, lines 1.25 em apart).
    struct FittedName {
        std::string text;
        int percent = 0;
    };
    static FittedName fitName(const std::vector<std::string>& lines, unsigned width, unsigned height);
    // The text's size in pixels for a picture `height` pixels high.
    static unsigned fontPixels(unsigned height);
    // The lines as Pango markup for a picture of width x height, the name large
    // (as fitName gives it); everything escaped.
    static std::string markup(const std::vector<std::string>& lines, unsigned width, unsigned height);
    // The IPv4 addresses a sender can use: `bindAddress` itself, or for
    // 0.0.0.0 those of every interface that is up (loopback only when there
    // is nothing else).
    static std::vector<std::string> addresses(const std::string& bindAddress);

private:
    void apply();

    GstElement* m_src = nullptr;         // owned by the pipeline
    GstElement* m_sizeFilter = nullptr;  // owned by the pipeline
    GstElement* m_overlay = nullptr;     // owned by the pipeline
    IdleInfo m_info;
    std::vector<std::string> m_lines;
    unsigned m_width = 1280, m_height = 720;
    gint64 m_lastRefreshUs = 0;
};

}  // namespace box
