// Helpers for tests that drive the signalling stack's I/O thread: run a function
// there and wait for it, and ACE set-up for the test process. Any thread.
#pragma once

#include "ReactorThread.h"
#include "TraceLog.h"
#include "Wait.h"

#include <ace/Init_ACE.h>
#include <gtest/gtest.h>

#include <functional>

namespace tavo_test {

class FunctionEvent : public cm::IEvent {
public:
    explicit FunctionEvent(std::function<void()> f) : m_f(std::move(f)) {}
    int run() override {
        m_f();
        return 0;
    }

private:
    std::function<void()> m_f;
};

// Runs f on the I/O thread of `thread` and waits until it returned; false when it
// did not run within the limit.
inline bool runOnIoThread(cm::ReactorThread& thread, std::function<void()> f) {
    auto done = std::make_shared<Gate>();
    if (thread.postEvent(new FunctionEvent([f, done] {
            f();
            done->open();
        })) != 0)
        return false;
    return done->wait();
}

// ACE initialised for the whole test program; trace lines go to TraceLog's file.
class AceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ACE::init();
        TraceLog::instance();
    }
    void TearDown() override { ACE::fini(); }
};

}  // namespace tavo_test
