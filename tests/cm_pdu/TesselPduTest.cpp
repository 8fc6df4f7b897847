// The Tessel codec against byte tables written out by hand: every message the
// client sends, every message the box sends at and below its minimum length,
// truncated and oversized input, null pointers, and the codec's log lines.
#include "TesselPdu.h"

#include "Nimlog.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace cm;
namespace fs = std::filesystem;

namespace {

// Expected wire bytes, appended field by field in wire order.
struct Bytes {
    std::vector<uint8_t> v;
    // Appends the value high byte first, so u16(1) adds 00 01. Every multi-byte number in the
    // expected tables goes through u16 or u32, so the network byte order is written down in just
    // these two places.
    Bytes& u16(uint16_t x) { return add({uint8_t(x >> 8), uint8_t(x)}); }
    Bytes& u32(uint32_t x) { return add({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)}); }
    // Appends n copies of b. Like the other builders it returns *this, so a whole message can be
    // written as one chain in wire order.
    Bytes& fill(uint8_t b, size_t n) {
        v.insert(v.end(), n, b);
        return *this;
    }
    // Writes a fixed-width text field: the characters, then zeros up to field. "pc-client" in a
    // 256-byte field gives 9 characters and 247 zeros. The string must not be longer than field,
    // because the unsigned subtraction would wrap to a huge count.
    Bytes& text(const std::string& s, size_t field) {
        v.insert(v.end(), s.begin(), s.end());
        return fill(0, field - s.size());
    }
    // Bytes i*mul+offset, to tell every position of a verbatim block apart.
    Bytes& ramp(size_t n, uint8_t mul, uint8_t offset) {
        // The cast keeps the low 8 bits. With mul 7 and offset 3 the bytes run 3, 10, 17, and
        // position 37 gives 262, stored as 6. An odd mul repeats its pattern after 256 bytes.
        for (size_t i = 0; i < n; ++i) v.push_back(uint8_t(i * mul + offset));
        return *this;
    }
    Bytes& add(std::initializer_list<uint8_t> b) {
        v.insert(v.end(), b);
        return *this;
    }
    // Appends another builder's bytes, which joins a header to a body. The argument must be a
    // different object, since a vector may not insert a range of its own elements.
    Bytes& add(const Bytes& b) {
        v.insert(v.end(), b.v.begin(), b.v.end());
        return *this;
    }
    // Returns a shortened copy and leaves the source whole, so one full message can serve both the
    // truncated case and the exact one. A count beyond the size returns everything.
    Bytes cut(size_t n) const {
        Bytes b;
        b.v.assign(v.begin(), v.begin() + std::min(n, v.size()));
        return b;
    }
};

// The 28 header bytes: two 16-bit fields, then six 32-bit ones. The type sits at offset 4 and the
// body length at offset 24. The values are literals rather than the result of makeHeader, so a
// wrong default there shows up as a byte difference.
Bytes clientHeader(uint32_t type, uint32_t bodyLen) {
    return Bytes().u16(1).u16(0).u32(type).u32(3).u32(0).u32(0).u32(0).u32(bodyLen);
}

// Fills memory in place with the same formula as Bytes::ramp. A record filled here and wire bytes
// built there match when both get the same mul and offset.
void ramp(uint8_t* p, size_t n, uint8_t mul, uint8_t add) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * mul + add);
}

// Input in a heap block of exactly its size, so that the sanitizer build catches
// any read past the length given.
std::unique_ptr<uint8_t[]> exact(const std::vector<uint8_t>& bytes) {
    // For empty input new[0] still yields a non-null pointer, so a decoder given zero bytes must
    // fail on its length check (-8) and not on its null check (-2).
    std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), p.get());
    return p;
}

