/*
 * Sweeps the local network for a set time, then prints the boxes that answered. run() starts the
 * detection, sleeps in 50 ms steps until the deadline or a stop request, stops the detection and
 * only then reads the notify object's list. A sweep cut short still lists what it found.
 */
#include "DiscoverCommand.h"

#include "BoxListing.h"
#include "StopSignal.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

int DiscoverCommand::run() {
    TC_ASSERT_ON(m_facade.notify.mainThread());
    Facade& f = m_facade;
    int r = f.conductor->startServerDetecting();
    if (r != 0)
        return fail(kExitNoBox, std::string("cannot send discovery probes: ") + std::strerror(r));
    const StopsCleanly watched;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(m_timeoutSeconds);
    while (std::chrono::steady_clock::now() < until && !StopSignal::requested())
        std::this_thread::sleep_for(50ms);
    f.conductor->stopServerDetecting();
    std::vector<FoundBox> boxes = f.notify.found();
    // Taken now because the next line moves the list away.
    const bool none = boxes.empty();
    const BoxListing listing(std::move(boxes));
    // Written even for an empty list, so a script gets JSON along with kExitNoBox.
    if (m_asJson) {
        const std::string out = listing.json();
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    if (f.notify.capped()) {
        std::cerr << "tavo: warning: more than " << CliSession::kMaxBoxes
                  << " boxes answered; the others are not listed\n";
    }
    if (none) return fail(kExitNoBox, "no box answered");
    if (m_asJson) return kExitOk;
    const std::string out = listing.text();
    std::fwrite(out.data(), 1, out.size(), stdout);
    return kExitOk;
}
