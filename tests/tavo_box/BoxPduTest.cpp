// The software box's own byte formats, against bytes written out by hand: the
// messages it sends, the discovery reply, what it finds wrong in a client's
// messages, the cutting of messages out of a stream, and peer text in its JSON.
#include "BoxPdu.h"
#include "Discovery.h"
#include "Log.h"
#include "ProbeLimiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace box;

namespace {

// Builds byte sequences field by field, so that the expected layout is written out independently
// of the code under test. The calls chain, and the result serves either as the expected output of
// a builder or as input to a decoder, stream reader or probe check. u16 and u32 put the high byte
// first, as the messages do, and le32 the low byte first, for discovery. Most tests are tables
// whose builder or checker calls run while the parameters are being made, so the test bodies
// merely compare. The limiter tests pass in their own time points and need no waiting.
struct Wire {
    std::vector<uint8_t> v;
    Wire& u16(uint16_t x) { return add({uint8_t(x >> 8), uint8_t(x)}); }
    Wire& u32(uint32_t x) { return add({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}); }
    Wire& le32(uint32_t x) { return add({uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}); }
    Wire& fill(uint8_t b, size_t n) {
        v.insert(v.end(), n, b);
        return *this;
    }
    // The text must fit the field: the padding length is an unsigned difference and would wrap
    // around for a longer text.
    Wire& text(const std::string& s, size_t field) {
        v.insert(v.end(), s.begin(), s.end());
        return fill(0, field - s.size());
    }
    Wire& add(std::initializer_list<uint8_t> b) {
        v.insert(v.end(), b);
        return *this;
    }
};

// The box's header: version 1, sender type 1.
Wire boxHeader(uint32_t type, uint32_t bodyLen) {
    // Two 16-bit and six 32-bit fields make 28 bytes, and bodyLen does not count them. The chain
    // returns a reference to the temporary, which is copied into the result before the temporary
    // ends.
    return Wire().u16(1).u16(0).u32(type).u32(1).u32(0).u32(0).u32(0).u32(bodyLen);
}

struct SentCase {
    std::string name;
    Bytes record;  // what the box's builder produced
    Wire bytes;
};

// Found by the test library through the argument's namespace, so it has to stay beside the type.
// Without it, failures would show the raw bytes of the object.
void PrintTo(const SentCase& c, std::ostream* os) { *os << c.name; }

class BoxSendsTest : public ::testing::TestWithParam<SentCase> {};

TEST_P(BoxSendsTest, MatchesTheWireBytes) { EXPECT_EQ(GetParam().bytes.v, GetParam().record); }

// The hand-written fields must add up to the announced body length. For an accepted setup that is
// 12 + 4 + 28 + 16 + 28 + 16 + 1072 = 1176. The result -15 travels as its two's complement,
// 0xFFFFFFF1. In the full-screen request, width and height come 56 bytes after the type: 44 bytes
// of audio format and address, then three video words.
INSTANTIATE_TEST_SUITE_P(
    Box, BoxSendsTest,
    ::testing::Values(
        SentCase{"LoginAccepted", loginRsp(0, 3, 1001),
                 boxHeader(0x15002, 132).u32(0).u32(3).u32(1001).fill(0, 120)},
        SentCase{"SetupAccepted", setupCallRsp({1001, 1}, 0, 5004, 5006),
                 boxHeader(0x15006, 1176)
                     .u32(1001).u32(1).u32(0)                          // CallBase, result
                     .u32(3)                                           // type
                     .u32(0).u32(0).u32(111).fill(0, 16)               // audioFormat
                     .u32(0).u32(0).u32(5006).u32(0)                   // audioAddr
                     .u32(12).u32(0).u32(96).fill(0, 16)               // videoFormat
                     .u32(0).u32(0).u32(5004).u32(0)                   // videoAddr
                     .fill(0, 1072)},
        SentCase{"SetupScreenFull", setupCallRsp({1001, 2}, -15, 5004, 5006),
                 boxHeader(0x15006, 1176).u32(1001).u32(2).u32(0xFFFFFFF1).u32(3).fill(0, 1160)},
        SentCase{"ModifyFullScreen", modifyCallRqst({1001, 1}, true),
                 boxHeader(0x15009, 1172).u32(1001).u32(1).u32(3).fill(0, 56).u32(0xFFFFFFFF).u32(0xFFFFFFFF).fill(0, 1096)},
        SentCase{"ModifyNormal", modifyCallRqst({1001, 1}, false),
                 boxHeader(0x15009, 1172).u32(1001).u32(1).u32(3).fill(0, 1160)},
        SentCase{"Hangup", callOnlyRqst(cm::MSG_HANGUP_CALL_RQST, {1001, 1}),
                 boxHeader(0x1500B, 8).u32(1001).u32(1)},
        SentCase{"IFrame", callOnlyRqst(cm::MSG_IFRAME_RQST, {1001, 4}), boxHeader(0x1500D, 8).u32(1001).u32(4)}),
    [](const auto& info) { return info.param.name; });

TEST(BoxPdu, DecodesTheClientsSetupRequest) {
    // As the client lays it out: CallBase, _CallInfo, _MediaDesp (scene 2), equipment.
    Wire body;
    body.u32(1001).u32(1).fill(0, 256);
    // The 44 zero bytes cover the audio format (28) and audio address (16), so the next two words
    // are the video codec, 0, and the scene, 2.
    body.u32(3).fill(0, 44).u32(0).u32(2).fill(0, 1108);
    body.text("meeting-pc", 256).text("127.0.0.1", 40).text("00-00-00-00-00-00", 52).u32(5);
    body.text("0.0.00000", 64).text("0.0.0.0", 64);
    // Guards the hand-made layout itself: 264 + 1164 + 352 + 128 = 1908.
    ASSERT_EQ(1908u, body.v.size());
    SetupRqst r{};
    // One byte short of the full body is already refused with -8; r is looked at only after the
    // full-length call.
    EXPECT_EQ(-8, decodeSetupCallRqst(body.v.data(), 1907, &r));
    ASSERT_EQ(0, decodeSetupCallRqst(body.v.data(), body.v.size(), &r));
    EXPECT_EQ((cm::CallBase{1001, 1}), r.call);
    EXPECT_EQ(3u, r.desp.type);
    EXPECT_EQ(2u, r.desp.videoFormat.scene);
    EXPECT_EQ("meeting-pc", fieldText(r.equipment.deviceName));
    EXPECT_EQ("00-00-00-00-00-00", fieldText(r.equipment.macAddress));
    EXPECT_EQ(5u, r.equipment.deviceType);
    EXPECT_TRUE(checkSetupCallRqst(r).empty());
}

struct CheckCase {
    std::string name;
    std::vector<std::string> problems;
    std::vector<std::string> expected;  // each must appear in one problem, and no others
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class BoxChecksTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(BoxChecksTest, ReportsExactlyWhatDoesNotMatch) {
    const CheckCase& c = GetParam();
    // Equal counts are required first, so the loop cannot index past the problems. The comparison
    // goes by position, so expected texts must be listed in the order in which the checker reports
    // them.
    ASSERT_EQ(c.expected.size(), c.problems.size()) << ::testing::PrintToString(c.problems);
    for (size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_NE(std::string::npos, c.problems[i].find(c.expected[i])) << c.problems[i];
}

cm::PduHeader header(uint32_t type, uint32_t bodyLen) { return cm::makeHeader(type, bodyLen); }

// Four things are off at once, to show that the checker goes on after the first problem: version,
// sender type, reserved2, and a body of 400 bytes where a login request has 384.
cm::PduHeader oddHeader() {
    cm::PduHeader h = cm::makeHeader(cm::MSG_LOGIN_RQST, 400);
    h.version = 2;
    h.senderType = 9;
    h.reserved2 = 5;
    return h;
}

// The structure starts zeroed, so the bytes after a short name are zero unless a flag changes
// them. Index 200 lies well behind the NUL of "pc-client", which is at index 9. noNul overwrites
// the whole field, whatever was put there before.
cm::LoginRqst login(const char* user, bool junkAfterNul, bool noNul) {
    cm::LoginRqst r{};
    cm::copyText(r.userName, user);
    if (junkAfterNul) r.userName[200] = 'x';
    if (noNul) std::memset(r.userName, 'a', sizeof r.userName);
    return r;
}

cm::_MediaDesp connectDesp(uint32_t codec, uint32_t w, uint32_t fps) {
    cm::_MediaDesp d;
    // Fields not set below keep all bits set. The case that expects no problems thereby also shows
    // that the checker does not complain about them.
    std::memset(&d, 0xFF, sizeof d);
    d.type = 3;
    d.videoFormat.codec = codec;
    d.videoFormat.payloadType = 96;
    d.videoFormat.width = w;
    // The height is fixed, so a width of 0 is reported as "picture size 0x720", meaning 0 by 720
    // and not a hexadecimal number.
    d.videoFormat.height = 720;
    d.videoFormat.frameRate = fps;
    return d;
}

// Width and height have to agree: both all ones passes, while all ones with 0 is reported as
// "width -1 and height 0", the first being printed as signed.
cm::_MediaDesp modifyDesp(uint32_t type, uint32_t w, uint32_t h) {
    cm::_MediaDesp d{};
    d.type = type;
    d.videoFormat.width = w;
    d.videoFormat.height = h;
    return d;
}

// Checker calls in this table run when the cases are built. An empty list demands silence, so
// these cases also catch a checker that reports too much: a login name without NUL, for instance,
// must give one problem and not a second one about trailing bytes.
INSTANTIATE_TEST_SUITE_P(
    Box, BoxChecksTest,
    ::testing::Values(
        CheckCase{"ClientHeaderIsClean", checkHeader(header(cm::MSG_SETUP_CALL_RQST, 1908)), {}},
        CheckCase{"HeaderFixedFieldsAndSize",
                  checkHeader(oddHeader()),
                  {"version 2", "sender type 9", "reserved2 is 5", "body of 400 bytes, expected 384"}},
        CheckCase{"BoxOnlyType", checkHeader(header(cm::MSG_LOGIN_RSP, 132)), {"0x15002 is not one a client sends"}},
        CheckCase{"LoginClean", checkLoginRqst(login("pc-client", false, false)), {}},
        CheckCase{"LoginBytesAfterNul", checkLoginRqst(login("pc-client", true, false)), {"userName has bytes after"}},
        CheckCase{"LoginNoNul", checkLoginRqst(login("", false, true)), {"userName has no NUL"}},
        CheckCase{"LoginEmpty", checkLoginRqst(login("", false, false)), {"userName is empty"}},
        CheckCase{"ConnectClean", checkConnectDesp(connectDesp(12, 1280, 30)), {}},
        CheckCase{"ConnectWrongCodecZeroSizeNoRate", checkConnectDesp(connectDesp(13, 0, 0)),
                  {"video codec 13", "picture size 0x720", "frame rate 0"}},
        CheckCase{"ModifyFullScreen", checkModifyDesp(modifyDesp(3, 0xFFFFFFFF, 0xFFFFFFFF)), {}},
        CheckCase{"ModifyMixed", checkModifyDesp(modifyDesp(4, 0xFFFFFFFF, 0)),
                  {"type 4", "width -1 and height 0"}}),
    [](const auto& info) { return info.param.name; });

TEST(BoxPdu, ReaderCutsMessagesAcrossChunksAndStopsAtOversized) {
    // 28 header bytes plus 8 of body make 36; the second message has 28 + 132 = 160, so the stream
    // is 196 bytes long.
    Bytes a = callOnlyRqst(cm::MSG_IFRAME_RQST, {7, 1});
    Bytes b = loginRsp(0, 1, 7);
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    MessageReader r;
    Bytes out;
    size_t announced = 0;
    // Ten bytes do not even complete the header, so the body length is still unknown.
    r.append(stream.data(), 10);
    EXPECT_EQ(MessageReader::NEED_MORE, r.next(&out, &announced));
    // Now 50 bytes have arrived: the whole first message and 14 bytes of the second, which must
    // stay buffered for the next round.
    r.append(stream.data() + 10, 40);
    ASSERT_EQ(MessageReader::MESSAGE, r.next(&out, &announced));
    EXPECT_EQ(a, out);
    EXPECT_EQ(MessageReader::NEED_MORE, r.next(&out, &announced));
    r.append(stream.data() + 50, stream.size() - 50);
    ASSERT_EQ(MessageReader::MESSAGE, r.next(&out, &announced));
    EXPECT_EQ(b, out);
    EXPECT_EQ(0u, r.buffered());

    // The total is one byte above 8192. Only the header is appended, so the reader has to decide
    // from the announced length without waiting for the body.
    Wire huge = boxHeader(cm::MSG_LOGIN_RQST, 8192 - 28 + 1);
    r.append(huge.v.data(), huge.v.size());
    EXPECT_EQ(MessageReader::OVERSIZED, r.next(&out, &announced));
    EXPECT_EQ(8193u, announced);
}

TEST(Discovery, ReplyBytes) {
    BoxIdentity id{"SN-0042", "Room 4", 8090, BoxVersion{2, 0, 3}};
    Wire want;
    // Byte order is mixed in this reply: the sequence number is little-endian, while the port and
    // the three version numbers are big-endian. The sizes add up to 12 + 64 + 296 + 8 = 380.
    want.add({0xAB, 0xCD, 0xEF, 0x01}).fill(0, 4).le32(0x01020304);
    want.text("SN-0042", 64).text("Room 4", 296).u16(8090).u16(2).u16(0).u16(3);
    EXPECT_EQ(want.v, buildReply(id, 0x01020304));
}

TEST(Discovery, LongTextsKeepTheirNul) {
    BoxIdentity id{std::string(100, 's'), std::string(400, 'n'), 1, {}};
    Bytes r = buildReply(id, 1);
    ASSERT_EQ(380u, r.size());
    // The serial starts at offset 12 and the name at 76. Building a string from a pointer stops at
    // the first NUL, so a field filled to its end would run on into the next one and fail the
    // comparison. Of 64 bytes 63 are left for text, of 296 bytes 295.
    EXPECT_EQ(std::string(63, 's'), std::string(reinterpret_cast<const char*>(&r[12])));
    EXPECT_EQ(std::string(295, 'n'), std::string(reinterpret_cast<const char*>(&r[76])));
}

struct ProbeCase {
    std::string name;
    Wire bytes;
    bool truncated;
    std::string problem;  // empty: valid
    uint32_t seq;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, AcceptsOnlyWholeProbes) {
    const ProbeCase& c = GetParam();
    uint32_t seq = 0;
    std::string problem = checkProbe(c.bytes.v.data(), c.bytes.v.size(), c.truncated, &seq);
    EXPECT_EQ(c.problem, problem);
    // A refused probe has no sequence number to compare, so the seq of those cases is just a
    // filler.
    if (c.problem.empty()) {
        EXPECT_EQ(c.seq, seq);
    }
}

// The parts come to 4 + 4 + 4 + 68 = 80 bytes; the resize then cuts or zero-extends to the wanted
// length, so 79 and 81 differ from a valid probe by a single byte at the end.
Wire probe(uint32_t magic, uint32_t seq, size_t len) {
    Wire w;
    w.le32(magic).fill(0, 4).le32(seq).fill(0, 68);
    w.v.resize(len, 0);
    return w;
}

// "Truncated" passes a full 80 bytes with a correct magic, so only the flag can cause the refusal.
// "ReplyMagic" uses the first four bytes of the box's reply, AB CD EF 01, read as little-endian: a
// reply must not be taken for a probe.
INSTANTIATE_TEST_SUITE_P(Discovery, ProbeTest,
                         ::testing::Values(ProbeCase{"Valid", probe(0xFCFDFEFF, 77, 80), false, "", 77},
                                           ProbeCase{"Short", probe(0xFCFDFEFF, 77, 79), false,
                                                     "probe of 79 bytes, expected 80", 0},
                                           ProbeCase{"Long", probe(0xFCFDFEFF, 77, 81), false, "probe too long", 0},
                                           ProbeCase{"Truncated", probe(0xFCFDFEFF, 77, 80), true, "probe too long", 0},
                                           ProbeCase{"ReplyMagic", probe(0x01EFCDAB, 77, 80), false,
                                                     "wrong probe magic 01efcdab", 0}),
                         [](const auto& info) { return info.param.name; });

TEST(Discovery, ParseVersion) {
    BoxVersion v;
    ASSERT_TRUE(parseVersion("2.0.3", &v));
    EXPECT_EQ(2, v.major);
    EXPECT_EQ(0, v.minor);
    EXPECT_EQ(3, v.build);
    // 65535 is the largest value that fits the 16-bit version fields of the discovery reply; 65536
    // in the list below is refused, not wrapped to 0.
    ASSERT_TRUE(parseVersion("65535.1.20", &v));
    EXPECT_EQ(65535, v.major);
    // Exactly three runs of digits are accepted, so a sign, a blank at either end, an empty part
    // or a fourth part fails.
    for (const char* bad : {"", "2.0", "2.0.3.4", "2..3", "a.b.c", "65536.0.0", "-1.0.0", "2.0.3 ", " 2.0.3"})
        EXPECT_FALSE(parseVersion(bad, &v)) << bad;
}

// Peer text in the JSON lines: well-formed UTF-8 stays as it is; anything else
// (any ill-formed sequence anywhere in the text) has every byte from 0x80 up
// escaped, so that a strict JSON reader takes the line.
struct Utf8Case {
    const char* name;
    // A std::string and not a char pointer, because one case has a NUL in the middle and gives its
    // length explicitly.
    std::string text;
    std::string json;
};

class JsonStringTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(JsonStringTest, KeepsOnlyWellFormedUtf8) { EXPECT_EQ(GetParam().json, jsonString(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(
    Log, JsonStringTest,
    ::testing::Values(
        Utf8Case{"Ascii", "pc \"one\"\\", "\"pc \\\"one\\\"\\\\\""},
        Utf8Case{"TwoThreeFourBytes", "\xC3\xA9\xE4\xBC\x9A\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xBC\x9A\xF0\x9F\x98\x80\""},
        Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        Utf8Case{"NulAndControlsEscapedUtf8Kept", std::string("\xC3\xA9\0\x01", 4), "\"\xC3\xA9\\u0000\\u0001\""},
        Utf8Case{"OverlongNul", "\xC0\x80", "\"\\u00c0\\u0080\""},
        Utf8Case{"OverlongSlash", "a\xE0\x80\xAF", "\"a\\u00e0\\u0080\\u00af\""},
        Utf8Case{"Surrogate", "\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        Utf8Case{"AboveU10FFFF", "\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
        Utf8Case{"LeadF7", "\xF7\xBF\xBF\xBF", "\"\\u00f7\\u00bf\\u00bf\\u00bf\""},
        Utf8Case{"CutSequence", "\xC3\xA9\xE4\xBC", "\"\\u00c3\\u00a9\\u00e4\\u00bc\""},
        Utf8Case{"LoneContinuation", "\x80", "\"\\u0080\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Probes per sender: a burst of ten, then five a second; the first refusal of a
// run is marked (it is the one logged), and senders do not share a bucket.
TEST(ProbeLimiter, BurstThenSteadyRatePerSender) {
    using V = ProbeLimiter::Verdict;
    ProbeLimiter limiter;
    // One reading of the clock, with later times derived from it, so the result does not depend on
    // how fast the test runs.
    const auto t0 = ProbeLimiter::Clock::now();
    const uint32_t a = 0x7F000001, b = 0x7F000002;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(V::Take, limiter.take(a, t0)) << i;
    EXPECT_EQ(V::DropFirst, limiter.take(a, t0));
    EXPECT_EQ(V::Drop, limiter.take(a, t0));
    EXPECT_EQ(V::Take, limiter.take(b, t0));  // another sender
    // One second at five a second refills five places in the emptied bucket, so the sixth call is
    // refused.
    const auto t1 = t0 + std::chrono::seconds(1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(V::Take, limiter.take(a, t1)) << i;
    // The five accepted probes ended the earlier run of refusals, so this one is marked as the
    // first again.
    EXPECT_EQ(V::DropFirst, limiter.take(a, t1));  // a new run of refusals
    // Counts the marked refusals as well as the plain ones: two at t0 and one at t1.
    EXPECT_EQ(3u, limiter.dropped());
    // A long pause refills to the burst, never beyond.
    const auto t2 = t1 + std::chrono::minutes(10);
    // Ten minutes would be worth 3000 probes at the steady rate, but the bucket stops at ten. The
    // call that ends the loop is itself refused and is not counted.
    int taken = 0;
    while (limiter.take(a, t2) == V::Take) ++taken;
    EXPECT_EQ(10, taken);
}

// A flood from more addresses than the table holds still answers a new sender.
TEST(ProbeLimiter, ManySendersKeepTheTableBounded) {
    ProbeLimiter limiter;
    const auto t0 = ProbeLimiter::Clock::now();
    // Eleven calls use up the burst of ten and draw one refusal from a sender that is still
    // tracked. All of them carry the same time, so no bucket refills and none of the entries grows
    // old during the flood.
    for (uint32_t i = 0; i < 3 * ProbeLimiter::kMaxSenders; ++i)
        for (int k = 0; k < 11; ++k) limiter.take(0x0A000000 + i, t0);
    // An address outside the flood's range, asked at the same instant, must still get its first
    // probe through.
    EXPECT_EQ(ProbeLimiter::Verdict::Take, limiter.take(0xC0A80001, t0));
}

}  // namespace
