// The Tessel signalling messages: host-order records with exactly the wire layout,
// and the routines that convert them to and from the big-endian wire form.
//
// Stateless and thread-safe; used on the I/O thread by the session and the call
// agent, and by the software box. Every routine returns 0, -2 (a null pointer) or
// -8 (length or room too small); on failure the output may be partly written.
// Decoders never read, and encoders never write, past the length or room given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cm {

enum PduResult { PDU_OK = 0, PDU_NULL = -2, PDU_SHORT = -8 };

enum TesselMsgType : uint32_t {
    MSG_LOGIN_RQST = 0x15001,
    MSG_LOGIN_RSP = 0x15002,
    MSG_SETUP_CALL_RQST = 0x15005,
    MSG_SETUP_CALL_RSP = 0x15006,
    MSG_CONNECT_CALL_RQST = 0x15007,
    MSG_MODIFY_CALL_RQST = 0x15009,
    MSG_HANGUP_CALL_RQST = 0x1500B,
    MSG_IFRAME_RQST = 0x1500D,
};

// Body sizes: exact for what the client sends, minimums for what the box sends.
constexpr size_t PDU_HEADER_LEN = 28;
constexpr size_t LOGIN_RQST_BODY_LEN = 384;
constexpr size_t LOGIN_RSP_MIN_BODY_LEN = 132;
constexpr size_t SETUP_CALL_RQST_BODY_LEN = 1908;
constexpr size_t SETUP_CALL_RSP_MIN_BODY_LEN = 1176;
constexpr size_t CALL_MEDIA_BODY_LEN = 1172;  // connect and modify call requests
constexpr size_t CALL_BASE_BODY_LEN = 8;      // hangup and I-frame requests

// Body offsets of the records inside the call messages.
constexpr size_t SETUP_RQST_CALLINFO_OFFSET = 8;
constexpr size_t SETUP_RQST_MEDIADESP_OFFSET = 264;
constexpr size_t SETUP_RQST_EQUIPMENT_OFFSET = 1428;
constexpr size_t SETUP_RSP_RESULT_OFFSET = 8;
constexpr size_t SETUP_RSP_MEDIADESP_OFFSET = 12;
constexpr size_t CALL_MEDIADESP_OFFSET = 8;

constexpr uint16_t PDU_VERSION = 1;
constexpr uint32_t PDU_SENDER_CLIENT = 3;
constexpr int32_t LOGIN_RESULT_REASON_TEXT = -9;  // LoginRsp carries reasonText, no ids

#pragma pack(push, 1)
struct PduHeader {
    uint16_t version;
    uint16_t reserved0;
    uint32_t msgType;
    uint32_t senderType;
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
    uint32_t bodyLen;  // the 28 header bytes are not counted
};

struct CallBase {
    uint32_t callId;
    uint32_t callSeq;
};

struct LoginRqst {
    char userName[256];
    char loginData[128];
};

struct LoginRsp {
    int32_t result;
    union {
        struct {
            uint32_t auxId;
            uint32_t callId;
        };
        char reasonText[128];  // only when result is LOGIN_RESULT_REASON_TEXT
    };
};

struct _CallInfo {
    char infoText1[128];
    char infoText2[128];
};

struct MediaFormat {
    uint32_t codec;
    uint32_t scene;
    uint32_t payloadType;
    uint32_t width;  // in a modify request: -1 full screen, 0 normal display
    uint32_t height;
    uint32_t frameRate;
    uint32_t maxBitrate;
};

struct MediaAddr {
    uint32_t word0;
    uint32_t word1;
    uint32_t port;  // low 16 bits are the UDP port
    uint32_t word3;
};

struct _MediaDesp {
    uint32_t type;
    MediaFormat audioFormat;
    MediaAddr audioAddr;
    MediaFormat videoFormat;
    MediaAddr videoAddr;
    uint8_t extData[1032];
    uint8_t extText[40];
};

struct UserEquipmentInfo {
    char deviceName[256];
    char ipAddress[40];
    char macAddress[52];
    uint32_t deviceType;
    char versionA[64];
    char versionB[64];
};
#pragma pack(pop)

static_assert(sizeof(PduHeader) == 28 && offsetof(PduHeader, msgType) == 4 && offsetof(PduHeader, bodyLen) == 24);
static_assert(sizeof(CallBase) == 8 && offsetof(CallBase, callSeq) == 4);
static_assert(sizeof(LoginRqst) == 384 && offsetof(LoginRqst, loginData) == 256);
static_assert(sizeof(LoginRsp) == 132 && offsetof(LoginRsp, auxId) == 4 && offsetof(LoginRsp, callId) == 8 &&
              offsetof(LoginRsp, reasonText) == 4);
