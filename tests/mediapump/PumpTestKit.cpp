/*
 * Records what a media sender produces so that tests can check it: its trace lines, and the RTP
 * stream it sends to a loopback socket. A receiver runs a GStreamer pipeline whose streaming
 * threads append packets, access units, pictures and samples to vectors under one mutex, while the
 * test thread polls copies of them through the getters. Trace lines take the same route through a
 * process-wide list with its own lock. The remaining helpers paint known colours on the X root
 * window and compare them, with a tolerance, to decoded pixels.
 */
#include "PumpTestKit.h"

#include "CaptureTime.h"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace pumptest {

namespace {

// The hook is a plain function with no context argument, so the lines must live in globals. Two
// collectors alive at once would share them, and the second would clear what the first had
// gathered.
std::mutex g_traceLock;
std::vector<std::string> g_trace;

// Lines are stored as the level, a space and the text, so a search can match on the level too.
// Text beyond 2047 characters is cut off by vsnprintf, and a search for anything past that point
// fails.
void keepLine(unsigned level, const char* format, va_list args) {
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(g_traceLock);
    g_trace.push_back(std::to_string(level) + " " + line);
    if (std::getenv("PUMPTEST_VERBOSE")) fprintf(stderr, "[%u] %s\n", level, line);
}

}  // namespace

// Clearing before the hook goes in means a search never matches a line left by an earlier test.
TraceLines::TraceLines() {
    std::lock_guard<std::mutex> lock(g_traceLock);
    g_trace.clear();
    set_media_pump_tracefun(keepLine);
}

TraceLines::~TraceLines() { set_media_pump_tracefun(nullptr); }

std::vector<std::string> TraceLines::lines() const {
    std::lock_guard<std::mutex> lock(g_traceLock);
    return g_trace;
}

// Searches a copy from lines(), so the lock is not held during the search and the hook can keep
// appending.
bool TraceLines::contains(const std::string& text) const {
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

bool TraceLines::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (contains(text)) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline catches a line that came during the final sleep, and makes
    // a zero timeout a single check.
    return contains(text);
}

void paintScreen(const std::vector<Rect>& rects) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) throw std::runtime_error("no X display");
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (const Rect& r : rects) {
        // The colour goes in directly as a pixel value, with no colormap lookup, so this relies on
        // a root visual laid out as 0xRRGGBB.
        XSetForeground(d, gc, r.rgb);
        XFillRectangle(d, root, gc, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
    }
    Screen* s = DefaultScreenOfDisplay(d);
    XWarpPointer(d, None, root, 0, 0, 0, 0, WidthOfScreen(s) - 1, HeightOfScreen(s) - 1);
    XFreeGC(d, gc);
    // Waits until the server has processed the requests, so the rectangles are drawn by the time
    // the caller goes on.
    XSync(d, False);
    XCloseDisplay(d);
}

// The channels are compared separately and one outlier is enough to fail. With tolerance 48,
// 0x80FF10 against 0xA0F000 differs by 32, 15 and 16 and passes.
bool sameColour(uint32_t got, uint32_t want, int tolerance) {
    for (int shift : {16, 8, 0}) {
        int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
        if (std::abs(a - b) > tolerance) return false;
    }
    return true;
}

// Returns the raw status of std::system: 0 is success, but on Linux an exit code of 1 comes back
// as 256.
int runCommand(const std::string& command) { return std::system(command.c_str()); }

// Needs 0 <= x < width and 0 <= y < height. Rows are packed without padding: in a picture 4 wide,
// pixel (1, 2) starts at byte (2 * 4 + 1) * 3 = 27. The result is 0xRRGGBB, the layout
// sameColour() takes apart.
uint32_t Picture::at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3;
    return (uint32_t{rgb[i]} << 16) | (uint32_t{rgb[i + 1]} << 8) | rgb[i + 2];
}

