// A stand-in for a hardware H.264 encoder that fails on purpose, registered in
// the test process under the name of a VA-API element (this machine has no GPU).
// It takes NV12 pictures and either refuses to start or, after some pictures
// (which it swallows), posts an error as a broken driver would.
#pragma once

#include <atomic>

namespace pumptest {

// The factory name it is registered under.
constexpr const char* kFailingEncoderName = "vah264enc";

// < 0: the change to PAUSED fails; n >= 0: the (n+1)th picture is an error.
extern std::atomic<int> g_failingEncoderAfter;
extern std::atomic<int> g_failingEncoderPictures;  // taken so far, all instances

// Registers the element once; false when the name is already taken by a real one.
bool registerFailingEncoder();

}  // namespace pumptest
