/*
 * Follows network changes and the computer's sleep on one thread and tells a Listener. The
 * constructor opens the wake and netlink descriptors and starts run, which polls them together
 * with the system bus; the destructor wakes the thread and joins it. Netlink messages only set the
 * time of the last change, and run reports once that time is 100 ms old. Sleep signals arrive
 * through sd_bus_process and decide when the inhibitor lock is held. Listener calls run on the
 * watch thread, so a slow one holds up everything else here.
 */
#include "SystemWatch.h"

#include "Nimlog.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// A burst of changes (a link up, then its address, then its routes) is one.
constexpr int64_t kSettleUs = 100 * 1000;
// logind answers at once; a hung one must not hold the watch.
constexpr uint64_t kBusCallUs = 2 * 1000 * 1000;

// Monotonic, so a change of the wall clock cannot stretch or cut a wait; sd_bus_get_timeout gives
// its deadlines on the same clock.
int64_t nowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int openNetlink() {
    // Non-blocking, because readNetlink reads until nothing is left and would otherwise hang on
    // its last recvfrom.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // The kernel multicasts only to subscribed groups: links, IPv4 addresses and IPv4 routes are
    // followed, IPv6 changes are not.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SystemWatch::SystemWatch(Listener& listener) : m_listener(listener) {
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_netlink = openNetlink();
    if (m_netlink < 0) NIM_TRACE(NIM_WARNING, "no netlink socket (%s): network changes are not followed", std::strerror(errno));
    // Without the eventfd no thread is started, since the destructor would have no means to end
    // it.
    if (m_wake >= 0) m_thread = std::thread([this] { run(); });
}

// Must not run on the watch thread, for instance from within a Listener call: a thread cannot join
// itself. The descriptors are closed after the join because run polls them until then.
SystemWatch::~SystemWatch() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        // Nothing reads the eventfd back, so it stays readable and the stop is noticed even if it
        // was written before the thread's first poll.
        [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_netlink >= 0) close(m_netlink);
    if (m_wake >= 0) close(m_wake);
}

void SystemWatch::openBus() {
    TC_ASSERT_ON(m_role);
    int rc = sd_bus_open_system(&m_bus);
    if (rc < 0) {
        NIM_TRACE(NIM_WARNING, "no system bus (%s): the computer's sleep is not followed", std::strerror(-rc));
        m_bus = nullptr;
        return;
    }
    // Asynchronous: a slow bus must not hold the watch.
    rc = sd_bus_match_signal_async(
        m_bus, &m_match, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
        [](sd_bus_message* message, void* self, sd_bus_error*) {
            static_cast<SystemWatch*>(self)->prepareForSleep(message);
            return 0;
        },
        nullptr, this);
    if (rc < 0) NIM_TRACE(NIM_WARNING, "cannot follow logind's PrepareForSleep (%s)", std::strerror(-rc));
    takeSleepLock();
}

// The unref calls return null, so m_bus tells run to go on without a bus, and the second call at
// the end of run finds nothing left to free.
void SystemWatch::closeBus() {
    releaseSleepLock();
    m_match = sd_bus_slot_unref(m_match);
    m_bus = sd_bus_flush_close_unref(m_bus);
}

void SystemWatch::takeSleepLock() {
    TC_ASSERT_ON(m_role);
    // At most one lock is held; a second descriptor would overwrite the first and leave it open
    // for good.
    if (!m_bus || m_sleepLock >= 0) return;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_message_new_method_call(m_bus, &call, kLogind, kLogindPath, kLogindManager, "Inhibit");
    // A "delay" lock only postpones the sleep, until it is released or logind's own time limit
    // runs out.
    if (rc >= 0) rc = sd_bus_message_append(call, "ssss", "sleep", "TavoClient", "The mirroring stops before the computer sleeps", "delay");
    if (rc >= 0) rc = sd_bus_call(m_bus, call, kBusCallUs, &error, &reply);
    int fd = -1;
    if (rc >= 0) rc = sd_bus_message_read(reply, "h", &fd);
    // The message owns the descriptor it carries: ours is a copy.
    if (rc >= 0) m_sleepLock = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (rc < 0 || m_sleepLock < 0)
        NIM_TRACE(NIM_WARNING, "no sleep inhibitor from logind (%s): the mirroring may not stop before a sleep",
                  error.message ? error.message : std::strerror(rc < 0 ? -rc : errno));
    else
        NIM_TRACE(NIM_DETAIL, "sleep inhibitor (delay) taken");
    // Each step above ran only if the one before succeeded; these calls accept null and an unset
    // error, so one exit serves every case.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
}

