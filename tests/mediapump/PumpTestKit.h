// Shared pieces of the media library's tests: a trace hook that keeps the lines,
// a drawing helper for the test's own X server, and RTP receivers (real GStreamer
// pipelines on loopback sockets bound to port 0) that keep what arrives.
#pragma once

#include "GstPtr.h"
#include "MediaPumpIntf.h"

#include <gio/gio.h>
#include <gst/app/gstappsink.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pumptest {

using namespace std::chrono_literals;

// Generous: tests run in parallel, under sanitizers and on small machines.
constexpr auto kWait = 60s;

// Collects the pump's trace lines (installs itself as the hook).
class TraceLines {
public:
    TraceLines();
    ~TraceLines();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    // Waits until a line contains `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = kWait) const;
};

// Fills rectangles on the root window of $DISPLAY and moves the pointer to a corner.
struct Rect {
    int x, y, w, h;
    uint32_t rgb;
};
void paintScreen(const std::vector<Rect>& rects);
int runCommand(const std::string& command);

// Each of R, G, B within `tolerance` (the codec changes colours a little).
bool sameColour(uint32_t got, uint32_t want, int tolerance = 48);

struct Packet {
    uint8_t payloadType = 0;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    bool marker = false;
    bool hasCaptureTime = false;
    uint64_t captureNtp = 0;
    uint64_t arrivalUnixNs = 0;
    size_t bytes = 0;  // the whole datagram
};

// A frame decoded to RGB.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * 3 bytes a row
    uint32_t at(int x, int y) const;
};

// udpsrc on 127.0.0.1:0 -> depayload -> ...; keeps every packet, access unit and picture.
class Receiver {
public:
    enum Kind { Video, Sound };
    explicit Receiver(Kind kind);
    ~Receiver();
    uint16_t port() const { return m_port; }

    std::vector<Packet> packets() const;
    size_t accessUnitCount() const;
    // NAL unit types of access unit i (byte-stream).
    std::vector<int> nalTypes(size_t i) const;
    // Pictures decoded so far, and the most recent one.
    size_t pictureCount() const;
    Picture latestPicture() const;
    // Mono float samples at 48 kHz.
    std::vector<float> samples() const;

    // While on, arriving packets are thrown away unseen, as a lossy link would.
    void dropPackets(bool on) { m_dropping = on; }

    // Waits until `done` is true (checked every 20 ms).
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) const;

private:
    static GstFlowReturn onAccessUnit(GstAppSink* sink, gpointer self);
    static GstFlowReturn onPicture(GstAppSink* sink, gpointer self);
    static GstFlowReturn onSamples(GstAppSink* sink, gpointer self);

    gstkit::GstRef<GstElement> m_pipeline;
    gstkit::GObjectRef<GSocket> m_socket;
    uint16_t m_port = 0;
    mutable std::mutex m_lock;
    std::vector<Packet> m_packets;
    std::vector<std::vector<int>> m_accessUnits;
    Picture m_latest;
    size_t m_pictureTotal = 0;
    std::vector<float> m_samples;
    std::atomic<bool> m_dropping{false};
};

MirrorParams profile(int width, int height, int framerate = 30, int preset = 0);

}  // namespace pumptest
