// The box's loop thread (Box::run): it owns every socket (discovery, signalling,
// control, standard input) and the signalling state. Box::run holds the role
// while it loops; BoxSession, ControlChannel and Box start their loop-thread
// methods with TC_ASSERT_ON(boxLoopThread()). Before and after the loop no
// thread holds it and the checks pass (set-up and tear-down, the unit tests).
#pragma once

#include "ThreadRole.h"

inline threadcheck::ThreadRole& boxLoopThread() {
    static threadcheck::ThreadRole role("box's loop thread");
    return role;
}
