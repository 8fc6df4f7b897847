// The box's own network namespace, joined to the caller's by a veth pair, as a
// box on the other end of a cable: the sender's end is "tavoS" (10.231.12.1),
// the box's "tavoB" (10.231.12.2). The caller's namespace must be one it made
// for itself (tests/tools/in-netns): the link's faults change only these two
// namespaces.
//   rate:  tc tbf on the sender's end (what leaves towards the box)
//   loss:  nft drops in the box namespace's input hook (on arrival, as a lossy
//          wire: the sender's sendto never fails)
//   sent:  an nft counter in the sender's output hook (what the sender offered,
//          before the rate limit)
// Used from one thread; the namespace ends with the object.
#pragma once

#include "E2eSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BoxLink {
public:
    static constexpr const char* kSenderAddress = "10.231.12.1";
    static constexpr const char* kBoxAddress = "10.231.12.2";

    BoxLink();
    ~BoxLink();
    BoxLink(const BoxLink&) = delete;
    BoxLink& operator=(const BoxLink&) = delete;

    // Empty when the link is up; else why not.
    const std::string& error() const { return m_error; }
    // The command-line prefix that runs a program in the box's namespace.
    std::vector<std::string> boxNamespace() const;

    // The sender's end sends at most `kbps` (a 32 KB bucket, 100 ms queue).
    bool limit(int kbps);
    // `perMille` of the UDP packets to the box's `port` are dropped as they
    // arrive; 1000: all.
    bool loseOnArrival(int port, int perMille);
    // Counts the bytes the sender offers to the box's `port` from now on.
    bool countSent(int port);
    // Bytes counted since countSent (IP packets); -1 when not known.
    int64_t sentBytes() const;
    // Rate and loss off; the counter stays.
    void clear();

private:
    std::string inBox(const std::string& command) const;

    std::unique_ptr<e2e::Child> m_holder;  // keeps the box's namespace
    std::string m_error;
};
