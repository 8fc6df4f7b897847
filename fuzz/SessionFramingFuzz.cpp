// The framing layer: a byte stream (the input's front) is cut into reads at
// points the input's tail chooses, fed to a session, and every delivered message
// is checked against the stream. A model predicts the outcome from the stream
// and the cuts alone: each message that arrives whole inside one read is handed
// over; one split across reads is handed over when it fits the 8 KiB buffer and
// otherwise ends the session with -11 once its header is known; an unfinished
// tail waits in the buffer.
#include "FuzzSupport.h"
#include "SessionBase.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class Session : public cm::SessionBase {
public:
    Session() : cm::SessionBase(nullptr) {}
    void onMessage(const uint8_t* message, unsigned total) override { delivered.emplace_back(message, message + total); }
    int onSessionClose(int reason) override {
        closes.push_back(reason);
        return 0;
    }
    std::vector<Bytes> delivered;
    std::vector<int> closes;
};

uint32_t bodyLenAt(const uint8_t* p) { return uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27]; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs("fuzz_session_framing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<size_t> lengths(in.ConsumeIntegralInRange<size_t>(0, 12));
    for (size_t& n : lengths) n = in.ConsumeIntegralInRange<size_t>(0, 9000);
    const Bytes stream = in.ConsumeRemainingBytes<uint8_t>();

    // The reads: the chosen lengths, then one read with the rest.
    std::vector<std::pair<size_t, size_t>> reads;
    std::set<size_t> cuts;  // offsets where one read ends and the next begins
    size_t at = 0;
    for (size_t n : lengths) {
        n = std::min(n, stream.size() - at);
        reads.emplace_back(at, n);
        at += n;
        cuts.insert(at);
    }
    reads.emplace_back(at, stream.size() - at);

    Session session;
    for (const auto& read : reads) {
        // Each read in a block of its own size, as the socket layer hands it over.
        auto block = fuzz::exact(stream.data() + read.first, read.second, read.second);
        session.onData(block.get(), unsigned(read.second));
    }

    // The model.
    size_t next = 0, offset = 0;
    bool closed = false;
    while (!closed && stream.size() - offset >= cm::SessionBase::kHeaderLen) {
        const uint64_t total = uint64_t(bodyLenAt(stream.data() + offset)) + cm::SessionBase::kHeaderLen;
        const bool complete = total <= stream.size() - offset;
        const auto cut = cuts.upper_bound(offset);
        const bool split = !complete || (cut != cuts.end() && *cut < offset + total);
        if (split && total > cm::SessionBase::kRecvBufSize) {
            closed = true;
            break;
        }
        if (!complete) break;
        FUZZ_CHECK(next < session.delivered.size());
        FUZZ_CHECK(session.delivered[next] == Bytes(stream.begin() + offset, stream.begin() + offset + total));
        ++next;
        offset += total;
    }
    FUZZ_CHECK(next == session.delivered.size());
    if (closed) {
        FUZZ_CHECK(session.closes == std::vector<int>{-11});
    } else {
        FUZZ_CHECK(session.closes.empty());
        const size_t left = stream.size() - offset;
        const int state = left == 0 ? cm::SessionBase::BS_NONE
                          : left < cm::SessionBase::kHeaderLen ? cm::SessionBase::BS_PART_HEADER
                                                               : cm::SessionBase::BS_PART_BODY;
        FUZZ_CHECK(session.bufferState() == state);
    }
    return 0;
}
