// The desktop program's thread rules: the windows, their painted items, the box
// list and FacadeThread's members belong to the GUI thread; a call from another
// thread aborts and names the method. FacadeThread's calls run on its worker
// and their results come back to the GUI thread, each side checked.
#include "FacadeThread.h"
#include "ServerList.h"
#include "ThreadRuleTest.h"
#include "config/ConfigList.h"
#include "graphics/ConfigCloseButton.h"

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

// One application object for the process (the death tests' children make their
// own when they run the test again).
void ensureApplication() {
    static int argc = 1;
    static char name[] = "tavo_client_thread_rules_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

template <class F>
void onOtherThread(F f) {
    std::thread t(f);
    t.join();
}

struct GuiOnlyCase {
    const char* name;
    const char* function;        // as the abort message names it
    std::function<void()> call;  // makes the object here, uses it on another thread
};

void PrintTo(const GuiOnlyCase& c, std::ostream* os) { *os << c.name; }

const GuiOnlyCase kGuiOnly[] = {
    {"SettingsList", "addItem",
     [] {
         ConfigList list;
         onOtherThread([&] { list.addItem(QStringLiteral("row")); });
     }},
    {"PaintedItem", "paint",
     [] {
         ConfigCloseButton cross(Qt::gray);
         onOtherThread([&] {
             // A picture may be painted on any thread; the item may not.
             QImage picture(21, 21, QImage::Format_ARGB32);
             QPainter painter(&picture);
             cross.paint(&painter, nullptr, nullptr);
         });
     }},
    {"BoxList", "bringToFront",
     [] {
         ServerList boxes;
         onOtherThread([&] { boxes.bringToFront(ServerList::ServerInfo()); });
     }},
    {"FacadePost", "post",
     [] {
         FacadeThread facade(nullptr);
         onOtherThread([&] { facade.post([](ConductorIntf&) { return 0; }); });
     }},
    {"FacadeRun", "run",
     [] {
         FacadeThread facade(nullptr);
         onOtherThread([&] { (void)facade.run([](ConductorIntf&) { return 0; }); });
     }},
};

class GuiOnlyTest : public ThreadRuleTest<::testing::TestWithParam<GuiOnlyCase>> {
protected:
    void SetUp() override {
        ThreadRuleTest::SetUp();
        ensureApplication();
    }
};

TEST_P(GuiOnlyTest, AbortsOffTheGuiThread) {
    const GuiOnlyCase& c = GetParam();
    EXPECT_DEATH(c.call(), std::string(":[0-9]+ ") + c.function + ": not on the GUI thread");
}

INSTANTIATE_TEST_SUITE_P(Client, GuiOnlyTest, ::testing::ValuesIn(kGuiOnly),
                         [](const ::testing::TestParamInfo<GuiOnlyCase>& info) { return info.param.name; });

// The checks hold where the rules are kept: a call waited for runs on the
// worker, a posted one's result comes back to the GUI thread.
TEST(FacadeThreadRules, CallsRunOnTheWorkerAndResultsComeBackToTheGuiThread) {
    ensureApplication();
    FacadeThread facade(nullptr);
    QThread* ranOn = nullptr;
    EXPECT_EQ(facade.run([&ranOn](ConductorIntf&) {
                  ranOn = QThread::currentThread();
                  return 7;
              }),
              7);
    EXPECT_NE(ranOn, nullptr);
    EXPECT_NE(ranOn, QThread::currentThread());

    int result = 0;
    QThread* doneOn = nullptr;
    facade.post([](ConductorIntf&) { return 5; }, [&](int r) {
        result = r;
        doneOn = QThread::currentThread();
    });
    for (int i = 0; i < 500 && facade.pending() > 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    EXPECT_EQ(result, 5);
    EXPECT_EQ(doneOn, QThread::currentThread());
}

}  // namespace
