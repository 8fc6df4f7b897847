// The box's half of the Tessel messages, on top of cm::TesselPdu: the messages a
// box sends, decoding of the client's requests, the checks of what a client
// sends against the protocol, and the cutting of whole messages out of a stream.
//
// Stateless functions, plus MessageReader, which belongs to one connection and
// is used on the box's main thread only.
#pragma once

#include "TesselPdu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace box {

// The client does not read the box's sender type; 1 marks the box's messages.
constexpr uint32_t BOX_SENDER_TYPE = 1;
// Far above any Tessel message (the largest is 1,936 bytes); more is not ours.
constexpr size_t MAX_MESSAGE_LEN = 8192;

using Bytes = std::vector<uint8_t>;

Bytes loginRsp(int32_t result, uint32_t auxId, uint32_t callId);
Bytes setupCallRsp(const cm::CallBase& call, int32_t result, uint16_t videoPort, uint16_t audioPort);
Bytes modifyCallRqst(const cm::CallBase& call, bool fullScreen);
// MSG_HANGUP_CALL_RQST or MSG_IFRAME_RQST.
Bytes callOnlyRqst(uint32_t msgType, const cm::CallBase& call);

struct SetupRqst {
    cm::CallBase call;
    cm::_CallInfo info;
    cm::_MediaDesp desp;
    cm::UserEquipmentInfo equipment;
};

// 0, -2 or -8 as the cm routines.
int decodeLoginRqst(const uint8_t* body, size_t len, cm::LoginRqst* rqst);
int decodeSetupCallRqst(const uint8_t* body, size_t len, SetupRqst* rqst);

// What does not match the protocol, one text per finding; empty when all is well.
std::vector<std::string> checkHeader(const cm::PduHeader& header);
std::vector<std::string> checkLoginRqst(const cm::LoginRqst& rqst);
std::vector<std::string> checkSetupCallRqst(const SetupRqst& rqst);
std::vector<std::string> checkConnectDesp(const cm::_MediaDesp& desp);
std::vector<std::string> checkModifyDesp(const cm::_MediaDesp& desp);

// A fixed text field as a string: up to its first NUL, or all of it.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n]) ++n;
    return std::string(field, n);
}

// The codec's line for each call record it encodes or decodes ("--encode
// call:[id:seq]") goes to standard error when on; off at start. Any thread.
void showCodecLines(bool on);

// Cuts whole messages (header included) out of the bytes of one connection.
class MessageReader {
public:
    enum Status { NEED_MORE, MESSAGE, OVERSIZED };
    void append(const uint8_t* data, size_t len) { m_buf.insert(m_buf.end(), data, data + len); }
    // MESSAGE: `out` holds the next message. OVERSIZED: its header announces more
    // than MAX_MESSAGE_LEN; the connection cannot be read any further.
    Status next(Bytes* out, size_t* announced);
    size_t buffered() const { return m_buf.size(); }

private:
    Bytes m_buf;
};

}  // namespace box
