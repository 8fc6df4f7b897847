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

struct TraceLine {
    unsigned level;
    std::string format;
    std::string text;
};

inline std::vector<TraceLine>& traces() {
    static std::vector<TraceLine> lines;
    return lines;
}

// A TraceHook that keeps every line.
inline void recordTrace(unsigned level, const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    traces().push_back({level, format, text});
}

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
        : width_(width), height_(height), timestamp_(timestamp) {
        const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
        strides_ = {width + padding, chromaWidth + padding / 2, chromaWidth + padding / 2};
        const std::array<int, 3> rows = {height, chromaHeight, chromaHeight};
        std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
        for (int p = 0; p < 3; ++p) {
            planes_[p].resize(static_cast<size_t>(strides_[p]) * std::max(rows[p], 1));
            for (uint8_t& byte : planes_[p]) byte = static_cast<uint8_t>(random());
        }
    }
    const uint8_t* buffer(Plane plane) const override { return planes_[plane].data(); }
    int stride(Plane plane) const override { return strides_[plane]; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    uint32_t timestamp() const override { return timestamp_; }

    uint8_t at(Plane plane, int row, int column) const {
        return planes_[plane][static_cast<size_t>(row) * strides_[plane] + column];
    }

private:
    int width_, height_;
    uint32_t timestamp_;
    std::array<int, 3> strides_{};
    std::array<std::vector<uint8_t>, 3> planes_;
};

struct Output {
    webrtc::EncodedImage image;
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
