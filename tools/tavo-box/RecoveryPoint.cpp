#include "RecoveryPoint.h"

#include <algorithm>
#include <vector>

namespace box {

namespace {

constexpr int kNalSei = 6;
constexpr unsigned kSeiRecoveryPoint = 6;

// The payload of a NAL unit from `at` (after its header byte) up to `end` or a
// start code, without emulation-prevention bytes.
std::vector<uint8_t> rbspFrom(const uint8_t* unit, size_t end, size_t at) {
    std::vector<uint8_t> out;
    size_t zeros = 0;
    for (size_t i = at; i < end; ++i) {
        const uint8_t b = unit[i];
        if (zeros >= 2 && b == 1) {  // the next start code
            out.resize(out.size() - 2);
            break;
        }
        if (zeros >= 2 && b == 3) {  // 00 00 03: the 03 is not data
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Exp-Golomb ue(v) from the first bit of `data`; -1 when cut short.
int unsignedExpGolomb(const uint8_t* data, size_t size) {
    size_t bit = 0;
    auto next = [&]() -> int {
        if (bit >= size * 8) return -1;
        const int v = (data[bit / 8] >> (7 - bit % 8)) & 1;
        ++bit;
        return v;
    };
    int zeros = 0;
    for (int b = next(); b == 0; b = next()) {
        if (++zeros > 30) return -1;
    }
    if (bit > size * 8) return -1;
    long value = 0;
    for (int i = 0; i < zeros; ++i) {
        const int b = next();
        if (b < 0) return -1;
        value = value << 1 | b;
    }
    return static_cast<int>((1L << zeros) - 1 + value);
}

// ff-coded payload type or size; false when cut short.
bool seiNumber(const std::vector<uint8_t>& rbsp, size_t& pos, unsigned& value) {
    value = 0;
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) {
        value += 255;
        ++pos;
    }
    if (pos >= rbsp.size()) return false;
    value += rbsp[pos++];
    return true;
}

// The recovery count in one SEI NAL unit's payload, -1 without one, -2 cut short.
int inSei(const std::vector<uint8_t>& rbsp) {
    size_t pos = 0;
    // Messages until the trailing bits (0x80).
    while (pos < rbsp.size() && rbsp[pos] != 0x80) {
        unsigned type = 0, length = 0;
        if (!seiNumber(rbsp, pos, type) || !seiNumber(rbsp, pos, length)) return -2;
        if (length > rbsp.size() - pos) return -2;
        if (type == kSeiRecoveryPoint) {
            const int count = unsignedExpGolomb(rbsp.data() + pos, length);
            return count < 0 ? -2 : count;
        }
        pos += length;
    }
    return -1;
}

}  // namespace

int recoveryFrameCount(const uint8_t* unit, size_t size, int lengthSize) {
    if (lengthSize > 0) {
        for (size_t i = 0; i + static_cast<size_t>(lengthSize) < size;) {
            size_t length = 0;
            for (int k = 0; k < lengthSize; ++k) length = length << 8 | unit[i + static_cast<size_t>(k)];
            i += static_cast<size_t>(lengthSize);
            if (length == 0 || length > size - i) return -1;
            if ((unit[i] & 0x1F) == kNalSei) {
                const int count = inSei(rbspFrom(unit, i + length, i + 1));
                if (count != -1) return std::max(count, -1);
            }
            i += length;
        }
        return -1;
    }
    for (size_t i = 0; i + 3 < size; ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
        if ((unit[i + 3] & 0x1F) != kNalSei) continue;
        const int count = inSei(rbspFrom(unit, size, i + 4));
        if (count != -1) return std::max(count, -1);
    }
    return -1;
}

}  // namespace box
