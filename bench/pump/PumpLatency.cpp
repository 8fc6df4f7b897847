// Measures the media library under a moving picture: for each profile it streams
// to a loopback socket of its own and reads the packets back. A frame's latency is
// the wall-clock time its last packet arrives minus the capture time its packets
// carry (the RTP header extension). Drops are gaps in the RTP timestamps of the
// frames received. CPU time is this process's (the pump, plus the small receiver),
// not the X server's nor the picture mover's.
//
// The latency is split where a frame enters the pump's pipeline: a GStreamer tracer
// hook sees each buffer the capture element (ximagesrc, pipewiresrc) pushes, with
// its timestamp (for a screen cast: the compositor's, carried by PipeWire). The
// first part, capture to pipeline, is how long before that push the frame was
// captured (X11: the grab itself; Wayland: the compositor to our process); the
// second, pipeline to wire, is from that push to its last packet's arrival.
// A frame's two parts are paired by its capture time, which the packets carry.
//
// Inside a Wayland test desktop as well (tests/tools/with-x --size 1920x1080
// tests/tools/with-wayland --size 1920x1080 pump_latency) it compares X11 capture
// with screen-cast capture (portal and PipeWire) in the same run: the same moving
// test picture, drawn by one GStreamer client on the X server for the one and on
// the compositor for the other, at 30 and 60 fps.
#include "CaptureTime.h"
#include "MediaPumpIntf.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Draws moving coloured bars over the whole screen about 60 times a second until
// the parent ends (or `seconds` pass).
void movePicture(int seconds) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    Display* d = XOpenDisplay(nullptr);
    if (!d) _exit(1);
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    auto end = Clock::now() + std::chrono::seconds(seconds);
    for (unsigned frame = 0; Clock::now() < end; ++frame) {
        for (int i = 0; i < 16; ++i) {
            unsigned long colour = ((frame * 3 + i * 40) % 256) << 16 | ((i * 16) % 256) << 8 | ((frame * 5) % 256);
            XSetForeground(d, gc, colour);
            int x = static_cast<int>((frame * (4 + i) + i * 120) % static_cast<unsigned>(w));
            XFillRectangle(d, root, gc, x, i * h / 16, static_cast<unsigned>(w / 3), static_cast<unsigned>(h / 16));
        }
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    _exit(0);
}

// The same moving picture for both captures: a full-screen test pattern that
// scrolls every frame, shown by `sink` (ximagesink or waylandsink).
// It inherits the environment the case set up for the pump.
pid_t startPlayer(const char* sink, bool wayland) {
    std::string sinkArg = std::string(sink) + (wayland ? " fullscreen=true" : "");
    std::string command = "exec gst-launch-1.0 -q videotestsrc pattern=smpte is-live=true horizontal-speed=8 ! "
                          "video/x-raw,width=1920,height=1080,framerate=60/1 ! videoconvert ! " +
                          sinkArg + " sync=false >/dev/null 2>&1";
    // Threads run here by now: the child only execs.
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
}

struct Frame {
    uint32_t rtpTime;
    double latencyMs;
    uint64_t captureNs;  // wall clock, from the packets
    uint64_t arrivalNs;
};

// One buffer pushed by a capture element: when it was captured and when it entered
// the pipeline (wall clock, ns).
struct Entry {
    uint64_t captureNs;
    uint64_t enteredNs;
};
std::mutex g_entriesLock;
std::vector<Entry> g_entries;