Receiver::Receiver(Kind kind) {
    gst_init(nullptr, nullptr);
    GError* err = nullptr;
    m_socket.reset(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err));
    if (!m_socket) throw std::runtime_error("no UDP socket");
    gstkit::GObjectRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    gstkit::GObjectRef<GSocketAddress> any(g_inet_socket_address_new(loopback.get(), 0));
    if (!g_socket_bind(m_socket.get(), any.get(), FALSE, &err)) throw std::runtime_error("cannot bind");
    // Room for a burst of key-frame packets.
    g_socket_set_option(m_socket.get(), SOL_SOCKET, SO_RCVBUF, 8 << 20, nullptr);
    // Binding to port 0 let the system choose a free port, so the number has to be read back from
    // the socket.
    gstkit::GObjectRef<GSocketAddress> bound(g_socket_get_local_address(m_socket.get(), &err));
    m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound.get()));

    // UDP carries no type information, so the caps must spell out the payload. The element names
    // are looked up below and must match. In the video pipeline the tee feeds two queues, giving
    // the undecoded access units and the decoder a thread each, and sync=false hands samples over
    // at once instead of at their clock time.
    const char* description =
        kind == Video
            ? "udpsrc name=src caps=\"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96\" "
              "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! tee name=t "
              "t. ! queue ! appsink name=au sync=false "
              "t. ! queue ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB ! appsink name=pic sync=false"
            : "udpsrc name=src caps=\"application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111\" "
              "! rtpopusdepay ! opusdec ! audioconvert ! audioresample "
              "! audio/x-raw,format=F32LE,channels=1,rate=48000,layout=interleaved ! appsink name=pcm sync=false";
    m_pipeline.reset(gst_parse_launch(description, &err));
    if (!m_pipeline) throw std::runtime_error(std::string("receiver: ") + (err ? err->message : "?"));
    gst_object_ref_sink(m_pipeline.get());  // from floating to the one reference we hold
    auto* bin = GST_BIN(m_pipeline.get());
    gstkit::GstRef<GstElement> src(gst_bin_get_by_name(bin, "src"));
    // Must happen before the pipeline starts, or udpsrc would open a socket of its own on another
    // port. With close-socket off, the socket stays ours to close.
    g_object_set(src.get(), "socket", m_socket.get(), "close-socket", FALSE, nullptr);
    gstkit::GstRef<GstPad> pad(gst_element_get_static_pad(src.get(), "src"));
    // The probe sits before the depayloader, so a packet dropped here is missing from packets()
    // and from everything decoded later, just as if it had never arrived.
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
            auto* self = static_cast<Receiver*>(data);
            if (self->m_dropping) return GST_PAD_PROBE_DROP;
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstMapInfo map;
            if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
            Packet p;
            p.arrivalUnixNs = gstkit::wallClockNs();
            // 12 bytes is the fixed RTP header. A shorter datagram is still recorded, with only
            // its arrival time set. Byte 1 holds the marker in its top bit and the payload type
            // below: 0xE0 gives marker true and type 96.
            if (map.size >= 12) {
                p.marker = (map.data[1] & 0x80) != 0;
                p.payloadType = map.data[1] & 0x7F;
                p.seq = static_cast<uint16_t>((map.data[2] << 8) | map.data[3]);
                p.ssrc = (uint32_t{map.data[8]} << 24) | (uint32_t{map.data[9]} << 16) | (uint32_t{map.data[10]} << 8) |
                         map.data[11];
                p.hasCaptureTime = gstkit::readCaptureTime(map.data, map.size, p.captureNtp);
            }
            gst_buffer_unmap(buffer, &map);
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_packets.push_back(p);
            return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    auto connect = [&](const char* name, GstFlowReturn (*fn)(GstAppSink*, gpointer)) {
        gstkit::GstRef<GstElement> sink(gst_bin_get_by_name(bin, name));
        // Each kind of pipeline has only some of the three sinks, so a name that is not found is
        // simply skipped.
        if (!sink) return;
        GstAppSinkCallbacks cb{};
        cb.new_sample = fn;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cb, this, nullptr);
    };
    connect("au", onAccessUnit);
    connect("pic", onPicture);
    connect("pcm", onSamples);
    // Starting comes last, so that the probe and callbacks are in place before the first packet
    // flows.
    if (gst_element_set_state(m_pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw std::runtime_error("receiver does not start");
}

// Stopping the pipeline ends its streaming threads before the mutex and vectors their callbacks
// use are destroyed.
Receiver::~Receiver() { gst_element_set_state(m_pipeline.get(), GST_STATE_NULL); }

GstFlowReturn Receiver::onAccessUnit(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstMapInfo map;
    std::vector<int> types;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // Looks for the start code 00 00 01; the four-byte form matches too, one byte later. The
        // bound guarantees a header byte after the code. Its low five bits are the type: 0x65
        // gives 5, a key-frame slice, and 0x67 gives 7, a sequence parameter set.
        for (size_t i = 0; i + 3 < map.size; ++i) {
            if (map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1) {
                types.push_back(map.data[i + 3] & 0x1F);
                i += 3;
            }
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    std::lock_guard<std::mutex> lock(self->m_lock);
    self->m_accessUnits.push_back(types);
    return GST_FLOW_OK;
}

GstFlowReturn Receiver::onPicture(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    Picture pic;
    // The size is read from each sample's own caps, so a change of resolution mid-stream is
    // followed.
    GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(s, "width", &pic.width);
    gst_structure_get_int(s, "height", &pic.height);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // RGB rows are padded to 4 bytes.
        size_t stride = (static_cast<size_t>(pic.width) * 3 + 3) & ~size_t{3};
        for (int y = 0; y < pic.height; ++y) {
            const uint8_t* row = map.data + stride * static_cast<size_t>(y);
            // Copies only the pixels, leaving out the padding, because at() expects packed rows.
            // At width 5 a row has 15 bytes of pixels but a stride of 16.
            pic.rgb.insert(pic.rgb.end(), row, row + pic.width * 3);
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    std::lock_guard<std::mutex> lock(self->m_lock);
    // Only the newest picture is kept, to bound memory; the counter tells a test that another has
    // arrived.
    self->m_latest = std::move(pic);
    ++self->m_pictureTotal;
    return GST_FLOW_OK;
}

GstFlowReturn Receiver::onSamples(GstAppSink* sink, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* f = reinterpret_cast<const float*>(map.data);
        std::lock_guard<std::mutex> lock(self->m_lock);
        // The caps fix one channel of 32-bit floats, so 3840 bytes are 960 samples, or 20 ms.
        self->m_samples.insert(self->m_samples.end(), f, f + map.size / sizeof(float));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

std::vector<Packet> Receiver::packets() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_packets;
}

size_t Receiver::accessUnitCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_accessUnits.size();
}

std::vector<int> Receiver::nalTypes(size_t i) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // An index not reached yet gives an empty list instead of an error.
    return i < m_accessUnits.size() ? m_accessUnits[i] : std::vector<int>{};
}

size_t Receiver::pictureCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_pictureTotal;
}

// Before the first picture this is 0 by 0 with no pixels, so wait for pictureCount() to rise
// before calling at().
Picture Receiver::latestPicture() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_latest;
}

std::vector<float> Receiver::samples() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_samples;
}

// Runs `done` without holding m_lock, which is not recursive, so the condition is free to call the
// getters.
bool Receiver::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The struct takes the frame rate first, unlike this function's parameters; the last two values
// are the same for every profile.
MirrorParams profile(int width, int height, int framerate, int preset) {
    return MirrorParams{framerate, width, height, preset, 23, 8000};
}

}  // namespace pumptest
