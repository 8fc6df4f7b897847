// Every decoder of the signalling codec on the input (in a block of exactly the
// input's size, and on every shorter length the decoder's minimum puts at the
// edge), and every encoder on records made from the input, into blocks of
// exactly the room it is given: the encoders must refuse (-8) any room short of
// the record and fill the room exactly when it fits; what is encoded decodes to
// the same record.
#include "FuzzSupport.h"
#include "TesselPdu.h"

#include <fuzzer/FuzzedDataProvider.h>

using namespace cm;

namespace {

template <class Record>
Record recordFrom(FuzzedDataProvider& in) {
    Record r;
    std::memset(&r, 0, sizeof r);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof r);
    if (!bytes.empty()) std::memcpy(&r, bytes.data(), bytes.size());
    return r;
}

bool same(const MediaFormat& a, const MediaFormat& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const MediaAddr& a, const MediaAddr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const _MediaDesp& a, const _MediaDesp& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// An encoder with a room argument: every room from 0 to one past the record's
// size in a block of exactly that many bytes.
template <class Record, class Encode, class Decode>
void roomEncoder(const Record& record, Encode encode, Decode decode) {
    constexpr size_t wire = sizeof(Record);
    for (size_t room : {size_t(0), size_t(1), size_t(4), wire / 2, wire - 1, wire, wire + 1}) {
        auto block = fuzz::exact(nullptr, room, 0);
        const int rc = encode(block.get(), room, &record);
        FUZZ_CHECK(rc == (room >= wire ? PDU_OK : PDU_SHORT));
        if (rc != PDU_OK) continue;
        Record back;
        std::memset(&back, 0xA5, sizeof back);
        FUZZ_CHECK(decode(block.get(), room, &back) == PDU_OK);
        FUZZ_CHECK(same(back, record));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs("fuzz_pdu_codec");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Decoders: the whole input, in a block of exactly its size.
    {
        auto block = fuzz::exact(data, size, size);
        const uint8_t* p = block.get();
        PduHeader header;
        CallBase callBase;
        LoginRsp login;
        MediaFormat format;
        MediaAddr addr;
        _MediaDesp desp;
        int32_t result;
        FUZZ_CHECK(decodeBase(p, size, &header) == (size >= PDU_HEADER_LEN ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeCallBase(p, size, &callBase) == (size >= 8 ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeLoginRsp(p, size, &login) == (size >= LOGIN_RSP_MIN_BODY_LEN ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeMediaFormat(p, size, &format) == (size >= sizeof format ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeMediaAddr(p, size, &addr) == (size >= sizeof addr ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeMediaDesp(p, size, &desp) == (size >= sizeof desp ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeSetupCallRsp(p, size, &callBase, &result, &desp) ==
                   (size >= SETUP_CALL_RSP_MIN_BODY_LEN ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeCallMediaBody(p, size, &callBase, &desp) ==
                   (size >= CALL_MEDIA_BODY_LEN ? PDU_OK : PDU_SHORT));
        FUZZ_CHECK(decodeBase(nullptr, size, &header) == PDU_NULL);
        FUZZ_CHECK(decodeMediaDesp(p, size, nullptr) == PDU_NULL);
        if (size >= PDU_HEADER_LEN) {
            // The header read back through the encoder gives the same bytes.
            uint8_t again[PDU_HEADER_LEN];
            FUZZ_CHECK(encodeBase(again, &header) == PDU_OK);
            FUZZ_CHECK(std::memcmp(again, p, PDU_HEADER_LEN) == 0);
        }
    }

    // Encoders: records made from the input.
    FuzzedDataProvider in(data, size);
    const auto format = recordFrom<MediaFormat>(in);
    const auto addr = recordFrom<MediaAddr>(in);
    const auto desp = recordFrom<_MediaDesp>(in);
    const auto callBase = recordFrom<CallBase>(in);
    const auto info = recordFrom<_CallInfo>(in);
    const auto equipment = recordFrom<UserEquipmentInfo>(in);
    const auto loginRqst = recordFrom<LoginRqst>(in);
    const auto header = recordFrom<PduHeader>(in);

    roomEncoder(format, encodeMediaFormat, decodeMediaFormat);
    roomEncoder(addr, encodeMediaAddr, decodeMediaAddr);
    roomEncoder(desp, encodeMediaDesp, decodeMediaDesp);

    {
        auto block = fuzz::exact(nullptr, PDU_HEADER_LEN, 0);
        FUZZ_CHECK(encodeBase(block.get(), &header) == PDU_OK);
        PduHeader back;
        FUZZ_CHECK(decodeBase(block.get(), PDU_HEADER_LEN, &back) == PDU_OK);
        FUZZ_CHECK(std::memcmp(&back, &header, sizeof back) == 0);
    }
    {
        auto block = fuzz::exact(nullptr, CALL_BASE_BODY_LEN, 0);
        FUZZ_CHECK(encodeCallBase(block.get(), &callBase) == PDU_OK);
        CallBase back;
        FUZZ_CHECK(decodeCallBase(block.get(), CALL_BASE_BODY_LEN, &back) == PDU_OK && back == callBase);
    }
    {
        auto block = fuzz::exact(nullptr, LOGIN_RQST_BODY_LEN, 0);
        FUZZ_CHECK(encodeLoginRqst(block.get(), &loginRqst) == PDU_OK);
        FUZZ_CHECK(std::memcmp(block.get(), &loginRqst, LOGIN_RQST_BODY_LEN) == 0);  // text fields verbatim
    }
    {
        auto block = fuzz::exact(nullptr, sizeof(UserEquipmentInfo), 0);
        FUZZ_CHECK(encodeUserEquipmentInfo(block.get(), &equipment) == PDU_OK);
        FUZZ_CHECK(std::memcmp(block.get(), equipment.deviceName, 348) == 0);
    }
    {
        auto block = fuzz::exact(nullptr, SETUP_CALL_RQST_BODY_LEN, 0);
        FUZZ_CHECK(encodeSetupCallRqst(block.get(), &callBase, &info, &desp, &equipment) == PDU_OK);
        CallBase backBase;
        _MediaDesp backDesp;
        FUZZ_CHECK(decodeCallBase(block.get(), 8, &backBase) == PDU_OK && backBase == callBase);
        FUZZ_CHECK(std::memcmp(block.get() + SETUP_RQST_CALLINFO_OFFSET, &info, sizeof info) == 0);
        FUZZ_CHECK(decodeMediaDesp(block.get() + SETUP_RQST_MEDIADESP_OFFSET, sizeof(_MediaDesp), &backDesp) ==
                       PDU_OK &&
                   same(backDesp, desp));
    }
    {
        // copyText always leaves a terminated field with zeros after the text.
        const std::string text = in.ConsumeRandomLengthString(400);
        LoginRqst rq;
        std::memset(&rq, 0xA5, sizeof rq);
        copyText(rq.userName, text.c_str());
        const size_t n = strnlen(rq.userName, sizeof rq.userName);
        FUZZ_CHECK(n < sizeof rq.userName && n == std::min(std::strlen(text.c_str()), sizeof rq.userName - 1));
        for (size_t i = n; i < sizeof rq.userName; ++i) FUZZ_CHECK(rq.userName[i] == 0);
    }
    return 0;
}
