// What every death test of a thread rule sets up: skipped where the build
// leaves the checks out (TAVO_THREAD_CHECKS), and the "threadsafe" death-test
// style (the child runs the test again from its start), since the code under
// test runs threads of its own. Base: ::testing::Test, or TestWithParam<...>.
// onOtherThread(f) runs f on a thread of its own and waits for it.
#pragma once

#include <gtest/gtest.h>

#include <thread>

template <class Base = ::testing::Test>
class ThreadRuleTest : public Base {
protected:
    void SetUp() override {
#if !(defined(TAVO_THREAD_CHECKS) && TAVO_THREAD_CHECKS)
        GTEST_SKIP() << "built without TAVO_THREAD_CHECKS";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

template <class F>
void onOtherThread(F f) {
    std::thread t(f);
    t.join();
}
