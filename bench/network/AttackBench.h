// The network benchmark's "attack" section, the box's part: what the box sends
// (to the intruder, and into its own log) per byte a hostile host on the same
// network sends it, during someone's call and while it is idle. Figures, never
// pass or fail. Runs inside the benchmark's network namespace (the intruder is
// tests/tools/udp-intruder on the namespace's second address); the main thread only.
#pragma once

#include <string>

namespace bench {

struct AttackOptions {
    int runs = 3;           // each case this often: median and spread
    std::string box;        // the tavo-box to measure; empty: the build's
    std::string toolsDir;   // where udp-intruder is
};

// Prints the section's table; 0, or 1 when no case could run.
int runAttackSection(const AttackOptions& options);

}  // namespace bench
