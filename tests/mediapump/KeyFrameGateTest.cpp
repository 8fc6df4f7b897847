// The key-frame gate alone: requests and timer ticks in, key frames out.
#include "KeyFrameGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mediapump::KeyFrameGate;

namespace {

struct Event {
    enum Kind { Request, Tick } kind;
    int64_t atMs;
    bool keyFrame;  // asked of the encoder at this event
    int64_t dueAfter = -1;  // dueMs() after the event
};

Event req(int64_t at, bool key, int64_t due = -1) { return {Event::Request, at, key, due}; }
Event tick(int64_t at, bool key, int64_t due = -1) { return {Event::Tick, at, key, due}; }

struct GateCase {
    const char* name;
    std::vector<Event> events;
};

class KeyFrameGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(KeyFrameGateTest, AsksAtMostEveryHalfSecondAndLosesNoRequest) {
    KeyFrameGate g;
    int n = 0;
    for (const Event& e : GetParam().events) {
        ++n;
        const bool got = e.kind == Event::Request ? g.request(e.atMs) : g.takeDue(e.atMs);
        EXPECT_EQ(e.keyFrame, got) << "event " << n << " at " << e.atMs << " ms";
        EXPECT_EQ(e.dueAfter, g.dueMs()) << "event " << n << " at " << e.atMs << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Events, KeyFrameGateTest,
    ::testing::Values(
        GateCase{"the_first_request_goes_at_once", {req(1000, true)}},
        GateCase{"requests_half_a_second_apart_all_go", {req(0, true), req(500, true), req(1000, true)}},
        // Everything asked within the gap becomes one key frame at its end.
        GateCase{"requests_in_the_gap_fold_into_one",
                 {req(0, true), req(10, false, 500), req(200, false, 500), req(499, false, 500), tick(499, false, 500),
                  tick(500, true), tick(600, false)}},
        // The folded one counts as the last key frame: the gap starts again from it.
        GateCase{"the_gap_counts_from_the_folded_one",
                 {req(0, true), req(100, false, 500), tick(520, true), req(700, false, 1020), tick(1020, true)}},
        // A request after the gap needs no tick, and takes the folded one along.
        GateCase{"a_late_request_takes_the_folded_one_along",
                 {req(0, true), req(100, false, 500), req(800, true), tick(900, false)}},
        GateCase{"a_tick_with_nothing_folded_asks_nothing", {tick(0, false), req(10, true), tick(600, false)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hundred requests a second for ten seconds, with the timer ticking when
// due: at most two key frames a second, and the last request is answered.
TEST(KeyFrameGateFlood, AtMostTwoKeyFramesASecond) {
    KeyFrameGate g;
    std::vector<int64_t> keyFrames;
    for (int64_t t = 0; t <= 10000; t += 10) {
        if (g.dueMs() >= 0 && t >= g.dueMs() && g.takeDue(t)) keyFrames.push_back(t);
        if (g.request(t)) keyFrames.push_back(t);
    }
    const int64_t due = g.dueMs();
    if (due >= 0 && g.takeDue(due)) keyFrames.push_back(due);
    EXPECT_EQ(-1, g.dueMs()) << "a request is left unanswered";
    for (size_t i = 1; i < keyFrames.size(); ++i) EXPECT_GE(keyFrames[i] - keyFrames[i - 1], 500) << i;
    EXPECT_LE(keyFrames.size(), 22u);
    EXPECT_GE(keyFrames.size(), 20u);
    EXPECT_EQ(g.asked(), 1001u);
    EXPECT_EQ(g.sent(), keyFrames.size());
}

}  // namespace
