// The hand-off between the I/O thread and a waiting connectServer/startMirror:
// only an armed wait of the answer's kind takes it, and only once.
#include "AnswerSlot.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Kind = AnswerSlot::Kind;

AnswerSlot::Answer answer(int result) {
    AnswerSlot::Answer a;
    a.result = result;
    return a;
}

TEST(AnswerSlot, AnswerFromAnotherThreadEndsTheWait) {
    AnswerSlot slot;
    slot.arm(Kind::Login);
    std::thread io([&] { EXPECT_TRUE(slot.offer(Kind::Login, answer(-4))); });
    auto got = slot.wait(20s);
    io.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, -4);
}

TEST(AnswerSlot, UnarmedWrongKindAndRepeatedAnswersAreNotTaken) {
    AnswerSlot slot;
    EXPECT_FALSE(slot.offer(Kind::Setup, answer(0))) << "nobody waits";
    EXPECT_FALSE(slot.offerAny(-6));
    EXPECT_FALSE(slot.pendingSetup());

    MirrorParams profile{30, 1600, 900, 1, 23, 8000};
    slot.arm(Kind::Setup, profile);
    ASSERT_TRUE(slot.pendingSetup());
    EXPECT_EQ(slot.pendingSetup()->width, 1600);
    EXPECT_FALSE(slot.offer(Kind::Login, answer(0))) << "a login answer does not end a setup wait";
    EXPECT_TRUE(slot.offer(Kind::Setup, answer(0)));
    EXPECT_FALSE(slot.offer(Kind::Setup, answer(99))) << "the first answer stands";
    EXPECT_FALSE(slot.pendingSetup());
    auto got = slot.wait(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, 0);

    // The wait is over: a repeated answer arriving now is dropped, and the next
    // wait starts empty.
    EXPECT_FALSE(slot.offer(Kind::Setup, answer(0)));
    slot.arm(Kind::Setup);
    EXPECT_FALSE(slot.wait(50ms));
}

TEST(AnswerSlot, AnswerAfterATimeoutDoesNotCountForTheNextWait) {
    AnswerSlot slot;
    slot.arm(Kind::Login);
    EXPECT_FALSE(slot.wait(20ms));
    EXPECT_FALSE(slot.offer(Kind::Login, answer(0))) << "too late";
    slot.arm(Kind::Login);
    EXPECT_TRUE(slot.offerAny(-6)) << "an error ends any armed wait";
    auto got = slot.wait(20s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->result, -6);
}

}  // namespace
