/*
 * Builds the box's outgoing messages as flat byte vectors, decodes the client's login and setup
 * bodies, lists departures from the expected protocol as text, and cuts whole messages out of a
 * byte stream. Each builder starts from message(), which writes the header and leaves a zeroed
 * body, then fills in only the fields it needs. The decoders return a code while the checks only
 * collect findings, so a caller can log an odd value and still act on the message. Besides
 * MessageReader's buffer, the only state kept between calls is the flag for the codec lines.
 */
#include "BoxPdu.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {
// Relaxed order is enough here: the flag guards no other data, so a thread that sees a switch late
// only prints, or leaves out, a few lines.
std::atomic<bool> g_codecLines{false};
}  // namespace

// The box's sink for the codec's lines (see TesselPdu.h): the box links no trace
// library, so they go to standard error, and only with --verbose.
extern "C" void tessel_call_line(const char*, int, const char*, const char* what, int callId, int callSeq) {
    if (g_codecLines.load(std::memory_order_relaxed)) std::fprintf(stderr, "--%s call:[%d:%d]\n", what, callId, callSeq);
}

namespace box {

void showCodecLines(bool on) { g_codecLines.store(on, std::memory_order_relaxed); }

namespace {

// One contiguous message: header with the type and body length, then the body.
Bytes message(uint32_t msgType, size_t bodyLen) {
    // The zero fill matters, because the builders write only some of the body's fields and the
    // rest go out as they are here.
    Bytes out(cm::PDU_HEADER_LEN + bodyLen, 0);
    cm::PduHeader header = cm::makeHeader(msgType, uint32_t(bodyLen));
    header.senderType = BOX_SENDER_TYPE;
    cm::encodeBase(out.data(), &header);
    return out;
}

// Writes big-endian one byte at a time, so neither the host's byte order nor the alignment of p
// matters: 0x01020304 becomes 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Both values travel as long long, so fmt may use only ll conversions (%lld, %llx). A format with
// one conversion ignores b, and text beyond 159 characters is cut.
std::string format(const char* fmt, long long a, long long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

bool allZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// A client's text field: NUL-terminated inside the field, zero after the NUL.
template <size_t N>
void checkText(const char (&field)[N], const char* name, std::vector<std::string>& out) {
    const void* nul = std::memchr(field, 0, N);
    if (!nul) {
        out.push_back(std::string(name) + " has no NUL inside its " + std::to_string(N) + " bytes");
        return;
    }
    size_t used = size_t(static_cast<const char*>(nul) - field);
    // The range starts at the NUL itself, so it is never empty: "abc" in an 8-byte field gives
    // used = 3 and bytes 3 to 7 are tested.
    if (!allZero(field + used, N - used)) out.push_back(std::string(name) + " has bytes after its NUL");
}

// The exact body length per request type. 0 doubles as "not a type a client sends", which
// checkHeader() relies on.
size_t clientBodyLen(uint32_t msgType) {
    switch (msgType) {
    case cm::MSG_LOGIN_RQST: return cm::LOGIN_RQST_BODY_LEN;
    case cm::MSG_SETUP_CALL_RQST: return cm::SETUP_CALL_RQST_BODY_LEN;
    case cm::MSG_CONNECT_CALL_RQST:
    case cm::MSG_MODIFY_CALL_RQST: return cm::CALL_MEDIA_BODY_LEN;
    case cm::MSG_HANGUP_CALL_RQST:
    case cm::MSG_IFRAME_RQST: return cm::CALL_BASE_BODY_LEN;
    default: return 0;
    }
}

}  // namespace

// A negative result goes out in two's complement, so -1 becomes FF FF FF FF.
Bytes loginRsp(int32_t result, uint32_t auxId, uint32_t callId) {
    Bytes out = message(cm::MSG_LOGIN_RSP, cm::LOGIN_RSP_MIN_BODY_LEN);
    uint8_t* body = out.data() + cm::PDU_HEADER_LEN;
    put32(body, uint32_t(result));
    put32(body + 4, auxId);
    put32(body + 8, callId);
    return out;
}

Bytes setupCallRsp(const cm::CallBase& call, int32_t result, uint16_t videoPort, uint16_t audioPort) {
    Bytes out = message(cm::MSG_SETUP_CALL_RSP, cm::SETUP_CALL_RSP_MIN_BODY_LEN);
    uint8_t* body = out.data() + cm::PDU_HEADER_LEN;
    cm::encodeCallBase(body, &call);
    put32(body + cm::SETUP_RSP_RESULT_OFFSET, uint32_t(result));
    cm::_MediaDesp desp{};
    desp.type = 3;
    // On a refusal the formats and ports stay zero, even though the caller passes its ports every
    // time; only the description type is still filled in.
    if (result == 0) {
        desp.audioFormat.payloadType = 111;
        desp.audioAddr.port = audioPort;
        desp.videoFormat.codec = 12;
        desp.videoFormat.payloadType = 96;
        desp.videoAddr.port = videoPort;
    }
    cm::encodeMediaDesp(body + cm::SETUP_RSP_MEDIADESP_OFFSET, sizeof desp, &desp);
    return out;
}

Bytes modifyCallRqst(const cm::CallBase& call, bool fullScreen) {
    Bytes out = message(cm::MSG_MODIFY_CALL_RQST, cm::CALL_MEDIA_BODY_LEN);
    uint8_t* body = out.data() + cm::PDU_HEADER_LEN;
    cm::encodeCallBase(body, &call);
    cm::_MediaDesp desp{};
    desp.type = 3;
    // All ones is -1 when read as signed, the value checkModifyDesp() accepts as full screen; 0 in
    // both fields means normal display.
    desp.videoFormat.width = desp.videoFormat.height = fullScreen ? 0xFFFFFFFFu : 0u;
    cm::encodeMediaDesp(body + cm::CALL_MEDIADESP_OFFSET, sizeof desp, &desp);
    return out;
}

// The body is the call record alone, so one builder serves both message types; msgType itself is
// not checked here.
Bytes callOnlyRqst(uint32_t msgType, const cm::CallBase& call) {
    Bytes out = message(msgType, cm::CALL_BASE_BODY_LEN);
    cm::encodeCallBase(out.data() + cm::PDU_HEADER_LEN, &call);
    return out;
}

// The length is a minimum: a longer body is accepted and its extra bytes are ignored.
int decodeLoginRqst(const uint8_t* body, size_t len, cm::LoginRqst* rqst) {
    if (!body || !rqst) return cm::PDU_NULL;
    if (len < cm::LOGIN_RQST_BODY_LEN) return cm::PDU_SHORT;
    std::memcpy(rqst, body, sizeof *rqst);
    return cm::PDU_OK;
}

// The parts are filled in order, so on a failure after the first step r may already hold some of
// them; use it only after PDU_OK.
int decodeSetupCallRqst(const uint8_t* body, size_t len, SetupRqst* r) {
    if (!body || !r) return cm::PDU_NULL;
    if (len < cm::SETUP_CALL_RQST_BODY_LEN) return cm::PDU_SHORT;
    int rc = cm::decodeCallBase(body, len, &r->call);
    if (rc != cm::PDU_OK) return rc;
    std::memcpy(&r->info, body + cm::SETUP_RQST_CALLINFO_OFFSET, sizeof r->info);
    rc = cm::decodeMediaDesp(body + cm::SETUP_RQST_MEDIADESP_OFFSET, len - cm::SETUP_RQST_MEDIADESP_OFFSET, &r->desp);
    if (rc != cm::PDU_OK) return rc;
    const uint8_t* e = body + cm::SETUP_RQST_EQUIPMENT_OFFSET;
    std::memcpy(&r->equipment, e, sizeof r->equipment);
    // The copy above leaves deviceType in network byte order, so it is read again from the body
    // with get32().
    r->equipment.deviceType = get32(e + offsetof(cm::UserEquipmentInfo, deviceType));
    return cm::PDU_OK;
}

std::vector<std::string> checkHeader(const cm::PduHeader& h) {
    std::vector<std::string> out;
    if (h.version != cm::PDU_VERSION) out.push_back(format("version %lld, expected 1", h.version));
    if (h.senderType != cm::PDU_SENDER_CLIENT) out.push_back(format("sender type %lld, expected 3", h.senderType));
    const uint32_t reserved[] = {h.reserved0, h.reserved1, h.reserved2, h.reserved3};
    for (int i = 0; i < 4; ++i)
        if (reserved[i]) out.push_back(format("reserved%lld is %lld, expected 0", i, reserved[i]));
    size_t want = clientBodyLen(h.msgType);
    // An unknown type has no length to compare with, so it yields this finding alone and not a
    // second one about the body.
    if (!want) out.push_back(format("message type 0x%llx is not one a client sends", h.msgType));
    else if (h.bodyLen != want) out.push_back(format("body of %lld bytes, expected %lld", h.bodyLen, (long long)want));
    return out;
}

std::vector<std::string> checkLoginRqst(const cm::LoginRqst& r) {
    std::vector<std::string> out;
    checkText(r.userName, "userName", out);
    if (!r.userName[0]) out.push_back("userName is empty");
    if (!allZero(r.loginData, sizeof r.loginData)) out.push_back("loginData is not all zero");
    return out;
}

std::vector<std::string> checkSetupCallRqst(const SetupRqst& r) {
    std::vector<std::string> out;
    if (r.call.callSeq == 0) out.push_back("callSeq 0 is never used");
    if (!allZero(&r.info, sizeof r.info)) out.push_back("_CallInfo is not all zero");
    if (r.desp.type != 3) out.push_back(format("media description type %lld, expected 3", r.desp.type));
    checkText(r.equipment.deviceName, "deviceName", out);
    checkText(r.equipment.ipAddress, "ipAddress", out);
    checkText(r.equipment.macAddress, "macAddress", out);
    checkText(r.equipment.versionA, "versionA", out);
    checkText(r.equipment.versionB, "versionB", out);
    return out;
}

std::vector<std::string> checkConnectDesp(const cm::_MediaDesp& d) {
    std::vector<std::string> out;
    const cm::MediaFormat& v = d.videoFormat;
    if (d.type != 3) out.push_back(format("media description type %lld, expected 3", d.type));
    if (v.codec != 12) out.push_back(format("video codec %lld, expected 12 (H.264)", v.codec));
    if (v.payloadType != 96) out.push_back(format("video payload type %lld, expected 96", v.payloadType));
    // The limits themselves pass: 16384 is still accepted and 16385 is reported. The zero tests
    // catch a description whose size was never filled in.
    if (v.width == 0 || v.height == 0 || v.width > 16384 || v.height > 16384)
        out.push_back(format("picture size %lldx%lld is not usable", v.width, v.height));
    if (v.frameRate == 0 || v.frameRate > 240) out.push_back(format("frame rate %lld is not usable", v.frameRate));
    return out;
}

std::vector<std::string> checkModifyDesp(const cm::_MediaDesp& d) {
    std::vector<std::string> out;
    const cm::MediaFormat& v = d.videoFormat;
    if (d.type != 3) out.push_back(format("media description type %lld, expected 3", d.type));
    // The two fields must agree before their value counts, so -1 by 0 is reported as well. The
    // signed casts print 0xFFFFFFFF as -1, matching the wording of the text.
    if (v.width != v.height || (v.width != 0 && v.width != 0xFFFFFFFFu))
        out.push_back(format("width %lld and height %lld, expected both -1 or both 0", int32_t(v.width),
                             int32_t(v.height)));
    return out;
}

// Bytes leave the buffer only with a complete message, so a caller can append and ask again after
// NEED_MORE. With less than a header buffered, `announced` is left untouched.
MessageReader::Status MessageReader::next(Bytes* out, size_t* announced) {
    if (m_buf.size() < cm::PDU_HEADER_LEN) return NEED_MORE;
    // The body length is read straight from byte 24 of the header, before the header as a whole is
    // decoded.
    size_t total = cm::PDU_HEADER_LEN + size_t(get32(m_buf.data() + 24));
    *announced = total;
    // Tested before waiting for the body, so a huge announced length is refused at once and not
    // buffered. Nothing is removed, so a further call gives OVERSIZED again.
    if (total > MAX_MESSAGE_LEN) return OVERSIZED;
    if (m_buf.size() < total) return NEED_MORE;
    out->assign(m_buf.begin(), m_buf.begin() + long(total));
    // Bytes of the following message stay at the front for the next call; one read may have
    // brought several messages.
    m_buf.erase(m_buf.begin(), m_buf.begin() + long(total));
    return MESSAGE;
}

}  // namespace box