// Compares raw storage, so a text field must also match in the zeros after its terminator, which a
// string comparison would skip.
bool same(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// ---- what the client sends -------------------------------------------------

// The host records of one message as the client fills them.
struct ClientMessage {
    uint32_t msgType = 0;
    uint32_t bodyLen = 0;
    // The records are value-initialised, so a field that a builder below leaves alone is zero. The
    // expected bytes rely on this for the long zero runs.
    CallBase call{};
    LoginRqst login{};
    _CallInfo info{};
    _MediaDesp desp{};
    // Room handed to encodeMediaDesp. The connect and modify builders set it; a setup message
    // leaves it 0, because encodeSetupCallRqst takes no room argument.
    size_t despRoom = 0;
    UserEquipmentInfo equipment{};
};

ClientMessage loginMsg(const std::string& user) {
    ClientMessage m;
    m.msgType = MSG_LOGIN_RQST;
    m.bodyLen = LOGIN_RQST_BODY_LEN;
    // copyText cuts to the field and keeps a terminator, which is what the cases with 255 and 300
    // characters compare: both must leave 255 characters and one zero.
    copyText(m.login.userName, user.c_str());
    return m;
}

// Fills a setup request in which info stays all zero and desp carries just type and scene. The
// literals for the equipment must stay in step with setupBody, which spells out the same strings
// as wire bytes.
ClientMessage setupMsg(CallBase cb, uint32_t scene, const char* device) {
    ClientMessage m;
    m.msgType = MSG_SETUP_CALL_RQST;
    m.bodyLen = SETUP_CALL_RQST_BODY_LEN;
    m.call = cb;
    m.desp.type = 3;
    m.desp.videoFormat.scene = scene;
    // An empty device name leaves the whole 256-byte field zero, which matches text("", 256) in
    // the expected body.
    copyText(m.equipment.deviceName, device);
    copyText(m.equipment.ipAddress, "127.0.0.1");
    copyText(m.equipment.macAddress, "00-00-00-00-00-00");
    m.equipment.deviceType = 5;
    copyText(m.equipment.versionA, "0.0.00000");
    copyText(m.equipment.versionB, "0.0.0.0");
    return m;
}

ClientMessage connectMsg(CallBase cb, uint32_t w, uint32_t h, uint32_t fps, uint32_t kbps) {
    ClientMessage m;
    m.msgType = MSG_CONNECT_CALL_RQST;
    m.bodyLen = CALL_MEDIA_BODY_LEN;
    m.call = cb;
    // Starting from all ones means that a field not assigned below reaches the wire as 0xFFFFFFFF.
    // scene is such a field, and connectBody expects it between codec 12 and payload type 96.
    std::memset(&m.desp, 0xFF, sizeof m.desp);
    m.desp.type = 3;
    m.desp.videoFormat.codec = 12;
    m.desp.videoFormat.payloadType = 96;
    m.desp.videoFormat.width = w;
    m.desp.videoFormat.height = h;
    m.desp.videoFormat.frameRate = fps;
    m.desp.videoFormat.maxBitrate = kbps;
    m.despRoom = sizeof(_MediaDesp);
    return m;
}

ClientMessage modifyMsg(CallBase cb, uint32_t scene, bool fullScreen) {
    ClientMessage m;
    m.msgType = MSG_MODIFY_CALL_RQST;
    m.bodyLen = CALL_MEDIA_BODY_LEN;
    m.call = cb;
    m.desp.type = 3;
    m.desp.videoFormat.scene = scene;
    // Full screen is expressed by all ones in both width and height, normal display by zero in
    // both; no real picture size is sent in this message.
    m.desp.videoFormat.width = m.desp.videoFormat.height = fullScreen ? 0xFFFFFFFFu : 0u;
    m.despRoom = CALL_MEDIA_BODY_LEN;
    return m;
}

// For messages whose body is just the 8-byte CallBase, such as hangup and the I-frame request. The
// type passed in must fall into the default branch of encodeMessage.
ClientMessage callOnlyMsg(uint32_t type, CallBase cb) {
    ClientMessage m;
    m.msgType = type;
    m.bodyLen = CALL_BASE_BODY_LEN;
    m.call = cb;
    return m;
}

// Builds the message as a sender does: one buffer, header, then the body records
// at their offsets. 0xEE marks bytes that the codec did not write.
std::vector<uint8_t> encodeMessage(const ClientMessage& m) {
    // None of the expected messages contains the byte 0xEE, so a gap left by an encoder cannot
    // match by chance. A hangup gets 28 + 8 = 36 bytes here.
    std::vector<uint8_t> buf(PDU_HEADER_LEN + m.bodyLen, 0xEE);
    PduHeader h = makeHeader(m.msgType, m.bodyLen);
    // The checks in this function are EXPECT, not ASSERT, because a fatal GoogleTest assertion
    // returns without a value and so needs a void function.
    EXPECT_EQ(0, encodeBase(buf.data(), &h));
    uint8_t* body = buf.data() + PDU_HEADER_LEN;
    switch (m.msgType) {
    case MSG_LOGIN_RQST: EXPECT_EQ(0, encodeLoginRqst(body, &m.login)); break;
    // Setup is the one message whose whole body comes from a single call. Connect and modify are
    // put together from two calls, with the _MediaDesp placed after the CallBase.
    case MSG_SETUP_CALL_RQST: EXPECT_EQ(0, encodeSetupCallRqst(body, &m.call, &m.info, &m.desp, &m.equipment)); break;
    case MSG_CONNECT_CALL_RQST:
    case MSG_MODIFY_CALL_RQST:
        EXPECT_EQ(0, encodeCallBase(body, &m.call));
        EXPECT_EQ(0, encodeMediaDesp(body + CALL_MEDIADESP_OFFSET, m.despRoom, &m.desp));
        break;
    default: EXPECT_EQ(0, encodeCallBase(body, &m.call)); break;
    }
    return buf;
}

struct ClientCase {
    std::string name;
    ClientMessage record;
    Bytes bytes;
};

// The parts add up to the body length in the header: 8 + 256 + 1164 + 256 + 40 + 52 + 4 + 64 + 64
// = 1908. The device name therefore starts at body offset 1428.
Bytes setupBody(const std::string& device) {
    Bytes b;
    b.u32(7).u32(1);                                        // CallBase
    b.fill(0, 256);                                         // _CallInfo
    // The fields written before the last fill take 4 + 44 + 4 + 4 = 56 bytes, so the fill covers
    // the remaining 1108 of the 1164.
    b.u32(3).fill(0, 28 + 16).u32(0).u32(2).fill(0, 1164 - 56);  // _MediaDesp, scene 2 at 52
    b.text(device, 256).text("127.0.0.1", 40).text("00-00-00-00-00-00", 52).u32(5);
    b.text("0.0.00000", 64).text("0.0.0.0", 64);            // UserEquipmentInfo
    return b;
}

// The wire form of connectMsg({7, 1}, 1920, 1080, 30, 8000): 8 + 4 + 44 + 28 + 16 + 1032 + 40 =
// 1172 bytes. A change to the values there needs the same change here.
Bytes connectBody() {
    Bytes b;
    b.u32(7).u32(1);
    b.u32(3).fill(0xFF, 28 + 16);                           // type, audioFormat, audioAddr
    b.u32(12).u32(0xFFFFFFFF).u32(96).u32(1920).u32(1080).u32(30).u32(8000);
    b.fill(0xFF, 16 + 1032 + 40);                           // videoAddr, extData, extText
    return b;
}

Bytes modifyBody(uint32_t wh) {
    Bytes b;
    b.u32(7).u32(1);
    // After type and 44 zero bytes come the seven video fields in wire order: codec 0, scene 2,
    // payload type 0, wh twice, then frame rate and bitrate 0. The last fill covers videoAddr and
    // both ext blocks.
    b.u32(3).fill(0, 28 + 16).u32(0).u32(2).u32(0).u32(wh).u32(wh).u32(0).u32(0).fill(0, 16 + 1072);
    return b;
}

std::vector<ClientCase> clientCases() {
    // Two inputs with one expected result: 255 characters just fill the field beside its
    // terminator, and 300 must be cut to the same bytes. Together they pin the limit from both
    // sides.
    const std::string u255(255, 'u'), u300(300, 'u');
    // The names become GoogleTest parameter names, so they must be unique and free of spaces and
    // punctuation. The high call ids in the last case have their top bit set, which would expose
    // sign trouble or swapped bytes that small ids hide.
    return {
        {"LoginPcClient", loginMsg("pc-client"),
         clientHeader(0x15001, 384).add(Bytes().text("pc-client", 256).fill(0, 128))},
        {"LoginName255FillsFieldUpToItsNul", loginMsg(u255),
         clientHeader(0x15001, 384).add(Bytes().fill('u', 255).fill(0, 1).fill(0, 128))},
        {"LoginName300IsCutTo255", loginMsg(u300),
         clientHeader(0x15001, 384).add(Bytes().fill('u', 255).fill(0, 1).fill(0, 128))},
        {"SetupFirstCallOfCallId7", setupMsg({7, 1}, 2, "meeting-pc"),
         clientHeader(0x15005, 1908).add(setupBody("meeting-pc"))},
        {"SetupWithoutDeviceName", setupMsg({7, 1}, 2, ""), clientHeader(0x15005, 1908).add(setupBody(""))},
        {"ConnectStartsFromAllOnes", connectMsg({7, 1}, 1920, 1080, 30, 8000),
         clientHeader(0x15007, 1172).add(connectBody())},
        {"ModifyFullScreen", modifyMsg({7, 1}, 2, true), clientHeader(0x15009, 1172).add(modifyBody(0xFFFFFFFF))},
        {"ModifyNormalDisplay", modifyMsg({7, 1}, 2, false), clientHeader(0x15009, 1172).add(modifyBody(0))},
        {"Hangup", callOnlyMsg(MSG_HANGUP_CALL_RQST, {7, 1}),
         clientHeader(0x1500B, 8).add({0, 0, 0, 7, 0, 0, 0, 1})},
        {"IFrameHighCallIds", callOnlyMsg(MSG_IFRAME_RQST, {0x80000001u, 0xFFFFFFFFu}),
         clientHeader(0x1500D, 8).add({0x80, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
}

// GoogleTest finds this overload by argument-dependent lookup and uses it in its reports. Without
// it a failing case would be shown as a dump of the whole parameter's bytes.
void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ClientMessageTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientMessageTest, EncodesToTheWireBytes) {
    const ClientCase& c = GetParam();
    std::vector<uint8_t> got = encodeMessage(c.record);
    // The sizes must agree before the loop, which indexes both buffers with the same i.
    ASSERT_EQ(c.bytes.v.size(), got.size());
    // Stops at the first difference, since one missing field shifts all that follows. Subtract 28
    // from the reported position to get the offset in the body.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(c.bytes.v[i], got[i]) << "first difference at byte " << i;
}

TEST_P(ClientMessageTest, DecodesBackToTheRecords) {
    const ClientCase& c = GetParam();
    // Decoding starts from the handwritten bytes and not from encodeMessage's output, so an error
    // shared by encoder and decoder cannot cancel itself out.
    auto wire = exact(c.bytes.v);
    const size_t len = c.bytes.v.size();
    PduHeader h{};
    ASSERT_EQ(0, decodeBase(wire.get(), len, &h));
    PduHeader want = makeHeader(c.record.msgType, c.record.bodyLen);
    EXPECT_TRUE(same(&want, &h, sizeof h));
    EXPECT_EQ(len, PDU_HEADER_LEN + h.bodyLen);
    const uint8_t* body = wire.get() + PDU_HEADER_LEN;
    const size_t bodyLen = len - PDU_HEADER_LEN;
    CallBase cb{};
    _MediaDesp desp{};
    switch (c.record.msgType) {
    // The login request is compared in its raw form, without a decoder. The return is needed
    // because its body opens with the user name, so the CallBase check after the switch does not
    // apply.
    case MSG_LOGIN_RQST: EXPECT_TRUE(same(body, &c.record.login, sizeof c.record.login)); return;
    case MSG_SETUP_CALL_RQST:
        // The length passed is what remains after the offset. In a setup body the _MediaDesp
        // starts at 264, which leaves 1908 - 264 = 1644 bytes, more than the 1164 the decoder
        // needs.
        ASSERT_EQ(0, decodeMediaDesp(body + SETUP_RQST_MEDIADESP_OFFSET, bodyLen - SETUP_RQST_MEDIADESP_OFFSET, &desp));
        EXPECT_TRUE(same(&c.record.desp, &desp, sizeof desp));
        break;
    case MSG_CONNECT_CALL_RQST:
    case MSG_MODIFY_CALL_RQST:
        ASSERT_EQ(0, decodeCallMediaBody(body, bodyLen, &cb, &desp));
        EXPECT_TRUE(same(&c.record.desp, &desp, sizeof desp));
        break;
    default: break;
    }
    // All the messages that get here begin with a CallBase. decodeCallBase needs 8 bytes and
    // accepts longer bodies, so the full body length can be passed.
    ASSERT_EQ(0, decodeCallBase(body, bodyLen, &cb));
    EXPECT_EQ(c.record.call, cb);
}

INSTANTIATE_TEST_SUITE_P(Tessel, ClientMessageTest, ::testing::ValuesIn(clientCases()),
                         [](const auto& info) { return info.param.name; });

// ---- what the box sends -------------------------------------------------------

// Everything a received body can decode to.
struct Received {
    LoginRsp login{};
    CallBase call{};
    int32_t result = 0;
    _MediaDesp desp{};
};

// The decoding a session does for each message type it handles.
int receive(uint32_t msgType, const uint8_t* body, size_t len, Received& out) {
    // The return code is the codec's verdict on the input, while a refusal by the box arrives as
    // the decoded result. The default branch covers hangup and the I-frame request, whose bodies
    // are a bare CallBase.
    switch (msgType) {
    case MSG_LOGIN_RSP: return decodeLoginRsp(body, len, &out.login);
    case MSG_SETUP_CALL_RSP: return decodeSetupCallRsp(body, len, &out.call, &out.result, &out.desp);
    case MSG_MODIFY_CALL_RQST: return decodeCallMediaBody(body, len, &out.call, &out.desp);
    default: return decodeCallBase(body, len, &out.call);
    }
}

struct BoxCase {
    std::string name;
    uint32_t msgType;
    Bytes bytes;  // the body
    int rc;
    // Compared just when rc is 0. Cases that expect -8 leave it empty, because the test ends
    // before looking at the decoded record.
    Received record;
};

// For results other than -9, where two ids follow the result on the wire. The reason text stays
// zero here and is not compared in these cases.
Received loginRecord(int32_t result, uint32_t aux, uint32_t callId) {
    Received r;
    r.login.result = result;
    r.login.auxId = aux;
    r.login.callId = callId;
    return r;
}

// With result -9 the 128 bytes after the result hold text instead of the ids, so the body is 4 +
// 128 = 132 bytes, as long as the usual 4 + 4 + 4 + 120.
Received reasonRecord(const std::string& text) {
    Received r;
    r.login.result = -9;
    copyText(r.login.reasonText, text.c_str());
    return r;
}

// A box's answer: ports 5006 (audio) and 5004 (video), every ext byte distinct.
Bytes acceptedDesp() {
    Bytes b;
    // type is followed by audioFormat 20, 0, 111, 0, 0, 0, 0. The complete block is 4 + 28 + 16 +
    // 28 + 16 + 1032 + 40 = 1164 bytes.
    b.u32(3).u32(20).u32(0).u32(111).u32(0).u32(0).u32(0).u32(0);
    b.u32(1).u32(2).u32(5006).u32(4);
    b.u32(12).u32(2).u32(96).u32(1920).u32(1080).u32(30).u32(8000);
    b.u32(5).u32(6).u32(5004).u32(8);
    return b.ramp(1032, 7, 3).ramp(40, 13, 200);
}

// The decoded counterpart of acceptedDesp. The braces list the fields in wire order, and the two
// ramps repeat the multipliers and offsets used there, so both functions must be changed together.
Received acceptedRecord(int32_t result) {
    Received r;
    r.call = {7, 1};
    r.result = result;
    r.desp.type = 3;
    r.desp.audioFormat = {20, 0, 111, 0, 0, 0, 0};
    r.desp.audioAddr = {1, 2, 5006, 4};
    r.desp.videoFormat = {12, 2, 96, 1920, 1080, 30, 8000};
    r.desp.videoAddr = {5, 6, 5004, 8};
    ramp(r.desp.extData, sizeof r.desp.extData, 7, 3);
    ramp(r.desp.extText, sizeof r.desp.extText, 13, 200);
    return r;
}

Received modifyRecord(uint32_t wh) {
    Received r;
    r.call = {7, 1};
    r.desp.type = 3;
    r.desp.videoFormat.width = r.desp.videoFormat.height = wh;
    return r;
}

std::vector<BoxCase> boxCases() {
    // 8 bytes of CallBase, 4 of result and 1164 of _MediaDesp give 1176, the minimum length that
    // the cut to 1175 misses by one.
    Bytes setupRsp = Bytes().u32(7).u32(1).u32(0).add(acceptedDesp());
    // -15 goes out as 0xFFFFFFF1 and must come back negative. Decoding still returns 0 and fills
    // the _MediaDesp, because a refusal is a well-formed message.
    Bytes refused = Bytes().u32(7).u32(1).u32(uint32_t(-15)).add(acceptedDesp());
    // Width sits at offset 60 of the _MediaDesp: 4 + 28 + 16 + 12. type plus 56 zeros reach that
    // point, and after width and height 68 bytes are used.
    Bytes modify = Bytes().u32(7).u32(1).u32(3).fill(0, 56).u32(0xFFFFFFFF).u32(0xFFFFFFFF).fill(0, 1164 - 68);
    // 0x11223344 has four distinct bytes, so a wrong byte order cannot pass. The 0xA5 tail stands
    // where a -9 answer would carry text, and it must not disturb the ids.
    Bytes login = Bytes().u32(0).u32(0x11223344).u32(7).fill(0xA5, 120);
    // The longer variants start from Bytes().add(...), because calling fill on login or setupRsp
    // directly would lengthen the shared object for the entries after it.
    return {
        {"LoginRsp131IsShort", MSG_LOGIN_RSP, login.cut(131), -8, {}},
        {"LoginRsp132", MSG_LOGIN_RSP, login, 0, loginRecord(0, 0x11223344, 7)},
        {"LoginRspLongerIgnoresTheRest", MSG_LOGIN_RSP, Bytes().add(login).fill(0x77, 68), 0,
         loginRecord(0, 0x11223344, 7)},
        {"LoginRspRefusedKeepsIds", MSG_LOGIN_RSP, Bytes().u32(uint32_t(-3)).u32(1).u32(2).fill(0, 120), 0,
         loginRecord(-3, 1, 2)},
        {"LoginRspMinus9CarriesText", MSG_LOGIN_RSP, Bytes().u32(uint32_t(-9)).text("wrong password", 128), 0,
         reasonRecord("wrong password")},
        {"SetupRsp1175IsShort", MSG_SETUP_CALL_RSP, setupRsp.cut(1175), -8, {}},
        {"SetupRsp1176", MSG_SETUP_CALL_RSP, setupRsp, 0, acceptedRecord(0)},
        {"SetupRsp1300IgnoresTheExtra124", MSG_SETUP_CALL_RSP, Bytes().add(setupRsp).fill(0x5A, 124), 0,
         acceptedRecord(0)},
        {"SetupRspScreenFull", MSG_SETUP_CALL_RSP, refused, 0, acceptedRecord(-15)},
        {"Modify1171IsShort", MSG_MODIFY_CALL_RQST, modify.cut(1171), -8, {}},
        {"Modify1172", MSG_MODIFY_CALL_RQST, modify, 0, modifyRecord(0xFFFFFFFF)},
        {"Hangup7IsShort", MSG_HANGUP_CALL_RQST, Bytes().u32(7).u32(1).cut(7), -8, {}},
        {"Hangup8", MSG_HANGUP_CALL_RQST, Bytes().u32(7).u32(1), 0, [] { Received r; r.call = {7, 1}; return r; }()},
        {"IFrame7IsShort", MSG_IFRAME_RQST, Bytes().u32(7).u32(3).cut(7), -8, {}},
        {"IFrame8", MSG_IFRAME_RQST, Bytes().u32(7).u32(3), 0, [] { Received r; r.call = {7, 3}; return r; }()},
    };
}

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class BoxMessageTest : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxMessageTest, DecodesOrFailsAtItsMinimum) {
    const BoxCase& c = GetParam();
    auto body = exact(c.bytes.v);
    Received got;
    ASSERT_EQ(c.rc, receive(c.msgType, body.get(), c.bytes.v.size(), got));
    // After a failure just the return code counts; the test makes no demand on what the decoder
    // left in the record.
    if (c.rc != 0) return;
    switch (c.msgType) {
    case MSG_LOGIN_RSP:
        EXPECT_EQ(c.record.login.result, got.login.result);
        if (c.record.login.result == -9) {
            // Compares the whole field, so the zeros after the text have to be there too. The ids
            // are left out, since for -9 their place on the wire holds characters.
            EXPECT_TRUE(same(c.record.login.reasonText, got.login.reasonText, sizeof got.login.reasonText));
        } else {
            EXPECT_EQ(c.record.login.auxId, got.login.auxId);
            EXPECT_EQ(c.record.login.callId, got.login.callId);
        }
        return;
    // A setup answer carries a result and also a _MediaDesp, so it goes on into the modify check.
    // Both then leave the switch for the CallBase comparison at the end, which a login answer
    // skips.
    case MSG_SETUP_CALL_RSP: EXPECT_EQ(c.record.result, got.result); [[fallthrough]];
    case MSG_MODIFY_CALL_RQST: EXPECT_TRUE(same(&c.record.desp, &got.desp, sizeof got.desp)); break;
    default: break;
    }
    EXPECT_EQ(c.record.call, got.call);
}

INSTANTIATE_TEST_SUITE_P(Tessel, BoxMessageTest, ::testing::ValuesIn(boxCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the header ---------------------------------------------------------------

struct HeaderCase {
    std::string name;
    Bytes bytes;
    int rc;
    // Initialised in wire order, two 16-bit fields and then six 32-bit ones, so the braces in a
    // case can be read beside its bytes.
    PduHeader record;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, DecodesEveryFieldUncheckedAndEncodesBack) {
    const HeaderCase& c = GetParam();
    auto wire = exact(c.bytes.v);
    PduHeader h{};
    ASSERT_EQ(c.rc, decodeBase(wire.get(), c.bytes.v.size(), &h));
    if (c.rc != 0) return;
    EXPECT_TRUE(same(&c.record, &h, sizeof h));
    uint8_t out[PDU_HEADER_LEN];
    // Encoding takes the expected record rather than the decoded one, so this half tests the
    // encoder on its own against the same table bytes.
    ASSERT_EQ(0, encodeBase(out, &c.record));
    EXPECT_TRUE(same(out, c.bytes.v.data(), sizeof out));
}

// An odd first field, a nonzero second field and an unknown type must all decode with 0:
// decodeBase judges the length and leaves the values to its caller. The 27-byte case is one short
// of the header.
INSTANTIATE_TEST_SUITE_P(
    Tessel, HeaderTest,
    ::testing::Values(
        HeaderCase{"UnknownTypeEmptyBody", clientHeader(0x15099, 0), 0, {1, 0, 0x15099, 3, 0, 0, 0, 0}},
        HeaderCase{"FieldsNotChecked", Bytes().u16(2).u16(0xBEEF).u32(0x15002).u32(9).u32(1).u32(2).u32(3).u32(0x01020304),
                   0, {2, 0xBEEF, 0x15002, 9, 1, 2, 3, 0x01020304}},
        HeaderCase{"Truncated27", clientHeader(0x15002, 132).cut(27), -8, {}},
        HeaderCase{"Empty", Bytes(), -8, {}}),
    [](const auto& info) { return info.param.name; });

// ---- lengths, rooms and null pointers over every routine -----------------------

struct MinimumCase {
    std::string name;
    size_t minimum;
    // Gives decoders with different output types one signature, so a single test body can drive
    // them all. The lambdas supply throwaway records, because just the return code is examined.
    std::function<int(const uint8_t*, size_t)> decode;
};

void PrintTo(const MinimumCase& c, std::ostream* os) { *os << c.name; }

class DecoderMinimumTest : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(DecoderMinimumTest, ShortInputFailsAndNothingPastTheLengthIsRead) {
    const MinimumCase& c = GetParam();
    // For CallBase, with minimum 8, the lengths are 0, 1, 7, 8 and 9, expecting -8 three times and
    // then 0 twice. The minimum must be at least 1, or minimum - 1 would wrap.
    for (size_t len : {size_t(0), size_t(1), c.minimum - 1, c.minimum, c.minimum + 1}) {
        std::vector<uint8_t> bytes(len);
        ramp(bytes.data(), len, 31, 17);
        auto in = exact(bytes);
        EXPECT_EQ(len < c.minimum ? -8 : 0, c.decode(in.get(), len)) << "length " << len;
    }
}

// The minimums are literals, so a changed codec constant fails here instead of moving the test
// along with it. The composites follow from their parts: 1176 = 8 + 4 + 1164 and 1172 = 8 + 1164.
INSTANTIATE_TEST_SUITE_P(
    Tessel, DecoderMinimumTest,
    ::testing::Values(
        MinimumCase{"Base", 28, [](const uint8_t* p, size_t n) { PduHeader r; return decodeBase(p, n, &r); }},
        MinimumCase{"CallBase", 8, [](const uint8_t* p, size_t n) { CallBase r; return decodeCallBase(p, n, &r); }},
        MinimumCase{"LoginRsp", 132, [](const uint8_t* p, size_t n) { LoginRsp r; return decodeLoginRsp(p, n, &r); }},
        MinimumCase{"MediaFormat", 28,
                    [](const uint8_t* p, size_t n) { MediaFormat r; return decodeMediaFormat(p, n, &r); }},
        MinimumCase{"MediaAddr", 16, [](const uint8_t* p, size_t n) { MediaAddr r; return decodeMediaAddr(p, n, &r); }},
        MinimumCase{"MediaDesp", 1164,
                    [](const uint8_t* p, size_t n) { _MediaDesp r; return decodeMediaDesp(p, n, &r); }},
        MinimumCase{"SetupCallRsp", 1176,
                    [](const uint8_t* p, size_t n) {
                        CallBase cb;
                        int32_t res;
                        _MediaDesp d;
                        return decodeSetupCallRsp(p, n, &cb, &res, &d);
                    }},
        MinimumCase{"CallMediaBody", 1172,
                    [](const uint8_t* p, size_t n) {
                        CallBase cb;
                        _MediaDesp d;
                        return decodeCallMediaBody(p, n, &cb, &d);
                    }}),
    [](const auto& info) { return info.param.name; });

struct RoomCase {
    std::string name;
    size_t room;
    int rc;
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

class MediaDespRoomTest : public ::testing::TestWithParam<RoomCase> {};

// Each block is checked against the room left at its offset; whatever the room,
// not one byte past it is written.
TEST_P(MediaDespRoomTest, FailsAtTheFirstBlockThatDoesNotFit) {
    const RoomCase& c = GetParam();
    _MediaDesp d;
    // The record holds 0x11 throughout and the guard 0xAA, so a record byte that lands in the
    // guard is always visible.
    std::memset(&d, 0x11, sizeof d);
    const size_t guard = 64;
    // The guard also keeps the buffer non-empty when the room is 0, so that case meets the room
    // check with a valid pointer.
    std::vector<uint8_t> buf(c.room + guard, 0xAA);
    ASSERT_EQ(c.rc, encodeMediaDesp(buf.data(), c.room, &d));
    for (size_t i = c.room; i < buf.size(); ++i) ASSERT_EQ(0xAA, buf[i]) << "written past the room at " << i;
}

// The blocks end at 4, 32, 48, 76, 92, 1124 and 1164, and the short cases stop one byte before
// such an end. 1644 is what a setup body of 1908 bytes has left from offset 264.
INSTANTIATE_TEST_SUITE_P(Tessel, MediaDespRoomTest,
                         ::testing::Values(RoomCase{"Zero", 0, -8}, RoomCase{"NoRoomForType", 3, -8},
                                           RoomCase{"TypeOnly", 4, -8}, RoomCase{"AudioFormatShort", 31, -8},
                                           RoomCase{"AudioAddrShort", 47, -8}, RoomCase{"VideoFormatShort", 75, -8},
                                           RoomCase{"VideoAddrShort", 91, -8}, RoomCase{"ExtDataShort", 1123, -8},
                                           RoomCase{"ExtTextShort", 1163, -8}, RoomCase{"Exact", 1164, 0},
                                           RoomCase{"Modify", 1172, 0}, RoomCase{"InsideSetup", 1644, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(TesselPdu, SmallBlocksCheckTheirRoom) {
    MediaFormat f{1, 2, 3, 4, 5, 6, 7};
    MediaAddr a{8, 9, 10, 11};
    std::vector<uint8_t> buf(64, 0xAA);
    EXPECT_EQ(-8, encodeMediaFormat(buf.data(), 27, &f));
    EXPECT_EQ(-8, encodeMediaAddr(buf.data(), 15, &a));
    // Both refused calls must leave the buffer untouched: the room is checked before the first
    // byte goes out.
    EXPECT_EQ(std::vector<uint8_t>(64, 0xAA), buf);
    ASSERT_EQ(0, encodeMediaFormat(buf.data(), 28, &f));
    EXPECT_EQ(Bytes().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).fill(0xAA, 36).v, buf);
    ASSERT_EQ(0, encodeMediaAddr(buf.data(), 16, &a));
    // The address overwrites the first 16 bytes, and the format's last three values, 5, 6 and 7,
    // survive behind it. This shows that exactly 16 bytes were written.
    EXPECT_EQ(Bytes().u32(8).u32(9).u32(10).u32(11).u32(5).u32(6).u32(7).fill(0xAA, 36).v, buf);
}

TEST(TesselPdu, ExtDataAndExtTextPassThroughUnchanged) {
    // Multiplier 1 counts up, 0 gives constant blocks of 0x80 and 0x01, and 251 steps down by 5
    // modulo 256. The differing offsets would reveal the two blocks being swapped.
    for (uint8_t mul : {uint8_t(1), uint8_t(0), uint8_t(251)}) {
        _MediaDesp d{};
        d.type = 3;
        ramp(d.extData, sizeof d.extData, mul, 0x80);
        ramp(d.extText, sizeof d.extText, mul, 0x01);
        uint8_t wire[sizeof(_MediaDesp)];
        ASSERT_EQ(0, encodeMediaDesp(wire, sizeof wire, &d));
        Bytes want = Bytes().u32(3).fill(0, 88).ramp(1032, mul, 0x80).ramp(40, mul, 0x01);
        EXPECT_TRUE(same(want.v.data(), wire, sizeof wire));
        _MediaDesp back;
        // A nonzero prefill, so a field that the decoder skipped cannot pass as one of the zeros
        // expected between type and the ext blocks.
        std::memset(&back, 0x5C, sizeof back);
        ASSERT_EQ(0, decodeMediaDesp(wire, sizeof wire, &back));
        EXPECT_TRUE(same(&d, &back, sizeof d));
    }
}

TEST(TesselPdu, CopyTextCutsAndZeroFills) {
    char field[8];
    // The 'x' prefill makes a missing zero-fill visible: after "abc" all five remaining bytes must
    // be zero, not just the terminator.
    std::memset(field, 'x', sizeof field);
    copyText(field, "abc");
    EXPECT_TRUE(same(field, "abc\0\0\0\0\0", 8));
    // Ten characters into eight bytes leave "abcdefg" and a terminator; the last byte is never
    // given to text.
    copyText(field, "abcdefghij");
    EXPECT_TRUE(same(field, "abcdefg\0", 8));
    copyText(field, nullptr);
    EXPECT_TRUE(same(field, "\0\0\0\0\0\0\0\0", 8));
}

TEST(TesselPdu, NullPointersGiveMinus2) {
    uint8_t buf[2048] = {};
    PduHeader h{};
    CallBase cb{};
    LoginRqst lq{};
    LoginRsp lr{};
    _CallInfo ci{};
    MediaFormat mf{};
    MediaAddr ma{};
    _MediaDesp md{};
    UserEquipmentInfo ue{};
    int32_t res = 0;
    // The routines run while this table is being initialised, and the loop below just compares
    // their results. The lengths passed meet the minimums, so a -8 cannot take the place of the
    // expected -2.
    const struct {
        const char* name;
        int rc;
    } cases[] = {
        {"encodeBase dst", encodeBase(nullptr, &h)},
        {"encodeBase record", encodeBase(buf, nullptr)},
        {"decodeBase src", decodeBase(nullptr, 28, &h)},
        {"decodeBase record", decodeBase(buf, 28, nullptr)},
        {"encodeCallBase dst", encodeCallBase(nullptr, &cb)},
        {"encodeCallBase record", encodeCallBase(buf, nullptr)},
        {"decodeCallBase src", decodeCallBase(nullptr, 8, &cb)},
        {"decodeCallBase record", decodeCallBase(buf, 8, nullptr)},
        {"encodeLoginRqst dst", encodeLoginRqst(nullptr, &lq)},
        {"encodeLoginRqst record", encodeLoginRqst(buf, nullptr)},
        {"decodeLoginRsp src", decodeLoginRsp(nullptr, 132, &lr)},
        {"decodeLoginRsp record", decodeLoginRsp(buf, 132, nullptr)},
        {"encodeMediaFormat dst", encodeMediaFormat(nullptr, 28, &mf)},
        {"encodeMediaFormat record", encodeMediaFormat(buf, 28, nullptr)},
        {"decodeMediaFormat src", decodeMediaFormat(nullptr, 28, &mf)},
        {"decodeMediaFormat record", decodeMediaFormat(buf, 28, nullptr)},
        {"encodeMediaAddr dst", encodeMediaAddr(nullptr, 16, &ma)},
        {"encodeMediaAddr record", encodeMediaAddr(buf, 16, nullptr)},
        {"decodeMediaAddr src", decodeMediaAddr(nullptr, 16, &ma)},
        {"decodeMediaAddr record", decodeMediaAddr(buf, 16, nullptr)},
        {"encodeMediaDesp dst", encodeMediaDesp(nullptr, 1164, &md)},
        {"encodeMediaDesp record", encodeMediaDesp(buf, 1164, nullptr)},
        {"decodeMediaDesp src", decodeMediaDesp(nullptr, 1164, &md)},
        {"decodeMediaDesp record", decodeMediaDesp(buf, 1164, nullptr)},
        {"encodeUserEquipmentInfo dst", encodeUserEquipmentInfo(nullptr, &ue)},
        {"encodeUserEquipmentInfo record", encodeUserEquipmentInfo(buf, nullptr)},
        {"encodeSetupCallRqst dst", encodeSetupCallRqst(nullptr, &cb, &ci, &md, &ue)},
        {"encodeSetupCallRqst callBase", encodeSetupCallRqst(buf, nullptr, &ci, &md, &ue)},
        {"encodeSetupCallRqst callInfo", encodeSetupCallRqst(buf, &cb, nullptr, &md, &ue)},
        {"encodeSetupCallRqst desp", encodeSetupCallRqst(buf, &cb, &ci, nullptr, &ue)},
        {"encodeSetupCallRqst equipment", encodeSetupCallRqst(buf, &cb, &ci, &md, nullptr)},
        {"decodeSetupCallRsp src", decodeSetupCallRsp(nullptr, 1176, &cb, &res, &md)},
        {"decodeSetupCallRsp result", decodeSetupCallRsp(buf, 1176, &cb, nullptr, &md)},
        {"decodeCallMediaBody src", decodeCallMediaBody(nullptr, 1172, &cb, &md)},
        {"decodeCallMediaBody desp", decodeCallMediaBody(buf, 1172, &cb, nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(-2, c.rc) << c.name;
}

// ---- log lines ---------------------------------------------------------------------

TEST(TesselPdu, CallBaseCodingLogsThroughTraceAndAce) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const fs::path dir = fs::temp_directory_path() / ("cm-pdu-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path logFile = dir / "tavo_cm.log";
    const fs::path config = dir / "log.properties";
    // The temporary stream is closed at the end of this statement, so the settings are on disk
    // before the log module reads them.
    std::ofstream(config) << "file=" << logFile.string() << "\nlevel=5\n";
    ASSERT_EQ(0, logModuleInitByConfigFile(config.c_str(), "tavo_cm"));

    std::ostringstream ace;
    // ACE keeps one ACE_Log_Msg per thread, so the redirection works because the codec is called
    // on this same thread. The 0 passed with the stream leaves its ownership here.
    ACE_Log_Msg* log = ACE_LOG_MSG;
    const unsigned long oldFlags = log->flags();
    log->msg_ostream(&ace, 0);
    log->clr_flags(ACE_Log_Msg::STDERR);
    log->set_flags(ACE_Log_Msg::OSTREAM);
    uint8_t wire[8];
    CallBase in{7, 1}, out{};
    // EXPECT rather than ASSERT, so the lines that put ACE's logging back run even when coding
    // fails.
    EXPECT_EQ(0, encodeCallBase(wire, &in));
    EXPECT_EQ(0, decodeCallBase(wire, sizeof wire, &out));
    // set_flags adds bits and does not replace them, so OSTREAM has to be cleared before the old
    // flags return. Detaching the stream matters as well: ace is a local, and the logger would be
    // left pointing at it.
    log->clr_flags(ACE_Log_Msg::OSTREAM);
    log->set_flags(oldFlags);
    log->msg_ostream(nullptr, 0);

    EXPECT_EQ("--encode call:[7:1]\n--decode call:[7:1]\n", ace.str());
    std::ifstream file(logFile);
    std::vector<std::string> lines;
    for (std::string l; std::getline(file, l);) lines.push_back(l);
    fs::remove_all(dir);
    // Guards the two indexed accesses below and shows that each call wrote exactly one line to the
    // file.
    ASSERT_EQ(2u, lines.size());
    // The time, the number after it and the source line vary, so they are matched by digit
    // patterns, while the level, the source path and the function name are fixed. Moving code
    // inside TesselPdu.cpp does not break this test.
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ \[5\] conductor/tessel/TesselPdu\.cpp:\d+ )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(\(cm::encodeCallBase\) encode call:\[7:1\]$)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(\(cm::decodeCallBase\) decode call:\[7:1\]$)")))
        << lines[1];
}

}  // namespace
