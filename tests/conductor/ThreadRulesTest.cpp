// The facade's thread rules: the session's callbacks (through the gate the
// facade registers) belong to the signalling I/O thread. One that arrives on
// another thread while that thread runs aborts and names the handler; on the
// I/O thread they go through, as every test of a real session shows.
#include "Conductor.h"
#include "SessionGate.h"
#include "TestSupport.h"
#include "ThreadRuleTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace testing_support;

namespace {

struct CallbackCase {
    const char* name;
    const char* function;  // as the abort message names it
    std::function<void(SessionGate&)> call;
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

cm::_MediaDesp emptyDesp() {
    cm::_MediaDesp d;
    std::memset(&d, 0, sizeof d);
    return d;
}

const CallbackCase kCallbacks[] = {
    {"Login", "onLogin",
     [](SessionGate& g) {
         int result = 0;
         g.onLogin(7, 0, result);
     }},
    {"Error", "onError",
     [](SessionGate& g) {
         int reason = CONDUCTOR_CONNECT_FAILED;
         g.onError(reason);
     }},
    {"CallIn", "onCallIn",
     [](SessionGate& g) {
         cm::_CallInfo info;
         std::memset(&info, 0, sizeof info);
         cm::_MediaDesp d = emptyDesp();
         g.onCallIn(nullptr, info, d);
     }},
    {"CallAccepted", "onCallAccepted",
     [](SessionGate& g) {
         cm::_MediaDesp d = emptyDesp();
         g.onCallAccepted(nullptr, d);
     }},
    {"CallRejected", "onCallRejected",
     [](SessionGate& g) {
         int reason = 1;
         g.onCallRejected(nullptr, reason);
     }},
    {"ConnectCall", "onConnectCall",
     [](SessionGate& g) {
         cm::_MediaDesp d = emptyDesp();
         g.onConnectCall(nullptr, d);
     }},
    {"CallEnd", "onCallEnd",
     [](SessionGate& g) {
         int reason = CONDUCTOR_CONNECT_FAILED;
         g.onCallEnd(nullptr, reason);
     }},
    {"CallUpdate", "onCallUpdate",
     [](SessionGate& g) {
         cm::_MediaDesp d = emptyDesp();
         g.onCallUpdate(nullptr, d);
     }},
    {"RequestIFrame", "onRequestIFrame", [](SessionGate& g) { g.onRequestIFrame(nullptr); }},
};

class IoCallbackTest : public ThreadRuleTest<::testing::TestWithParam<CallbackCase>> {
protected:
    void SetUp() override {
        ThreadRuleTest::SetUp();
        m_dir.write("TavoClient.ini", kTestProfiles);
    }

    ScratchDir m_dir;
    RecordingNotify m_notify;
};

// The facade starts the I/O thread (its session manager's); the test's thread
// is the program's, not the I/O thread.
TEST_P(IoCallbackTest, AbortsOffTheIoThread) {
    const CallbackCase& c = GetParam();
    EXPECT_DEATH(
        {
            Conductor facade(&m_notify);
            SessionGate gate(facade);
            c.call(gate);
        },
        std::string("Conductor.cpp:[0-9]+ ") + c.function + ": not on the I/O thread");
}

INSTANTIATE_TEST_SUITE_P(Facade, IoCallbackTest, ::testing::ValuesIn(kCallbacks),
                         [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

}  // namespace
