// The software box's signalling side through its real code: one box runs its
// poll loop on a thread of this process (loopback only, no discovery, headless
// receiver), and each input is one client connection that sends the bytes,
// half-closes and reads until the box closes it too. The box must answer an
// ended stream by closing within a bound, whatever came before it; a box that
// stopped answering would show as that bound running out.
#include "Box.h"
#include "FuzzSupport.h"

#include <gst/gst.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

uint16_t g_port = 0;

// A free loopback port: bound, read back, closed again for the box to take.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
    socklen_t len = sizeof sa;
    FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Bounded below libFuzzer's own time-out (60 s in scripts/fuzz), and well
// above what a loaded shared machine may stall a process for.
constexpr std::chrono::milliseconds kCloseBound{45000};
constexpr std::chrono::milliseconds kConnectBound{10000};

// Waits until `fd` is ready for `events`, at most `bound` in all: a signal
// (libFuzzer's -timeout arms SIGALRM) interrupts poll, which then waits again
// for the time that is left. False when the bound ran out.
bool waitFor(int fd, short events, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
        if (ready == 1) return true;
        if (ready < 0 && errno == EINTR && left.count() > 0) continue;
        return false;
    }
}

// Each connection from the next of 127.0.1.1 .. 127.0.1.250: the box closes
// first on most bad input, and its side then keeps the pair of ports in
// TIME_WAIT for a minute; spread over many source addresses, thousands of
// connections a second never run out of pairs.
int connectToBox() {
    static uint32_t next = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000101 + next++ % 250);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(g_port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Interrupted by a signal (libFuzzer's alarm), the connect goes on by
        // itself: wait for it to finish, then take its outcome.
        FUZZ_CHECK(errno == EINTR);
        FUZZ_CHECK(waitFor(fd, POLLOUT, kConnectBound));
        int error = 0;
        socklen_t len = sizeof error;
        FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0);
    }
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    gst_init(argc, argv);
    // The box's JSON lines are of no interest here.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);

    box::BoxConfig config;
    config.bindAddress = "127.0.0.1";
    config.signallingPort = g_port = freePort();
    config.discoveryPort = -1;
    config.controlStdin = false;
    config.receiver.bindAddress = "127.0.0.1";
    config.receiver.headless = true;
    config.receiver.audio = false;
    config.identity = {"SN-FUZZ", "fuzz box", 0, {2, 0, 3}};
    auto* box = new box::Box(config);  // lives as long as the process
    std::string error;
    if (!box->start(&error)) {
        std::fprintf(stderr, "box did not start: %s\n", error.c_str());
        std::abort();
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    std::thread([box, stop] { box->run(stop); }).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = connectToBox();
    size_t sent = 0;
    while (sent < size) {
        // The box may close first (a message it refuses): the rest is not sent.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Everything the box answers is read until it closes; it must close within
    // the bound once our side has ended.
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + kCloseBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // 45 s without a close: the box hangs on this input.
        FUZZ_CHECK(waitFor(fd, POLLIN, std::max(left, std::chrono::milliseconds(0))));
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    // Closed by a reset, not into TIME_WAIT: thousands of connections a second
    // would otherwise use up the local ports within minutes.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return 0;
}
