/*
 * Turns the boxes that discovery found into output for a person or a program. Both forms cut a
 * box's name and serial at the first NUL or the field's end; the text form then replaces control
 * characters, while the JSON form leaves escaping to json::quote.
 */
#include "BoxListing.h"

#include "JsonText.h"

#include <cstring>

std::string printable(const char* text, size_t size) {
    std::string out(text, strnlen(text, size));
    for (char& c : out) {
        // The cast keeps bytes from 0x80 up, such as those of UTF-8 letters: a signed char would
        // make them negative, below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

std::string addressList(const FoundBox& box) {
    std::string out;
    for (const auto& a : box.addresses) {
        if (!out.empty()) out += ", ";
        out += a.first + ":" + std::to_string(a.second);
    }
    return out;
}

std::string BoxListing::json() const {
    std::string out = "[";
    for (size_t i = 0; i < m_boxes.size(); ++i) {
        const ServerRecord& r = m_boxes[i].record;
        out += i ? ",\n  " : "\n  ";
        out += "{\"name\": " + json::quote(std::string(r.name, strnlen(r.name, sizeof r.name))) +
               ", \"serial\": " + json::quote(std::string(r.serial, strnlen(r.serial, sizeof r.serial))) +
               ", \"version\": " + json::quote(versionText(r.version)) + ", \"addresses\": [";
        for (size_t k = 0; k < m_boxes[i].addresses.size(); ++k) {
            const auto& a = m_boxes[i].addresses[k];
            out += std::string(k ? ", " : "") + "{\"ipv4\": " + json::quote(a.first) +
                   ", \"port\": " + std::to_string(a.second) + "}";
        }
        out += "]}";
    }
    // An empty list closes at once, giving [] on one line.
    out += m_boxes.empty() ? "]\n" : "\n]\n";
    return out;
}

std::string BoxListing::text() const {
    std::string out;
    for (const FoundBox& box : m_boxes) {
        const ServerRecord& r = box.record;
        const std::string name = printable(r.name, sizeof r.name);
        const std::string rest = addressList(box) + "  version " + versionText(r.version) + "  serial " +
                                 printable(r.serial, sizeof r.serial);
        // The name padded to 37 bytes, as printf's %-37s does.
        out += name + std::string(name.size() < 37 ? 37 - name.size() : 0, ' ') + " " + rest + "\n";
    }
    return out;
}
