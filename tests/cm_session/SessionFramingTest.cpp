// The framing layer on its own: byte streams cut into chunks and fed to onData,
// with the messages that come out, where they come from and the buffer states.
#include "IoThreadTest.h"
#include "SessionBase.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace tavo_test;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new AceEnvironment);

using Bytes = std::vector<uint8_t>;

// A message of `total` bytes: a header whose bodyLen (offset 24, big-endian) is
// total - 28, and a body with a pattern that differs per message.
Bytes message(unsigned total, uint8_t tag) {
    Bytes m(total, 0);
    unsigned body = total - 28;
    m[0] = 0x00, m[1] = 0x01;                          // version 1
    m[4] = 0x00, m[5] = 0x01, m[6] = 0x50, m[7] = 0x33;  // some type
    m[24] = uint8_t(body >> 24), m[25] = uint8_t(body >> 16), m[26] = uint8_t(body >> 8), m[27] = uint8_t(body);
    for (unsigned i = 28; i < total; ++i) m[i] = uint8_t(tag + i * 13);
    return m;
}

struct Delivered {
    Bytes bytes;
    bool fromChunk;  // pointed into the chunk given to onData (no copy)
};

class FramingSession : public cm::SessionBase {
public:
    FramingSession() : cm::SessionBase(nullptr) {}
    void feed(const Bytes& chunk) {
        m_chunk = &chunk;
        onData(chunk.data(), static_cast<unsigned>(chunk.size()));
        m_chunk = nullptr;
    }
    void onMessage(const uint8_t* msg, unsigned total) override {
        bool inChunk = m_chunk && msg >= m_chunk->data() && msg + total <= m_chunk->data() + m_chunk->size();
        delivered.push_back({Bytes(msg, msg + total), inChunk});
    }
    int onSessionClose(int reason) override {
        closes.push_back(reason);
        return 0;
    }
    std::vector<Delivered> delivered;
    std::vector<int> closes;

private:
    const Bytes* m_chunk = nullptr;
};

struct FramingCase {
    const char* name;
    std::vector<unsigned> messages;   // total lengths, in stream order
    std::vector<unsigned> chunks;     // chunk sizes; they add up to the stream
    std::vector<bool> fromChunk;      // per delivered message
    std::vector<int> statesAfter;     // buffer state after each chunk
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, CutsTheStreamIntoWholeMessages) {
    const FramingCase& c = GetParam();
    Bytes stream;
    std::vector<Bytes> sent;
    for (size_t i = 0; i < c.messages.size(); ++i) {
        sent.push_back(message(c.messages[i], uint8_t(i * 37)));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    ASSERT_EQ(stream.size(), std::accumulate(c.chunks.begin(), c.chunks.end(), size_t(0)));

    FramingSession session;
    size_t at = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        Bytes chunk(stream.begin() + long(at), stream.begin() + long(at + c.chunks[i]));
        at += c.chunks[i];
        session.feed(chunk);
        EXPECT_EQ(c.statesAfter[i], session.bufferState()) << "after chunk " << i;
    }
    ASSERT_EQ(sent.size(), session.delivered.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i] == session.delivered[i].bytes) << "message " << i;
        EXPECT_EQ(c.fromChunk[i], session.delivered[i].fromChunk) << "message " << i;
    }
    EXPECT_TRUE(session.closes.empty());
}

