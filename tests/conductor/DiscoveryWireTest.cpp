// The reply's texts as the facade reads them into the record's fixed fields
// (name 37 bytes, serial 63): a text that does not fit is cut before the
// character that would be split, so the program never shows half a character.
#include "DiscoveryWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSeq = 9;

std::vector<uint8_t> replyWith(const std::string& serial, const std::string& name) {
    std::vector<uint8_t> b(discovery::kReplySize, 0);
    const uint32_t magic = discovery::kReplyMagic;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(magic >> (8 * i));
    for (int i = 0; i < 4; ++i) b[discovery::kSeqAt + i] = static_cast<uint8_t>(kSeq >> (8 * i));
    std::memcpy(&b[discovery::kSerialAt], serial.data(), std::min(serial.size(), discovery::kSerialField));
    std::memcpy(&b[discovery::kNameAt], name.data(), std::min(name.size(), discovery::kNameField));
    return b;
}

struct TextCase {
    const char* what;
    std::string sent;
    std::string kept;
};

class ReplyNameTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReplyNameTest, CutAtACharacterBoundary) {
    const TextCase& c = GetParam();
    ServerRecord record{};
    const std::vector<uint8_t> b = replyWith("S", c.sent);
    ASSERT_TRUE(discovery::parseReply(b.data(), b.size(), kSeq, 0x0A000001, record));
    EXPECT_EQ(std::string(record.name), c.kept);
}

const std::string k36(36, 'a');
INSTANTIATE_TEST_SUITE_P(
    Reply, ReplyNameTest,
    ::testing::Values(
        TextCase{"fits", "Room 4", "Room 4"},
        TextCase{"ascii cut at 37 bytes", std::string(40, 'n'), std::string(37, 'n')},
        TextCase{"exactly 37 bytes ending in a two-byte character", k36.substr(0, 35) + "\xc3\x9f",
                 k36.substr(0, 35) + "\xc3\x9f"},
        // "Konferenzraum Großer Saal Nordostflügel": the "ü" would be split.
        TextCase{"two-byte character across the end", "Konferenzraum Gro\xc3\x9f" "er Saal Nordostfl\xc3\xbcgel",
                 "Konferenzraum Gro\xc3\x9f" "er Saal Nordostfl"},
        TextCase{"three-byte character across the end", k36 + "\xe4\xbc\x9a", k36},
        TextCase{"four-byte character across the end", k36.substr(0, 35) + "\xf0\x9f\x93\xba", k36.substr(0, 35)},
        // Not UTF-8 at all: cut where it is, at most three bytes are given up.
        TextCase{"stray continuation bytes", std::string(40, '\x80'), std::string(37, '\x80')}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ReplySerial, CutAtACharacterBoundaryToo) {
    ServerRecord record{};
    const std::vector<uint8_t> b = replyWith(std::string(62, 's') + "\xc3\xa9", "n");
    ASSERT_TRUE(discovery::parseReply(b.data(), b.size(), kSeq, 0x0A000001, record));
    EXPECT_EQ(std::string(record.serial), std::string(62, 's'));
}

}  // namespace
