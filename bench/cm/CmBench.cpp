// Figures for the signalling stack: framing throughput of SessionBase::onData for
// 1,200-byte messages (64 KiB chunks and random chunk sizes), and the time from
// ThreadProxy::post to the posted call running on the I/O thread.
//   build/bin/cm_bench
#include "Nimlog.h"
#include "ReactorThread.h"
#include "SessionBase.h"
#include "ThreadProxy.h"

#include <ace/Init_ACE.h>
#include <benchmark/benchmark.h>
#include <boost/bind/bind.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr unsigned kMessage = 1200;
// An upper bound: makeStream rounds it down to whole messages, 16777216 / 1200 = 13981 of them, or
// 16777200 bytes.
constexpr size_t kStream = 16 * 1024 * 1024;

// Counts the messages SessionBase hands back and reads the last byte of each, so feed can check
// that framing found them all.
class CountingSession : public cm::SessionBase {
public:
    CountingSession() : cm::SessionBase(nullptr) {}
    void onMessage(const uint8_t* msg, unsigned total) override {
        messages += 1;
        checksum += msg[total - 1];
    }
    int onSessionClose(int) override { return 0; }
    size_t messages = 0;
    unsigned checksum = 0;
};

std::vector<uint8_t> makeStream() {
    std::vector<uint8_t> s(kStream / kMessage * kMessage);
    for (size_t at = 0; at < s.size(); at += kMessage) {
        // The length field excludes the 28 bytes before the body: 1200 - 28 = 1172, stored high
        // byte first in bytes 24 to 27 as 0, 0, 4, 148.
        uint32_t body = kMessage - 28;
        s[at + 1] = 1;
        s[at + 24] = uint8_t(body >> 24), s[at + 25] = uint8_t(body >> 16);
        s[at + 26] = uint8_t(body >> 8), s[at + 27] = uint8_t(body);
        s[at + kMessage - 1] = uint8_t(at);
    }
    return s;
}

// Pushes the whole stream through a new session per iteration, cycling through the chunk sizes;
// chunks must not be empty, as its size is a divisor.
void feed(benchmark::State& state, const std::vector<size_t>& chunks) {
    // Built on the first call, ahead of the timed loop, then shared by both framing benchmarks.
    static const std::vector<uint8_t> stream = makeStream();
    for (auto _ : state) {
        CountingSession session;
        size_t at = 0;
        for (size_t i = 0; at < stream.size(); ++i) {
            // The last chunk is cut to what remains: with 65536-byte chunks, 255 full ones and
            // then 65520 bytes.
            size_t n = std::min(chunks[i % chunks.size()], stream.size() - at);
            session.onData(stream.data() + at, static_cast<unsigned>(n));
            at += n;
        }
        // The stream ends on a message boundary, so a correct pass leaves nothing pending and the
        // count must match exactly.
        if (session.messages != stream.size() / kMessage) state.SkipWithError("messages lost");
        benchmark::DoNotOptimize(session.checksum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

void BM_FramingChunks64KiB(benchmark::State& state) { feed(state, {65536}); }

void BM_FramingRandomChunks(benchmark::State& state) {
    // The fixed seed gives each run the same chunk sizes, which keeps figures comparable.
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> size(1, 65536);
    std::vector<size_t> chunks(4096);
    for (auto& c : chunks) c = size(rng);
    feed(state, chunks);
}

// Each sample: post one call to an idle I/O thread, which notes when it ran.
void BM_ProxyPostToRun(benchmark::State& state) {
    cm::IOThread thread;
    thread.start(true);
    cm::ThreadProxy proxy(&thread);
    std::mutex mutex;
    std::condition_variable cv;
    using Clock = std::chrono::steady_clock;
    Clock::time_point ran;
    bool done = false;
    auto mark = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ran = Clock::now();
        done = true;
        // Notifying under the lock means mark is done with cv before the waiter can go on.
        cv.notify_one();
    };
    std::vector<double> micros;
    for (auto _ : state) {
        // Held across the post, so mark cannot set done before the wait begins; wait releases the
        // mutex, and mark takes its time only after acquiring it.
        std::unique_lock<std::mutex> lock(mutex);
        done = false;
        Clock::time_point posted = Clock::now();
        proxy.post(boost::function<void()>(mark));
        cv.wait(lock, [&] { return done; });
        micros.push_back(std::chrono::duration<double, std::micro>(ran - posted).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    // With 20000 sorted samples this reads index 19800, and the median index 10000.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    thread.stop();
}

BENCHMARK(BM_FramingChunks64KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramingRandomChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProxyPostToRun)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    ACE::init();
    // Trace lines at the default level 4, into a scratch file.
    auto dir = std::filesystem::temp_directory_path() / ("cm-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the log module is given the path.
    std::ofstream(dir / "log.properties") << "level=4\nfile=" << (dir / "bench.log").string() << "\n";
    logModuleInitByConfigFile((dir / "log.properties").c_str(), "tavo_cm");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    ACE::fini();
    return 0;
}