void SystemWatch::releaseSleepLock() {
    if (m_sleepLock < 0) return;
    // Closing the descriptor is what gives the lock back to logind.
    close(m_sleepLock);
    m_sleepLock = -1;
}

void SystemWatch::prepareForSleep(sd_bus_message* message) {
    TC_ASSERT_ON(m_role);
    // sd-bus stores a "b" as an int, so a bool would be too small for it.
    int going = 0;
    if (sd_bus_message_read(message, "b", &going) < 0) return;
    NIM_TRACE(NIM_EVENT, "the computer %s", going ? "is going to sleep" : "woke up");
    if (going) {
        // The listener comes first: the lock holds the sleep back while it works. On waking the
        // lock is taken first, so that another sleep soon after is delayed too.
        m_listener.sleeping(true);
        releaseSleepLock();
    } else {
        takeSleepLock();
        m_listener.sleeping(false);
    }
}

void SystemWatch::readNetlink(int64_t* changedAtUs) {
    TC_ASSERT_ON(m_role);
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(m_netlink, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            // ENOBUFS: changes were lost; that too is a change.
            if (errno == ENOBUFS) *changedAtUs = nowUs();
            if (errno == EINTR || errno == ENOBUFS) continue;
            return;
        }
        // Only the kernel speaks for the network; another process may send here too.
        if (fromLen != sizeof from || from.nl_pid != 0) {
            ++m_foreign;
            continue;
        }
        int left = static_cast<int>(n);
        // NLMSG_OK compares the header's unsigned length with the signed count it is given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE: *changedAtUs = nowUs(); break;
            default: break;
            }
        }
#pragma GCC diagnostic pop
    }
}

void SystemWatch::run() {
    m_role.bind();
    openBus();
    int64_t changedAtUs = 0;  // the last change not yet told, 0: none
    for (;;) {
        pollfd fds[3] = {{m_wake, POLLIN, 0}, {m_netlink, POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = -1;
        if (m_bus) {
            fds[2].fd = sd_bus_get_fd(m_bus);
            fds[2].events = static_cast<short>(sd_bus_get_events(m_bus));
            uint64_t untilUs = 0;
            if (sd_bus_get_timeout(m_bus, &untilUs) >= 0 && untilUs != UINT64_MAX) {
                const int64_t left = static_cast<int64_t>(untilUs) - nowUs();
                // Rounded up: 1500 us left becomes 2 ms. Rounding down would wake the loop early
                // and spin it with a timeout of 0 until the deadline.
                timeoutMs = static_cast<int>(std::max<int64_t>(0, (left + 999) / 1000));
            }
        }
        if (changedAtUs) {
            const int64_t left = changedAtUs + kSettleUs - nowUs();
            const int ms = static_cast<int>(std::max<int64_t>(0, (left + 999) / 1000));
            // -1 means no limit and must not go into min, where it would win over a real wait.
            timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
        }
        if ((poll(fds, 3, timeoutMs) < 0 && errno != EINTR) || fds[0].revents) break;
        if (fds[1].revents & POLLIN) readNetlink(&changedAtUs);
        if (m_bus) {
            int rc = 0;
            // A positive result means there may be more to do, so it is called until 0.
            // prepareForSleep runs in here.
            while ((rc = sd_bus_process(m_bus, nullptr)) > 0) {
            }
            if (rc < 0) {
                NIM_TRACE(NIM_WARNING, "the system bus went away (%s): the computer's sleep is no longer followed",
                          std::strerror(-rc));
                closeBus();
            }
        }
        // Changes at 0, 40 and 90 ms are told once, at about 190 ms; as long as the gaps stay
        // shorter than 100 ms, the call is put off.
        if (changedAtUs && nowUs() >= changedAtUs + kSettleUs) {
            changedAtUs = 0;
            NIM_TRACE(NIM_EVENT, "the network changed");
            m_listener.networkChanged();
        }
    }
    // Also gives back a sleep lock still held. A change that was still settling at the stop is not
    // told.
    closeBus();
    m_role.unbind();
}
