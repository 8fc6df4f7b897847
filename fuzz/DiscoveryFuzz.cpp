// Discovery datagrams from both sides. The input as a datagram goes through the
// box's probe check and the facade's reply reader (with the sequence number it
// carries, so that the reader gets past its first checks); then a box identity
// made from the input is answered by the box's reply builder and read back by
// the facade's reader, and the facade's probe is checked by the box.
#include "DiscoveryWire.h"
#include "Discovery.h"
#include "FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

bool terminatedWithin(const char* text, size_t size) { return ::strnlen(text, size) < size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        auto block = fuzz::exact(data, size, size);
        uint32_t seq = 0;
        const std::string why = box::checkProbe(block.get(), size, false, &seq);
        FUZZ_CHECK(why.empty() == (size == discovery::kProbeSize && data[0] == 0xFF && data[1] == 0xFE &&
                                   data[2] == 0xFD && data[3] == 0xFC));
        const uint32_t carried = size >= 12 ? uint32_t(data[8] | data[9] << 8 | data[10] << 16 | uint32_t(data[11]) << 24) : 0;
        if (why.empty()) FUZZ_CHECK(seq == carried);
        ServerRecord record;
        if (discovery::parseReply(block.get(), size, carried, 0xC0A80102, record)) {
            FUZZ_CHECK(size == discovery::kReplySize);
            FUZZ_CHECK(terminatedWithin(record.serial, sizeof record.serial));
            FUZZ_CHECK(terminatedWithin(record.name, sizeof record.name));
            FUZZ_CHECK(std::strcmp(record.ipv4, "192.168.1.2") == 0);
        }
    }

    FuzzedDataProvider in(data, size);
    box::BoxIdentity identity;
    identity.serial = in.ConsumeRandomLengthString(100);
    identity.name = in.ConsumeRandomLengthString(400);
    identity.signallingPort = in.ConsumeIntegral<uint16_t>();
    identity.version = {in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint8_t>(), in.ConsumeIntegral<uint16_t>()};
    const uint32_t seq = in.ConsumeIntegral<uint32_t>();

    const std::vector<uint8_t> reply = box::buildReply(identity, seq);
    FUZZ_CHECK(reply.size() == discovery::kReplySize);
    auto block = fuzz::exact(reply.data(), reply.size(), reply.size());
    ServerRecord record;
    FUZZ_CHECK(discovery::parseReply(block.get(), reply.size(), seq, 0x7F000001, record));
    FUZZ_CHECK(!discovery::parseReply(block.get(), reply.size(), seq + 1, 0x7F000001, record));
    FUZZ_CHECK(discovery::parseReply(block.get(), reply.size(), seq, 0x7F000001, record));
    const std::string serial = identity.serial.substr(0, std::min(std::strlen(identity.serial.c_str()), size_t(63)));
    const std::string name = identity.name.substr(0, std::min(std::strlen(identity.name.c_str()), size_t(37)));
    // The head of each text, cut before a character it would split: at most
    // three bytes shorter than the field holds.
    const auto keptHead = [](const std::string& kept, const std::string& head) {
        return kept.size() <= head.size() && head.size() - kept.size() <= 3 && head.compare(0, kept.size(), kept) == 0;
    };
    FUZZ_CHECK(keptHead(record.serial, serial));
    FUZZ_CHECK(keptHead(record.name, name));
    FUZZ_CHECK(std::strcmp(record.ipv4, "127.0.0.1") == 0);
    FUZZ_CHECK(record.port == identity.signallingPort);
    FUZZ_CHECK(record.version == (uint32_t(identity.version.major) << 24 | uint32_t(identity.version.minor) << 16 |
                                  identity.version.build));

    const discovery::Probe probe = discovery::buildProbe(seq);
    auto probeBlock = fuzz::exact(probe.data(), probe.size(), probe.size());
    uint32_t back = ~seq;
    FUZZ_CHECK(box::checkProbe(probeBlock.get(), probe.size(), false, &back).empty() && back == seq);
    FUZZ_CHECK(!box::checkProbe(probeBlock.get(), probe.size(), true, &back).empty());
    return 0;
}
