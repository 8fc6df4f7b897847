// What `tavo discover` prints about the boxes found: one line per box, or a JSON
// array. A box's texts come from the network, so nothing of them may break a
// line, drive the terminal or the JSON. Pure; no threads.
#pragma once

#include "CliSession.h"

#include <cstddef>
#include <string>
#include <vector>

class BoxListing {
public:
    explicit BoxListing(std::vector<FoundBox> boxes) : m_boxes(std::move(boxes)) {}

    // One line per box: name, every address:port, version, serial.
    std::string text() const;
    // A JSON array of {name, serial, version, addresses [{ipv4, port}]}.
    std::string json() const;

private:
    std::vector<FoundBox> m_boxes;
};

// A box's own text (its name, its serial: at most `size` bytes, up to a NUL) as
// one line: control characters, which would break the line or drive the
// terminal, become '?'.
std::string printable(const char* text, size_t size);

// "a:p, b:q": every address and port a box answered from.
std::string addressList(const FoundBox& box);
