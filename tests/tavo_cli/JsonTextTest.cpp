// tavo's JSON strings: whatever bytes a box sends, valid JSON in valid UTF-8.
#include "JsonText.h"

#include <gtest/gtest.h>

namespace {

// The name becomes the test name's suffix, so it has to be unique and made only of letters, digits
// and underscores, as GoogleTest demands.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

class QuoteTest : public ::testing::TestWithParam<Case> {};

TEST_P(QuoteTest, GivesValidJsonInValidUtf8) { EXPECT_EQ(GetParam().out, json::quote(GetParam().in)); }

// Already encoded as the three bytes a malformed input byte turns into in the output.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// Malformed input is replaced byte by byte, not once per sequence: E4 BC cut off at the end gives
// two U+FFFD, and F4 90 80 80 gives four. A good byte after a bad lead survives, so C3 followed by
// "(" gives one U+FFFD and the "(". Inputs holding a NUL need an explicit length, or the string
// would end there.
INSTANTIATE_TEST_SUITE_P(
    Bytes, QuoteTest,
    ::testing::Values(Case{"plain", "Room 4", "\"Room 4\""},
                      Case{"quote_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      Case{"controls", std::string("\n\t\x01\x1f\x7f", 5), "\"\\n\\t\\u0001\\u001f\\u007f\""},
                      Case{"nul_inside", std::string("a\0b", 3), "\"a\\u0000b\""},
                      Case{"two_byte", "Caf\xC3\xA9", "\"Caf\xC3\xA9\""},
                      Case{"three_byte", "\xE4\xBC\x9A", "\"\xE4\xBC\x9A\""},
                      Case{"four_byte_max", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
                      Case{"overlong_nul", "\xC0\x80", "\"" + kBad + kBad + "\""},
                      Case{"overlong_three", "\xE0\x80\xAF", "\"" + kBad + kBad + kBad + "\""},
                      Case{"surrogate", "\xED\xA0\x80", "\"" + kBad + kBad + kBad + "\""},
                      Case{"above_10ffff", "\xF4\x90\x80\x80", "\"" + kBad + kBad + kBad + kBad + "\""},
                      Case{"f7_lead", "\xF7\xBF\xBF\xBF", "\"" + kBad + kBad + kBad + kBad + "\""},
                      Case{"stray_continuation", "a\x80z", "\"a" + kBad + "z\""},
                      Case{"cut_at_end", "ab\xE4\xBC", "\"ab" + kBad + kBad + "\""},
                      Case{"lead_then_ascii", "\xC3(", "\"" + kBad + "(\""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