// The tracer hook "pad-push-pre" (any streaming thread).
void onPush(GstTracer*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
    GstObject* parent = GST_OBJECT_PARENT(pad);
    if (!parent || !GST_IS_ELEMENT(parent)) return;
    GstElement* element = GST_ELEMENT(parent);
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory) return;
    const char* name = GST_OBJECT_NAME(factory);
    if (std::strcmp(name, "pipewiresrc") != 0 && std::strcmp(name, "ximagesrc") != 0) return;
    GstClock* clock = gst_element_get_clock(element);
    if (!clock) return;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const uint64_t wall = gstkit::wallClockNs();
    const auto running = static_cast<int64_t>(now - gst_element_get_base_time(element));
    const int64_t ago = running - static_cast<int64_t>(GST_BUFFER_PTS(buffer));
    std::lock_guard<std::mutex> lock(g_entriesLock);
    g_entries.push_back(Entry{static_cast<uint64_t>(static_cast<int64_t>(wall) - ago), wall});
}

// A tracer of our own: the hooks need one to hang on, nothing else.
void watchCaptureElements() {
    static const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "TavoBenchCaptureTracer",
                                                            sizeof(GstTracerClass), nullptr, sizeof(GstTracer),
                                                            nullptr, static_cast<GTypeFlags>(0));
    auto* tracer = static_cast<GstTracer*>(g_object_new(type, nullptr));
    // The hook's own signature, passed as the untyped callback GStreamer keeps.
    gst_tracing_register_hook(tracer, "pad-push-pre", reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(&onPush)));
}

class Receiver {
public:
    Receiver() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 16 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~Receiver() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    uint16_t port() const { return m_port; }
    std::vector<Frame> take() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Frame> out;
        out.swap(m_frames);
        return out;
    }

private:
    void run() {
        std::vector<uint8_t> buf(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
            uint64_t now = gstkit::wallClockNs();
            if (n < 12 || !(buf[1] & 0x80)) continue;  // the last packet of a frame
            uint64_t ntp = 0;
            if (!gstkit::readCaptureTime(buf.data(), static_cast<size_t>(n), ntp)) continue;
            uint32_t rtpTime = (uint32_t{buf[4]} << 24) | (uint32_t{buf[5]} << 16) | (uint32_t{buf[6]} << 8) | buf[7];
            const uint64_t captured = gstkit::unixNsFromNtp(ntp);
            double ms = (static_cast<double>(now) - static_cast<double>(captured)) / 1e6;
            std::lock_guard<std::mutex> lock(m_lock);
            m_frames.push_back(Frame{rtpTime, ms, captured, now});
        }
    }
    int m_fd;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<Frame> m_frames;
    std::thread m_thread;
};

std::mutex g_statsLock;
std::string g_lastStats;