static_assert(sizeof(_CallInfo) == 256 && offsetof(_CallInfo, infoText2) == 128);
static_assert(sizeof(MediaFormat) == 28 && offsetof(MediaFormat, width) == 12 && offsetof(MediaFormat, maxBitrate) == 24);
static_assert(sizeof(MediaAddr) == 16 && offsetof(MediaAddr, port) == 8);
static_assert(sizeof(_MediaDesp) == 1164 && offsetof(_MediaDesp, audioAddr) == 32 &&
              offsetof(_MediaDesp, videoFormat) == 48 && offsetof(_MediaDesp, videoAddr) == 76 &&
              offsetof(_MediaDesp, extData) == 92 && offsetof(_MediaDesp, extText) == 1124);
static_assert(sizeof(UserEquipmentInfo) == 480 && offsetof(UserEquipmentInfo, ipAddress) == 256 &&
              offsetof(UserEquipmentInfo, macAddress) == 296 && offsetof(UserEquipmentInfo, deviceType) == 348 &&
              offsetof(UserEquipmentInfo, versionA) == 352 && offsetof(UserEquipmentInfo, versionB) == 416);
static_assert(SETUP_RQST_MEDIADESP_OFFSET + sizeof(_MediaDesp) == SETUP_RQST_EQUIPMENT_OFFSET &&
              SETUP_RQST_EQUIPMENT_OFFSET + sizeof(UserEquipmentInfo) == SETUP_CALL_RQST_BODY_LEN);

// Call table order: callId, then callSeq, both unsigned.
inline bool operator<(const CallBase& a, const CallBase& b) {
    return a.callId != b.callId ? a.callId < b.callId : a.callSeq < b.callSeq;
}
inline bool operator==(const CallBase& a, const CallBase& b) { return a.callId == b.callId && a.callSeq == b.callSeq; }

// A header as the client sends it: version 1, sender type 3, reserved fields zero.
inline PduHeader makeHeader(uint32_t msgType, uint32_t bodyLen) {
    return PduHeader{PDU_VERSION, 0, msgType, PDU_SENDER_CLIENT, 0, 0, 0, bodyLen};
}

// Copies text into a fixed field: cut to N-1 bytes, NUL-terminated, rest zero.
template <size_t N>
void copyText(char (&field)[N], const char* text) {
    size_t n = text ? strnlen(text, N - 1) : 0;
    std::memcpy(field, text ? text : "", n);
    std::memset(field + n, 0, N - n);
}

int encodeBase(uint8_t* dst, const PduHeader* header);
int decodeBase(const uint8_t* src, size_t len, PduHeader* header);
int encodeCallBase(uint8_t* dst, const CallBase* callBase);
int decodeCallBase(const uint8_t* src, size_t len, CallBase* callBase);
int encodeLoginRqst(uint8_t* dst, const LoginRqst* rqst);
int decodeLoginRsp(const uint8_t* src, size_t len, LoginRsp* rsp);
int encodeMediaFormat(uint8_t* dst, size_t room, const MediaFormat* format);
int decodeMediaFormat(const uint8_t* src, size_t len, MediaFormat* format);
int encodeMediaAddr(uint8_t* dst, size_t room, const MediaAddr* addr);
int decodeMediaAddr(const uint8_t* src, size_t len, MediaAddr* addr);
int encodeMediaDesp(uint8_t* dst, size_t room, const _MediaDesp* desp);
int decodeMediaDesp(const uint8_t* src, size_t len, _MediaDesp* desp);
int encodeUserEquipmentInfo(uint8_t* dst, const UserEquipmentInfo* info);
int encodeSetupCallRqst(uint8_t* dst, const CallBase* callBase, const _CallInfo* callInfo, const _MediaDesp* desp,
                        const UserEquipmentInfo* info);

// Bodies of the box's call messages, each checked against its minimum length first:
// MSG_SETUP_CALL_RSP, and the CallBase + _MediaDesp body of connect and modify.
int decodeSetupCallRsp(const uint8_t* body, size_t len, CallBase* callBase, int32_t* result, _MediaDesp* desp);
int decodeCallMediaBody(const uint8_t* body, size_t len, CallBase* callBase, _MediaDesp* desp);

}  // namespace cm

// The codec's log lines: each encodeCallBase and decodeCallBase hands one line to
// tessel_call_line, with the codec's file, line and qualified function name, `what`
// "encode" or "decode" and the call record's two numbers. The codec has no logger
// of its own and links none: the program supplies this function. The signalling
// stack's (conductor/cm/TesselLog.cpp) writes the line to the trace library at
// level 5 and to ACE's log at debug priority; the software box prints it with
// --verbose. Called on the codec's caller's thread.
extern "C" void tessel_call_line(const char* file, int line, const char* function, const char* what, int callId,
                                 int callSeq);
