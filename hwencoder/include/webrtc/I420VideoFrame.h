// The host's input picture: three 8-bit planes, chroma at half resolution in both
// directions. Owned by the host and valid during the Encode call that receives it;
// the plug-in reads it through these virtual accessors only.
//
// Slot order is binding. The numbers below are the slots of the host's interface
// generation, where a virtual destructor takes one slot; under the Itanium C++ ABI
// it takes two and every later entry moves by one, but the declaration order, which
// is what a host built against this header shares with the plug-in, stays the same.
// The hostSlot operations stand for the host's own operations the plug-in never
// calls; they keep the accessors in their slots.
#pragma once

#include <cstdint>

namespace webrtc {

class I420VideoFrame {
public:
    enum Plane { kYPlane = 0, kUPlane = 1, kVPlane = 2 };

    virtual ~I420VideoFrame() = default;  // slot 0
    virtual void hostSlot1() {}
    virtual void hostSlot2() {}
    virtual void hostSlot3() {}
    virtual void hostSlot4() {}
    virtual void hostSlot5() {}
    virtual void hostSlot6() {}
    virtual void hostSlot7() {}
    virtual void hostSlot8() {}
    // slot 9: first byte of a plane
    virtual const uint8_t* buffer(Plane plane) const = 0;
    virtual void hostSlot10() {}
    virtual void hostSlot11() {}
    // slot 12: bytes from one row of a plane to the next
    virtual int stride(Plane plane) const = 0;
    virtual int width() const = 0;   // slot 13, pixels of the Y plane
    virtual int height() const = 0;  // slot 14
    virtual void hostSlot15() {}
    virtual uint32_t timestamp() const = 0;  // slot 16, RTP time stamp (90 kHz)
};

}  // namespace webrtc