void keepStatistics(unsigned, const char* format, va_list args) {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    const char* s = std::strstr(line, "statistics: ");
    if (!s) return;
    std::lock_guard<std::mutex> lock(g_statsLock);
    g_lastStats = s;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Case {
    int fps;
    int preset;
    const char* presetName;
    const char* converter;  // null: the library's own choice
    const char* capture = nullptr;  // "x11" or "portal": the comparison's cases
};

std::string g_waylandDisplay;

void run(const char* label, const Case& c, int seconds, Receiver& rx) {
    if (c.converter) setenv("TAVO_MEDIAPUMP_CONVERT", c.converter, 1);
    else unsetenv("TAVO_MEDIAPUMP_CONVERT");
    pid_t player = -1;
    if (c.capture) {
        const bool portal = std::strcmp(c.capture, "portal") == 0;
        // The pump chooses its capture from the session it sees.
        if (portal) {
            setenv("WAYLAND_DISPLAY", g_waylandDisplay.c_str(), 1);
            setenv("XDG_SESSION_TYPE", "wayland", 1);
        } else {
            unsetenv("WAYLAND_DISPLAY");
            setenv("XDG_SESSION_TYPE", "x11", 1);
        }
        player = startPlayer(portal ? "waylandsink" : "ximagesink", portal);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // its window is up
    }
    MediaPumpIntf* pump = createMediaPump();
    MirrorParams p{c.fps, 1920, 1080, c.preset, 23, 20000};
    pump->init();
    pump->setAudioDevice(-4);
    pump->setParams(&p);
    pump->setDestination("127.0.0.1", rx.port(), rx.port());
    if (pump->start() != 0) {
        std::printf("start failed\n");
        delete pump;
        if (player > 0) kill(player, SIGTERM), waitpid(player, nullptr, 0);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: encoder start, first key frame
    rx.take();
    {
        std::lock_guard<std::mutex> lock(g_entriesLock);
        g_entries.clear();
    }
    double cpu0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<Frame> frames = rx.take();
    double cpu = cpuSeconds() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    pump->stop();
    delete pump;
    if (player > 0) {
        kill(player, SIGTERM);
        waitpid(player, nullptr, 0);
    }

    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(g_entriesLock);
        entries.swap(g_entries);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.captureNs < b.captureNs; });
    // Each frame's entry: the same capture time (both are worked out from the
    // buffer's timestamp microseconds apart), the nearest within 0.2 ms. A repeat
    // carries the time it was sent again, which names no entry but by chance.
    std::vector<double> toPipeline, toWire, pairedTotal;
    constexpr uint64_t kPairNs = 200000;
    for (const Frame& f : frames) {
        auto it = std::lower_bound(entries.begin(), entries.end(), f.captureNs - kPairNs,
                                   [](const Entry& e, uint64_t t) { return e.captureNs < t; });
        if (it == entries.end() || it->captureNs > f.captureNs + kPairNs) continue;
        for (auto next = it + 1; next != entries.end() && next->captureNs <= f.captureNs + kPairNs; ++next) {
            auto distance = [&](const Entry& e) {
                return e.captureNs > f.captureNs ? e.captureNs - f.captureNs : f.captureNs - e.captureNs;
            };
            if (distance(*next) < distance(*it)) it = next;
        }
        toPipeline.push_back(static_cast<double>(static_cast<int64_t>(it->enteredNs - it->captureNs)) / 1e6);
        toWire.push_back(static_cast<double>(static_cast<int64_t>(f.arrivalNs - it->enteredNs)) / 1e6);
        pairedTotal.push_back(f.latencyMs);
    }

    std::vector<double> latency;
    uint64_t dropped = 0;
    const uint32_t step = 90000u / static_cast<uint32_t>(c.fps);
    for (size_t i = 0; i < frames.size(); ++i) {
        latency.push_back(frames[i].latencyMs);
        if (i > 0) {
            uint32_t gap = frames[i].rtpTime - frames[i - 1].rtpTime;
            uint32_t slots = (gap + step / 2) / step;
            if (slots > 1) dropped += slots - 1;
        }
    }
    std::string stats;
    {
        std::lock_guard<std::mutex> lock(g_statsLock);
        stats = g_lastStats;
    }
    std::printf("%-9s 1920x1080 %3d fps %-9s %-14s%s | sent %6.1f fps %5zu | dropped %4" PRIu64
                " | cpu %5.2f ms/frame | latency p50 %5.1f p95 %5.1f max %5.1f ms\n",
                label, c.fps, c.presetName, c.converter ? c.converter : "tavoyuvconvert",
                c.capture ? (std::strcmp(c.capture, "portal") == 0 ? " portal" : " x11   ") : "",
                static_cast<double>(frames.size()) / wall, frames.size(), dropped,
                frames.empty() ? 0.0 : cpu * 1000.0 / static_cast<double>(frames.size()), percentile(latency, 0.5),
                percentile(latency, 0.95), percentile(latency, 1.0));
    // Frames without an entry are the pump's repeats of a picture that did not change.
    std::printf("    split (%zu of %zu frames, the rest repeats): capture to pipeline p50 %5.1f p95 %5.1f ms | "
                "pipeline to wire p50 %5.1f p95 %5.1f ms | both p50 %5.1f p95 %5.1f ms\n",
                toPipeline.size(), frames.size(), percentile(toPipeline, 0.5), percentile(toPipeline, 0.95),
                percentile(toWire, 0.5), percentile(toWire, 0.95), percentile(pairedTotal, 0.5),
                percentile(pairedTotal, 0.95));
    std::printf("    pump: %s\n", stats.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // "starved" as the second argument: only the cases on two cores; a third one:
    // the number of spinning processes beside the pump (6 unless given).
    const bool onlyStarved = argc > 2 && std::strcmp(argv[2], "starved") == 0;
    const int hogCount = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 64) : 6;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "pump_latency needs an X server: tests/tools/with-x --size 1920x1080 %s [seconds]\n",
                     argv[0]);
        return 2;
    }
    std::printf("screen %dx%d, %d s a case, %u cores\n", DisplayWidth(d, 0), DisplayHeight(d, 0), seconds,
                std::thread::hardware_concurrency());
    XCloseDisplay(d);
    set_media_pump_tracefun(keepStatistics);
    gst_init(nullptr, nullptr);
    watchCaptureElements();
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) {
        // X11 against screen-cast capture, the same picture mover for both.
        g_waylandDisplay = wayland;
        std::printf("comparison: X11 capture and screen-cast capture (Wayland %s)\n", wayland);
        const Case cases[] = {{30, 0, "ultrafast", nullptr, "x11"}, {30, 0, "ultrafast", nullptr, "portal"},
                              {60, 0, "ultrafast", nullptr, "x11"}, {60, 0, "ultrafast", nullptr, "portal"}};
        Receiver rx;
        for (const Case& c : cases) run(c.capture, c, seconds, rx);
        return 0;
    }
    const Case cases[] = {{30, 0, "ultrafast", nullptr},
                          {30, 2, "veryfast", nullptr},
                          {60, 0, "ultrafast", nullptr},
                          {60, 2, "veryfast", nullptr},
                          {30, 0, "ultrafast", "videoconvert"},
                          {60, 0, "ultrafast", "videoconvert"}};
    // The mover starts before any GStreamer thread exists, so fork is safe.
    pid_t mover = fork();
    if (mover == 0) movePicture(static_cast<int>(std::size(cases) + 4) * (seconds + 4) + 10);
    if (!onlyStarved) {
        Receiver rx;
        for (const Case& c : cases) run("free", c, seconds, rx);
    }

    // Starved: the pump on two cores only (what taskset -c does: the pump's
    // threads inherit the calling thread's mask), once alone and once beside
    // spinning processes on the same two cores. The scheduler shares a core by
    // thread, and the pump runs several, so it takes three hogs a core to leave
    // the pump less than it needs at 60 fps.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    if (sched_setaffinity(0, sizeof two, &two) != 0) {
        std::perror("sched_setaffinity");
    } else {
        std::printf("starved cases: pump on cores 0,1; 'pinned' alone, 'starved' beside %d spinning processes\n",
                    hogCount);
        const Case starvedCases[] = {{30, 0, "ultrafast", nullptr}, {60, 0, "ultrafast", nullptr}};
        Receiver rx;
        for (const Case& c : starvedCases) {
            run("pinned", c, seconds, rx);
            std::vector<pid_t> hogs;
            for (int i = 0; i < hogCount; ++i) {
                // The child only spins and exits: no lock of the parent's threads is touched.
                pid_t hog = fork();
                if (hog == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    auto end = Clock::now() + std::chrono::seconds(seconds + 10);
                    volatile uint64_t spin = 0;
                    while (Clock::now() < end)
                        for (int k = 0; k < 100000; ++k) spin = spin + 1;
                    _exit(0);
                }
                if (hog > 0) hogs.push_back(hog);
            }
            run("starved", c, seconds, rx);
            for (pid_t hog : hogs) {
                kill(hog, SIGKILL);
                waitpid(hog, nullptr, 0);
            }
        }
    }
    kill(mover, SIGTERM);
    waitpid(mover, nullptr, 0);
    return 0;
}
