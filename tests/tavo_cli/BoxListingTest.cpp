// What `tavo discover` prints: whatever a box's record holds, one line per box
// and valid JSON.
#include "BoxListing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

FoundBox box(const std::string& name, const std::string& serial, uint32_t version,
             std::vector<std::pair<std::string, uint16_t>> addresses) {
    // Value-initialising the box matters: record bytes that the copies below don't reach must not
    // hold stray data, since a name shorter than its field ends at a NUL.
    FoundBox b{};
    // The copy is cut at the field's size and adds no NUL, so a name that fills the field stays
    // unterminated.
    std::memcpy(b.record.name, name.data(), std::min(name.size(), sizeof b.record.name));
    std::memcpy(b.record.serial, serial.data(), std::min(serial.size(), sizeof b.record.serial));
    b.record.version = version;
    b.addresses = std::move(addresses);
    return b;
}

TEST(BoxListingTest, OneLinePerBoxWithEveryAddress) {
    const BoxListing listing({box("Room 4", "SN1", 0x02000003, {{"10.0.0.5", 8345}, {"192.168.1.5", 8345}}),
                              box("Lab", "SN2", 0x0103000a, {{"10.0.0.9", 9000}})});
    // Versions print in decimal: 0x0103000a has top byte 1, next byte 3 and low part 0x000a,
    // giving 1.3.10. Padding after the name lines up the addresses of both rows.
    EXPECT_EQ("Room 4                                10.0.0.5:8345, 192.168.1.5:8345  version 2.0.3  serial SN1\n"
              "Lab                                   10.0.0.9:9000  version 1.3.10  serial SN2\n",
              listing.text());
}

TEST(BoxListingTest, ABoxsControlCharactersCannotBreakTheLine) {
    // A full name field without its NUL ends at the field's size.
    const std::string full(sizeof(ServerRecord::name), 'n');
    // Newline, escape, DEL and carriage return each become one '?', while the printable "[2J"
    // stays. The second box's name leaves no room for padding, yet one space must still separate
    // it from the address.
    const BoxListing listing({box("a\nb\x1b[2J\x7f", "s\rt", 0x02000003, {{"10.0.0.5", 1}}),
                              box(full, "x", 0x02000003, {{"10.0.0.6", 2}})});
    EXPECT_EQ("a?b?[2J?                              10.0.0.5:1  version 2.0.3  serial s?t\n" + full +
                  " 10.0.0.6:2  version 2.0.3  serial x\n",
              listing.text());
}

TEST(BoxListingTest, JsonKeepsTheTextAndEscapesIt) {
    const BoxListing listing({box("Caf\xC3\xA9 \"4\"\n", "SN\x01", 0x02000003, {{"10.0.0.5", 8345}, {"10.0.0.6", 1}}),
                              box("B", "", 0x01000000, {})});
    // Unlike the text form, JSON loses nothing: the UTF-8 bytes of the é pass through unchanged,
    // and quotes, newline and 0x01 are escaped. A box without addresses gets an empty array.
    EXPECT_EQ("[\n"
              "  {\"name\": \"Caf\xC3\xA9 \\\"4\\\"\\n\", \"serial\": \"SN\\u0001\", \"version\": \"2.0.3\", "
              "\"addresses\": [{\"ipv4\": \"10.0.0.5\", \"port\": 8345}, {\"ipv4\": \"10.0.0.6\", \"port\": 1}]},\n"
              "  {\"name\": \"B\", \"serial\": \"\", \"version\": \"1.0.0\", \"addresses\": []}\n"
              "]\n",
              listing.json());
    EXPECT_EQ("[]\n", BoxListing({}).json());
    EXPECT_EQ("", BoxListing({}).text());
}

}  // namespace
