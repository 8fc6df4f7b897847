// "tavoyuvconvert": an element of this library that turns BGRx/BGRA screen
// pictures into I420 of the size its downstream caps ask for, keeping the aspect
// ratio with black bars, in one pass with libyuv's SIMD code. Of a buffer with a
// crop meta only that region is the picture; an image-orientation tag (a turned
// or mirrored output) has the picture turned upright first. It replaces
// videoconvert ! videoscale, whose colour conversion alone took about 9 ms a
// 1080p frame. Runs in the streaming thread that pushes into it.
#pragma once

namespace mediapump {

// Registers the element with GStreamer (once per process; later calls return the
// first result). Needs gst_init first.
bool registerYuvConvert();

// Where a picture of srcW x srcH lands inside dstW x dstH: as large as fits with
// the aspect kept, centred, position and size even (4:2:0 chroma).
struct FitRect {
    int x, y, width, height;
};
FitRect fitInside(int srcW, int srcH, int dstW, int dstH);

}  // namespace mediapump
