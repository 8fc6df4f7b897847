// What the computer does under the facade that a mirroring must follow: the
// network changing (a link, an address or a route coming or going, read from
// rtnetlink) and the computer going to sleep and waking (logind's
// PrepareForSleep on the system bus). While the bus and logind are there a
// "delay" inhibitor lock is held, so that before the computer sleeps the
// listener can stop the mirroring; the lock goes once it has returned.
//
// Owned by the facade. One thread of its own reads the netlink socket and the
// bus and calls the listener; the destructor ends it, so no callback runs
// afterwards; the bus is opened and closed there too, so making the facade
// never waits for it. Neither is needed: without a netlink socket or a system bus (or
// logind on it) that part is not followed, which is logged once.
#pragma once

#include "ThreadRole.h"

#include <atomic>
#include <cstdint>
#include <thread>

class SystemWatch {
public:
    // Called on the watch thread.
    class Listener {
    public:
        // Several changes in a row (a link up, its address, its routes) come
        // as one call, 100 ms after the last of them.
        virtual void networkChanged() = 0;
        // going: the computer is about to sleep (the inhibitor lock is let go
        // when this returns, so stop what must stop now); !going: it woke up.
        virtual void sleeping(bool going) = 0;

    protected:
        ~Listener() = default;
    };

    explicit SystemWatch(Listener& listener);
    ~SystemWatch();
    SystemWatch(const SystemWatch&) = delete;
    SystemWatch& operator=(const SystemWatch&) = delete;

    // Netlink messages dropped because they did not come from the kernel.
    uint64_t foreignMessages() const { return m_foreign; }

private:
    void run();
    void readNetlink(int64_t* changedAtUs);
    // The bus, its match and the inhibitor: watch thread only.
    void openBus();
    void closeBus();
    void takeSleepLock();
    void releaseSleepLock();
    // logind's PrepareForSleep(going).
    void prepareForSleep(struct sd_bus_message* message);

    Listener& m_listener;
    int m_netlink = -1;
    int m_wake = -1;  // eventfd: the destructor's stop
    struct sd_bus* m_bus = nullptr;         // watch thread only, as are the next two
    struct sd_bus_slot* m_match = nullptr;
    int m_sleepLock = -1;                   // logind's inhibitor
    std::atomic<uint64_t> m_foreign{0};
    threadcheck::ThreadRole m_role{"system watch thread"};
    std::thread m_thread;
};
