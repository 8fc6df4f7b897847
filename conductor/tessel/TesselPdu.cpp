/*
 * Converts signalling records between host-order structs and big-endian bytes, one field at a
 * time. Composite messages are built from the smaller codecs, each working at a fixed offset, and
 * the first result other than PDU_OK is passed straight up. Numbers go through the put and get
 * helpers, while text and opaque byte blocks are copied verbatim. Decoders compare the length with
 * the record's size before reading; encoders without a room argument rely on the caller's buffer
 * holding the full record.
 */
#include "TesselPdu.h"

#include "Nimlog.h"

#include <string>

namespace cm {

namespace {

// One log line of the codec, with its own source place and qualified function name
// (the trace library's header-only helper makes the name; no library is linked).
#define TESSEL_CALL_LINE(what, cb)                                                       \
    do {                                                                                 \
        static const std::string& function_ =                                            \
            *new std::string(::nimlog::qualifiedName(__PRETTY_FUNCTION__));              \
        tessel_call_line(__FILE__, __LINE__, function_.c_str(), what, int((cb)->callId), \
                         int((cb)->callSeq));                                            \
    } while (0)

// Byte-wise so that neither side needs to be aligned.
void put16(uint8_t* p, uint16_t v) {
    // High byte first on a host of either byte order: 0x1234 becomes 12 34.
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// Each byte is widened before shifting, because a plain byte promotes to signed int and 0x80 << 24
// would not fit it. Bytes 00 01 50 02 give 0x15002, MSG_LOGIN_RSP.
uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Room left at `offset` of a block of `room` bytes, without wrapping below zero.
size_t roomAt(size_t room, size_t offset) { return room > offset ? room - offset : 0; }

}  // namespace

// There is no room argument, so dst must hold PDU_HEADER_LEN bytes: the last word starts at 24 and
// ends at 28.
int encodeBase(uint8_t* dst, const PduHeader* h) {
    if (!dst || !h) return PDU_NULL;
    put16(dst, h->version);
    put16(dst + 2, h->reserved0);
    put32(dst + 4, h->msgType);
    put32(dst + 8, h->senderType);
    put32(dst + 12, h->reserved1);
    put32(dst + 16, h->reserved2);
    put32(dst + 20, h->reserved3);
    put32(dst + 24, h->bodyLen);
    return PDU_OK;
}

// Checks only that 28 bytes are there. Version, message type and bodyLen come back as received, so
// judging them is left to the caller.
int decodeBase(const uint8_t* src, size_t len, PduHeader* h) {
    if (!src || !h) return PDU_NULL;
    if (len < PDU_HEADER_LEN) return PDU_SHORT;
    h->version = get16(src);
    h->reserved0 = get16(src + 2);
    h->msgType = get32(src + 4);
    h->senderType = get32(src + 8);
    h->reserved1 = get32(src + 12);
    h->reserved2 = get32(src + 16);
    h->reserved3 = get32(src + 20);
    h->bodyLen = get32(src + 24);
    return PDU_OK;
}

// dst must hold 8 bytes. encodeSetupCallRqst comes through here too, so that message also yields
// one log line.
int encodeCallBase(uint8_t* dst, const CallBase* cb) {
    if (!dst || !cb) return PDU_NULL;
    put32(dst, cb->callId);
    put32(dst + 4, cb->callSeq);
    TESSEL_CALL_LINE("encode", cb);
    return PDU_OK;
}

int decodeCallBase(const uint8_t* src, size_t len, CallBase* cb) {
    if (!src || !cb) return PDU_NULL;
    if (len < sizeof(CallBase)) return PDU_SHORT;
    cb->callId = get32(src);
    cb->callSeq = get32(src + 4);
    TESSEL_CALL_LINE("decode", cb);
    return PDU_OK;
}

// Both fields go out whole, 384 bytes in all, including whatever follows the terminator; filling
// them with copyText keeps those bytes zero.
int encodeLoginRqst(uint8_t* dst, const LoginRqst* rq) {
    if (!dst || !rq) return PDU_NULL;
    std::memcpy(dst, rq->userName, sizeof rq->userName);
    std::memcpy(dst + offsetof(LoginRqst, loginData), rq->loginData, sizeof rq->loginData);
    return PDU_OK;
}

int decodeLoginRsp(const uint8_t* src, size_t len, LoginRsp* rsp) {
    if (!src || !rsp) return PDU_NULL;
    if (len < LOGIN_RSP_MIN_BODY_LEN) return PDU_SHORT;
    rsp->result = int32_t(get32(src));
    // The result selects the union member: -9 is followed by 128 bytes of text, other values by
    // the two ids. The minimum length of 132 covers either form, as 4 + 128 = 132.
    if (rsp->result == LOGIN_RESULT_REASON_TEXT) {
        std::memcpy(rsp->reasonText, src + offsetof(LoginRsp, reasonText), sizeof rsp->reasonText);
    } else {
        rsp->auxId = get32(src + offsetof(LoginRsp, auxId));
        rsp->callId = get32(src + offsetof(LoginRsp, callId));
    }
    return PDU_OK;
}

int encodeMediaFormat(uint8_t* dst, size_t room, const MediaFormat* f) {
    if (!dst || !f) return PDU_NULL;
    if (room < sizeof(MediaFormat)) return PDU_SHORT;
    put32(dst, f->codec);
    put32(dst + 4, f->scene);
    put32(dst + 8, f->payloadType);
    put32(dst + 12, f->width);
    put32(dst + 16, f->height);
    put32(dst + 20, f->frameRate);
    put32(dst + 24, f->maxBitrate);
    return PDU_OK;
}

int decodeMediaFormat(const uint8_t* src, size_t len, MediaFormat* f) {
    if (!src || !f) return PDU_NULL;
    if (len < sizeof(MediaFormat)) return PDU_SHORT;
    f->codec = get32(src);
    f->scene = get32(src + 4);
    f->payloadType = get32(src + 8);
    f->width = get32(src + 12);
    f->height = get32(src + 16);
    f->frameRate = get32(src + 20);
    f->maxBitrate = get32(src + 24);
    return PDU_OK;
}

int encodeMediaAddr(uint8_t* dst, size_t room, const MediaAddr* a) {
    if (!dst || !a) return PDU_NULL;
    if (room < sizeof(MediaAddr)) return PDU_SHORT;
    put32(dst, a->word0);
    put32(dst + 4, a->word1);
    put32(dst + 8, a->port);
    put32(dst + 12, a->word3);
    return PDU_OK;
}

int decodeMediaAddr(const uint8_t* src, size_t len, MediaAddr* a) {
    if (!src || !a) return PDU_NULL;
    if (len < sizeof(MediaAddr)) return PDU_SHORT;
    a->word0 = get32(src);
    a->word1 = get32(src + 4);
    a->port = get32(src + 8);
    a->word3 = get32(src + 12);
    return PDU_OK;
}

// Each block is checked against the room left at its own offset, so a short room
// fails at the first block that does not fit, never writing past it; that covers
// the type word and the two verbatim byte blocks as well.
int encodeMediaDesp(uint8_t* dst, size_t room, const _MediaDesp* d) {
    if (!dst || !d) return PDU_NULL;
    if (room < sizeof d->type) return PDU_SHORT;
    put32(dst, d->type);
    int rc;
    if ((rc = encodeMediaFormat(dst + offsetof(_MediaDesp, audioFormat),
                                roomAt(room, offsetof(_MediaDesp, audioFormat)), &d->audioFormat)) != PDU_OK ||
        (rc = encodeMediaAddr(dst + offsetof(_MediaDesp, audioAddr), roomAt(room, offsetof(_MediaDesp, audioAddr)),
                              &d->audioAddr)) != PDU_OK ||
        (rc = encodeMediaFormat(dst + offsetof(_MediaDesp, videoFormat),
                                roomAt(room, offsetof(_MediaDesp, videoFormat)), &d->videoFormat)) != PDU_OK ||
        (rc = encodeMediaAddr(dst + offsetof(_MediaDesp, videoAddr), roomAt(room, offsetof(_MediaDesp, videoAddr)),
                              &d->videoAddr)) != PDU_OK)
        return rc;
    // With a room of 100, the blocks up to offset 92 have been written by now; 8 bytes remain for
    // the 1032 of extData, so the result is PDU_SHORT with dst partly filled.
    if (roomAt(room, offsetof(_MediaDesp, extData)) < sizeof d->extData) return PDU_SHORT;
    std::memcpy(dst + offsetof(_MediaDesp, extData), d->extData, sizeof d->extData);
    if (roomAt(room, offsetof(_MediaDesp, extText)) < sizeof d->extText) return PDU_SHORT;
    std::memcpy(dst + offsetof(_MediaDesp, extText), d->extText, sizeof d->extText);
    return PDU_OK;
}

int decodeMediaDesp(const uint8_t* src, size_t len, _MediaDesp* d) {
    if (!src || !d) return PDU_NULL;
    // One check for all 1164 bytes up front, so the len - offset subtractions below cannot wrap
    // and roomAt is not needed. It also leaves d untouched on short input.
    if (len < sizeof(_MediaDesp)) return PDU_SHORT;
    d->type = get32(src);
    int rc;
    if ((rc = decodeMediaFormat(src + offsetof(_MediaDesp, audioFormat), len - offsetof(_MediaDesp, audioFormat),
                                &d->audioFormat)) != PDU_OK ||
        (rc = decodeMediaAddr(src + offsetof(_MediaDesp, audioAddr), len - offsetof(_MediaDesp, audioAddr),
                              &d->audioAddr)) != PDU_OK ||
        (rc = decodeMediaFormat(src + offsetof(_MediaDesp, videoFormat), len - offsetof(_MediaDesp, videoFormat),
                                &d->videoFormat)) != PDU_OK ||
        (rc = decodeMediaAddr(src + offsetof(_MediaDesp, videoAddr), len - offsetof(_MediaDesp, videoAddr),
                              &d->videoAddr)) != PDU_OK)
        return rc;
    std::memcpy(d->extData, src + offsetof(_MediaDesp, extData), sizeof d->extData);
    std::memcpy(d->extText, src + offsetof(_MediaDesp, extText), sizeof d->extText);
    return PDU_OK;
}

// Writes 480 bytes without a room check. deviceType is the record's one number and needs byte
// order; the rest are char arrays copied whole.
int encodeUserEquipmentInfo(uint8_t* dst, const UserEquipmentInfo* u) {
    if (!dst || !u) return PDU_NULL;
    std::memcpy(dst, u->deviceName, sizeof u->deviceName);
    std::memcpy(dst + offsetof(UserEquipmentInfo, ipAddress), u->ipAddress, sizeof u->ipAddress);
    std::memcpy(dst + offsetof(UserEquipmentInfo, macAddress), u->macAddress, sizeof u->macAddress);
    put32(dst + offsetof(UserEquipmentInfo, deviceType), u->deviceType);
    std::memcpy(dst + offsetof(UserEquipmentInfo, versionA), u->versionA, sizeof u->versionA);
    std::memcpy(dst + offsetof(UserEquipmentInfo, versionB), u->versionB, sizeof u->versionB);
    return PDU_OK;
}

// Lays the body out as 8 bytes of call base, 256 of call info, 1164 of media description and 480
// of equipment, 1908 in all, which dst must hold. A null cb, d or u is caught by the nested
// encoder, so with a null d the first 264 bytes are already written.
int encodeSetupCallRqst(uint8_t* dst, const CallBase* cb, const _CallInfo* info, const _MediaDesp* d,
                        const UserEquipmentInfo* u) {
    if (!dst || !info) return PDU_NULL;
    int rc = encodeCallBase(dst, cb);
    if (rc != PDU_OK) return rc;
    // The struct holds only char arrays and is packed, so its memory is already its wire form.
    std::memcpy(dst + SETUP_RQST_CALLINFO_OFFSET, info, sizeof *info);
    // This room, 1908 - 264 = 1644, comes from the fixed body size and not from the real size of
    // dst.
    rc = encodeMediaDesp(dst + SETUP_RQST_MEDIADESP_OFFSET, SETUP_CALL_RQST_BODY_LEN - SETUP_RQST_MEDIADESP_OFFSET, d);
    if (rc != PDU_OK) return rc;
    return encodeUserEquipmentInfo(dst + SETUP_RQST_EQUIPMENT_OFFSET, u);
}

// The minimum is 12 + 1164 = 1176, so the nested length checks hold once it is met; bytes beyond
// that are ignored. The media description is decoded whatever the result value says.
int decodeSetupCallRsp(const uint8_t* body, size_t len, CallBase* cb, int32_t* result, _MediaDesp* d) {
    if (!body || !cb || !result || !d) return PDU_NULL;
    if (len < SETUP_CALL_RSP_MIN_BODY_LEN) return PDU_SHORT;
    int rc = decodeCallBase(body, len, cb);
    if (rc != PDU_OK) return rc;
    *result = int32_t(get32(body + SETUP_RSP_RESULT_OFFSET));
    return decodeMediaDesp(body + SETUP_RSP_MEDIADESP_OFFSET, len - SETUP_RSP_MEDIADESP_OFFSET, d);
}

// Needs 8 + 1164 = 1172 bytes and ignores any after them.
int decodeCallMediaBody(const uint8_t* body, size_t len, CallBase* cb, _MediaDesp* d) {
    if (!body || !cb || !d) return PDU_NULL;
    if (len < CALL_MEDIA_BODY_LEN) return PDU_SHORT;
    int rc = decodeCallBase(body, len, cb);
    if (rc != PDU_OK) return rc;
    return decodeMediaDesp(body + CALL_MEDIADESP_OFFSET, len - CALL_MEDIADESP_OFFSET, d);
}

}  // namespace cm
