// Recovery points in H.264 access units (periodic intra refresh): byte tables.
#include "RecoveryPoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct RecoveryCase {
    const char* name;
    int lengthSize;  // 0: byte stream
    std::vector<uint8_t> unit;
    int frames;  // -1: no recovery point
};

class RecoveryPointTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryPointTest, FindsTheFrameCount) {
    const RecoveryCase& c = GetParam();
    EXPECT_EQ(box::recoveryFrameCount(c.unit.data(), c.unit.size(), c.lengthSize), c.frames);
}

// ue(29) 000011110, exact match 1, broken link 0, slice group 00, alignment 100:
// 0x0F 0x44. ue(0) 1, then 1 0 00 and alignment 1000... in one byte: 0xC4.
INSTANTIATE_TEST_SUITE_P(
    RecoveryPoint, RecoveryPointTest,
    ::testing::Values(
        RecoveryCase{"SweepOfThirtyFrames", 0,
                     {0, 0, 0, 1, 0x09, 0xF0,                          // access unit delimiter
                      0, 0, 0, 1, 0x06, 0x06, 0x02, 0x0F, 0x44, 0x80,  // SEI: recovery point
                      0, 0, 0, 1, 0x21, 0xE0, 0x11},                   // a P slice
                     29},
        RecoveryCase{"AfterAnotherMessage", 0,
                     {0, 0, 1, 0x06, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x06, 0x01, 0xC4, 0x80, 0, 0, 1, 0x21, 0xE0},
                     0},
        // User data 00 00 00 written 00 00 03 00: without removing the 03 the
        // next message would be read from the wrong byte.
        RecoveryCase{"EmulationPrevention", 0,
                     {0, 0, 1, 0x06, 0x05, 0x03, 0x00, 0x00, 0x03, 0x00, 0x06, 0x01, 0xC4, 0x80}, 0},
        RecoveryCase{"OtherMessagesOnly", 0, {0, 0, 1, 0x06, 0x05, 0x01, 0x42, 0x80, 0, 0, 1, 0x21, 0xE0}, -1},
        RecoveryCase{"IdrWithoutSei", 0, {0, 0, 0, 1, 0x67, 0x4D, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88}, -1},
        RecoveryCase{"MessageCutShort", 0, {0, 0, 1, 0x06, 0x06, 0x05, 0x0F}, -1},
        RecoveryCase{"CountCutShort", 0, {0, 0, 1, 0x06, 0x06, 0x01, 0x00, 0x80}, -1},
        RecoveryCase{"Empty", 0, {}, -1},
        // Stream-format avc: each NAL unit after its length (4 or 2 bytes).
        RecoveryCase{"LengthPrefixed",
                     4,
                     {0, 0, 0, 3, 0x21, 0xE0, 0x11,                 // a P slice first
                      0, 0, 0, 6, 0x06, 0x06, 0x02, 0x0F, 0x44, 0x80},  // SEI: recovery point
                     29},
        RecoveryCase{"TwoByteLengths", 2, {0, 5, 0x06, 0x06, 0x01, 0xC4, 0x80}, 0},
        RecoveryCase{"LengthBeyondTheUnit", 4, {0, 0, 0, 9, 0x06, 0x06, 0x01, 0xC4, 0x80}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