using S = cm::SessionBase;
INSTANTIATE_TEST_SUITE_P(
    Chunks, FramingTest,
    ::testing::Values(
        FramingCase{"LoginRequestIn10_18_384", {412}, {10, 18, 384}, {false},
                    {S::BS_PART_HEADER, S::BS_PART_BODY, S::BS_NONE}},
        FramingCase{"ThreeMessagesInOneChunk", {412, 36, 1200}, {1648}, {true, true, true}, {S::BS_NONE}},
        FramingCase{"OneAndAHalfThenTheRest", {412, 1200}, {1012, 600}, {true, false}, {S::BS_PART_BODY, S::BS_NONE}},
        FramingCase{"EmptyBodyWhole", {28}, {28}, {true}, {S::BS_NONE}},
        // Nothing more needs to arrive for a header-only message split in its header.
        FramingCase{"EmptyBodySplitInTheHeader", {28, 28}, {10, 18, 28}, {false, true},
                    {S::BS_PART_HEADER, S::BS_NONE, S::BS_NONE}},
        FramingCase{"HeaderSplitInsideTheLengthField", {36, 36}, {26, 10, 36}, {false, true},
                    {S::BS_PART_HEADER, S::BS_NONE, S::BS_NONE}},
        FramingCase{"RestAndNextHeaderInOneChunk", {100, 100}, {50, 60, 90}, {false, false},
                    {S::BS_PART_BODY, S::BS_PART_HEADER, S::BS_NONE}},
        FramingCase{"ByteByByte", {30}, std::vector<unsigned>(30, 1), {false},
                    [] {
                        std::vector<int> s(27, S::BS_PART_HEADER);
                        s.push_back(S::BS_PART_BODY);
                        s.push_back(S::BS_PART_BODY);
                        s.push_back(S::BS_NONE);
                        return s;
                    }()},
        FramingCase{"SplitMessageThatJustFits", {8192}, {4096, 4096}, {false}, {S::BS_PART_BODY, S::BS_NONE}},
        FramingCase{"LargeMessageWholeInOneChunk", {20000}, {20000}, {true}, {S::BS_NONE}}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

// A split message larger than the reassembly buffer ends the session with -11 and
// never writes past the buffer (ASan would see it), whatever bodyLen claims.
struct OversizeCase {
    const char* name;
    uint32_t bodyLen;
    std::vector<unsigned> chunks;
};

class OversizeTest : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(OversizeTest, EndsTheSessionWithAnError) {
    const OversizeCase& c = GetParam();
    Bytes stream = message(28, 1);
    stream[24] = uint8_t(c.bodyLen >> 24), stream[25] = uint8_t(c.bodyLen >> 16);
    stream[26] = uint8_t(c.bodyLen >> 8), stream[27] = uint8_t(c.bodyLen);
    stream.resize(28 + 9000, 0x5A);  // more than the buffer holds, less than claimed at most
    size_t mark = TraceLog::instance().mark();
    FramingSession session;
    size_t at = 0;
    for (unsigned size : c.chunks) {
        Bytes chunk(stream.begin() + long(at), stream.begin() + long(at + size));
        at += size;
        session.feed(chunk);
    }
    EXPECT_TRUE(session.delivered.empty());
    EXPECT_EQ(std::vector<int>{-11}, session.closes);
    EXPECT_EQ(S::BS_NONE, session.bufferState());
    auto lines = TraceLog::instance().since(mark);
    // The cause and the session's own onError line, both as failures.
    EXPECT_EQ(2u, countIn(lines, "[2] "));
    EXPECT_EQ(1u, countIn(lines, "split across reads does not fit the 8192-byte buffer"));
    EXPECT_EQ(1u, countIn(lines, "(cm::SessionBase::onError) session onError for reason -11."));
}

INSTANTIATE_TEST_SUITE_P(
    Split, OversizeTest,
    ::testing::Values(OversizeCase{"JustTooLarge", 8192 - 28 + 1, {4000, 4000, 1028}},
                      OversizeCase{"HeaderFirstThenBody", 9000, {20, 4000, 5008}},
                      OversizeCase{"HugeBodyLen", 0xFFFFFFFFu, {100, 8928}},
                      OversizeCase{"ManyTinyChunks", 9000, {28, 4000, 4000, 1000}},
                      // Refused once the header is known, not when more bytes come.
                      OversizeCase{"HeaderCompletedByTheLastRead", 9000, {10, 18}}),
    [](const ::testing::TestParamInfo<OversizeCase>& info) { return std::string(info.param.name); });

TEST(FramingStates, EveryStateChangeIsLoggedOnce) {
    size_t mark = TraceLog::instance().mark();
    FramingSession session;
    Bytes m = message(412, 3);
    session.feed(Bytes(m.begin(), m.begin() + 10));
    session.feed(Bytes(m.begin() + 10, m.begin() + 28));
    session.feed(Bytes(m.begin() + 28, m.end()));
    auto lines = TraceLog::instance().since(mark);
    EXPECT_EQ(1u, countIn(lines, "(cm::SessionBase::setBufferState) BufferState from 0 to 1"));
    EXPECT_EQ(1u, countIn(lines, "(cm::SessionBase::setBufferState) BufferState from 1 to 2"));
    EXPECT_EQ(1u, countIn(lines, "(cm::SessionBase::setBufferState) BufferState from 2 to 0"));
    EXPECT_EQ(3u, countIn(lines, "(cm::SessionBase::onData) session recv "));
}

TEST(FramingSend, SendWithoutAConnectionIsRefused) {
    size_t mark = TraceLog::instance().mark();
    FramingSession session;
    Bytes m = message(36, 1);
    EXPECT_EQ(-2, session.send(m.data(), unsigned(m.size())));
    EXPECT_EQ(1u, countIn(TraceLog::instance().since(mark), "(cm::SessionBase::send) session send, no connection!"));
}

}  // namespace
