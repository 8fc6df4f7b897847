// Host-side doubles for the encoder tests: a picture with its own planes, a
// callback that keeps what it was given, codec settings and a trace recorder.
#pragma once

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/VideoEncoder.h"

namespace enctest {

// The raw format is kept beside the expanded text because the text contains a source line number
// that moves with edits. Tests look a line up by its format and then check the parts of the text
// that hold still.
struct TraceLine {
    unsigned level;
    std::string format;
    std::string text;
};

// One list for the whole process and without a lock, so traced calls must stay on one thread.
// Fixtures clear it in SetUp; otherwise a test could match a line left by the one before.
inline std::vector<TraceLine>& traces() {
    static std::vector<TraceLine> lines;
    return lines;
}

// A TraceHook that keeps every line.
inline void recordTrace(unsigned level, const char* format, va_list args) {
    // vsnprintf cuts a longer line at 2047 characters plus the terminator.
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    traces().push_back({level, format, text});
}

// Compares the whole format, trailing newline included, and returns the first match or null. The
// pointer leads into the vector, so a line recorded later or a clear() can invalidate it.
inline const TraceLine* findTrace(unsigned level, const std::string& format) {
    for (const TraceLine& line : traces())
        if (line.level == level && line.format == format) return &line;
    return nullptr;
}

// Planes filled with a seeded pattern; strides wider than the picture, as a
// host's often are.
class TestFrame : public webrtc::I420VideoFrame {
public:
    TestFrame(int width, int height, uint32_t timestamp = 0, int padding = 12)
        : m_width(width), m_height(height), m_timestamp(timestamp) {
        // Chroma rounds up for odd sizes: 99x49 gives 50x25 chroma, and with the default padding
        // strides of 111, 56 and 56.
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        m_strides = {width + padding, chromaWidth + padding / 2, chromaWidth + padding / 2};
        const std::array<int, 3> rows = {height, chromaHeight, chromaHeight};
        // The seed depends on the size alone, so two frames of equal size hold the same bytes
        // whatever their timestamps.
        std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
        for (int p = 0; p < 3; ++p) {
            // At least one row is allocated, so a picture of height zero still has a non-null
            // plane with the default padding.
            m_planes[p].resize(static_cast<size_t>(m_strides[p]) * std::max(rows[p], 1));
            for (uint8_t& byte : m_planes[p]) byte = static_cast<uint8_t>(random());
        }
    }
    const uint8_t* buffer(Plane plane) const override { return m_planes[plane].data(); }
    int stride(Plane plane) const override { return m_strides[plane]; }
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    uint32_t timestamp() const override { return m_timestamp; }

    // Row and column count in the plane's own samples, so chroma indices run to half the picture
    // size.
    uint8_t at(Plane plane, int row, int column) const {
        return m_planes[plane][static_cast<size_t>(row) * m_strides[plane] + column];
    }

private:
    int m_width, m_height;
    uint32_t m_timestamp;
    std::array<int, 3> m_strides{};
    std::array<std::vector<uint8_t>, 3> m_planes;
};

struct Output {
    webrtc::EncodedImage image;
    // A copy, because image._buffer points into the encoder's output buffer, which the next
    // picture overwrites.
    std::vector<uint8_t> bytes;
    const webrtc::CodecSpecificInfo* info;
    std::vector<std::pair<uint32_t, uint32_t>> units;  // offset, length
    std::vector<uint8_t> payloadTypes;
    std::vector<uint16_t> timeDiffs;
};

class RecordingCallback : public webrtc::EncodedImageCallback {
public:
    int32_t Encoded(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info,
                    const webrtc::RTPFragmentationHeader* fragmentation) override {
        Output out{image, {image._buffer, image._buffer + image._length}, info, {}, {}, {}};
        // Without a fragmentation header the three lists stay empty.
        for (uint16_t i = 0; fragmentation && i < fragmentation->count; ++i) {
            out.units.emplace_back(fragmentation->offsets[i], fragmentation->lengths[i]);
            out.payloadTypes.push_back(fragmentation->payloadTypes[i]);
            out.timeDiffs.push_back(fragmentation->timeDiffs[i]);
        }
        outputs.push_back(std::move(out));
        return 0;
    }
    std::vector<Output> outputs;
};

inline webrtc::VideoCodec codec(uint16_t width, uint16_t height, uint32_t maxKbps = 2000,
                                uint8_t fps = 30, uint8_t payloadType = 96) {
    webrtc::VideoCodec c{};
    c.width = width;
    c.height = height;
    c.maxBitrate = maxKbps;
    c.maxFramerate = fps;
    c.plType = payloadType;
    return c;
}

}  // namespace enctest
