// The command-line client's thread rules: what the main thread waits on and
// takes from the notify object, and the progress line, belong to the thread
// that made them; a call from another thread aborts and names the method.
#include "CliSession.h"
#include "ProgressLine.h"
#include "ThreadRuleTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct MainOnlyCase {
    const char* name;
    const char* function;  // as the abort message names it
    std::function<void()> call;  // makes the object here, uses it on another thread
};

void PrintTo(const MainOnlyCase& c, std::ostream* os) { *os << c.name; }

const MainOnlyCase kMainOnly[] = {
    {"Found", "found", [] { CliSession s; onOtherThread([&] { (void)s.found(); }); }},
    {"Capped", "capped", [] { CliSession s; onOtherThread([&] { (void)s.capped(); }); }},
    {"WaitForBox", "waitForBox", [] { CliSession s; onOtherThread([&] { (void)s.waitForBox("127.0.0.1", 1ms); }); }},
    {"WaitForEvent", "waitForEvent", [] { CliSession s; onOtherThread([&] { (void)s.waitForEvent(1ms); }); }},
    {"TakeUpdates", "takeUpdates", [] { CliSession s; onOtherThread([&] { (void)s.takeUpdates(); }); }},
    {"TakeStates", "takeStates", [] { CliSession s; onOtherThread([&] { (void)s.takeStates(); }); }},
    {"ProgressStep", "step", [] { ProgressLine p(false); onOtherThread([&] { p.step("connecting"); }); }},
    {"ProgressDone", "done", [] { ProgressLine p(false); onOtherThread([&] { p.done(); }); }},
};

class MainOnlyTest : public ThreadRuleTest<::testing::TestWithParam<MainOnlyCase>> {};

TEST_P(MainOnlyTest, AbortsOffTheThreadThatMadeIt) {
    const MainOnlyCase& c = GetParam();
    EXPECT_DEATH(c.call(), std::string(":[0-9]+ ") + c.function + ": not on the main thread");
}

// The callbacks come from the control library's threads and may come from any;
// the main thread's waits see them.
TEST(CliSessionThreads, CallbacksFromAnotherThreadReachTheMainThreadsWait) {
    CliSession s;
    onOtherThread([&] {
        s.callUpdate(true);
        s.callEnd(CONDUCTOR_CONNECT_FAILED);
    });
    ASSERT_EQ(s.waitForEvent(1s), std::optional<Reason>(CONDUCTOR_CONNECT_FAILED));
    EXPECT_EQ(s.takeUpdates(), std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(Cli, MainOnlyTest, ::testing::ValuesIn(kMainOnly),
                         [](const ::testing::TestParamInfo<MainOnlyCase>& info) { return info.param.name; });

}  // namespace
