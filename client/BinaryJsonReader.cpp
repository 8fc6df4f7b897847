#include "BinaryJsonReader.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <cstring>

// The layout, all little-endian:
//   header   u32 tag "qbjs", u32 version 1, then the root container
//   container u32 size (of the whole container), u32 (bit 0 object, bits 1..31
//            count), u32 table offset; the table holds `count` u32 words
//   value    u32: bits 0..2 type, bit 3 "Latin-1 string / whole number", bit 4
//            "Latin-1 key", bits 5..31 a signed number or the offset of the data
//            from the start of the container holding the value
//   array    table words are values
//   object   table words are offsets of entries: a value word, then the key
//            (u16 length + Latin-1 bytes, or u32 length + UTF-16 units)
//   data     double: 8 bytes; string: u16 length + Latin-1 or u32 length + UTF-16;
//            array/object: a container
// Offsets and data lie between the container's 12 header bytes and its table.

namespace binary_json {
namespace {

constexpr uint32_t kTag = 'q' | ('b' << 8) | ('j' << 16) | (uint32_t('s') << 24);
constexpr uint64_t kBaseSize = 12;
constexpr int kMaxDepth = 64;

enum Type : uint32_t { Null = 0, Bool = 1, Double = 2, String = 3, Array = 4, Object = 5 };

uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

class Reader {
public:
    // `budget`: how many values may be visited in all. Containers may share their
    // children through offsets; a document that is honest about its layout has
    // at most one value per four bytes, so a larger count is a damaged file whose
    // aliasing would otherwise cost exponential time.
    explicit Reader(uint64_t budget) : m_budget(budget) {}

    // The container at `base` with `room` bytes available to it.
    bool container(const uint8_t* base, uint64_t room, int depth, QJsonValue* out) {
        if (depth > kMaxDepth || room < kBaseSize) return false;
        const uint64_t size = u32(base);
        const uint32_t word = u32(base + 4);
        const bool isObject = word & 1;
        const uint64_t count = word >> 1;
        const uint64_t table = u32(base + 8);
        if (size < kBaseSize || size > room) return false;
        // Qt gives an empty container table offset 0.
        if ((count > 0 && table < kBaseSize) || table + 4 * count > size) return false;
        if (count > m_budget) return false;
        const Span span{base, table};
        if (!isObject) {
            QJsonArray array;
            for (uint64_t i = 0; i < count; ++i) {
                QJsonValue value;
                if (!this->value(span, u32(base + table + 4 * i), depth, &value)) return false;
                array.append(value);
            }
            *out = array;
            return true;
        }
        QJsonObject object;
        QString last;
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t entry = u32(base + table + 4 * i);
            if (entry < kBaseSize || entry + 4 > table) return false;
            const uint32_t valueWord = u32(base + entry);
            QString key;
            if (!text(span, entry + 4, valueWord & 0x10, &key)) return false;
            // Qt looks keys up by bisection and writes them in ascending order.
            if (i > 0 && !(last < key)) return false;
            QJsonValue value;
            if (!this->value(span, valueWord, depth, &value)) return false;
            object.insert(key, value);
            last = key;
        }
        *out = object;
        return true;
    }

private:
    struct Span {
        const uint8_t* base;
        uint64_t end;  // the table offset: data must end before it
    };

    bool value(const Span& span, uint32_t word, int depth, QJsonValue* out) {
        if (m_budget == 0) return false;
        --m_budget;
        const uint32_t type = word & 7;
        const bool flag = word & 8;
        const uint64_t offset = word >> 5;
        switch (type) {
        case Null: *out = QJsonValue(QJsonValue::Null); return true;
        case Bool: *out = QJsonValue(offset != 0); return true;
        case Double:
            if (flag) {
                *out = QJsonValue(int32_t(word) >> 5);  // a 27-bit signed whole number
                return true;
            }
            if (offset < kBaseSize || offset + 8 > span.end) return false;
            {
                double d;
                uint64_t bits = uint64_t(u32(span.base + offset)) | uint64_t(u32(span.base + offset + 4)) << 32;
                std::memcpy(&d, &bits, sizeof d);
                *out = QJsonValue(d);
            }
            return true;
        case String: {
            QString s;
            if (!text(span, offset, flag, &s)) return false;
            *out = QJsonValue(s);
            return true;
        }
        case Array:
        case Object: {
            if (offset < kBaseSize || offset >= span.end) return false;
            QJsonValue nested;
            if (!container(span.base + offset, span.end - offset, depth + 1, &nested)) return false;
            if (nested.isObject() != (type == Object)) return false;
            *out = nested;
            return true;
        }
        default: return false;
        }
    }

    // A string or key at `offset`: Latin-1 (u16 length) or UTF-16 (u32 length).
    static bool text(const Span& span, uint64_t offset, bool latin1, QString* out) {
        if (offset < kBaseSize) return false;
        const uint8_t* p = span.base + offset;
        if (latin1) {
            if (offset + 2 > span.end) return false;
            const uint64_t length = u16(p);
            if (offset + 2 + length > span.end) return false;
            *out = QString::fromLatin1(reinterpret_cast<const char*>(p + 2), int(length));
            return true;
        }
        if (offset + 4 > span.end) return false;
        const uint64_t length = u32(p);
        if (offset + 4 + 2 * length > span.end) return false;
        QString s(int(length), Qt::Uninitialized);
        for (uint64_t i = 0; i < length; ++i) s[int(i)] = QChar(u16(p + 4 + 2 * i));
        *out = s;
        return true;
    }

    uint64_t m_budget;
};

}  // namespace

std::optional<QJsonArray> readArray(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.constData());
    const uint64_t size = uint64_t(bytes.size());
    if (size < 8 + kBaseSize || u32(data) != kTag || u32(data + 4) != 1) return std::nullopt;
    if (u32(data + 12) & 1) return std::nullopt;  // an object at the top
    Reader reader(size / 4);
    QJsonValue top;
    if (!reader.container(data + 8, size - 8, 0, &top) || !top.isArray()) return std::nullopt;
    return top.toArray();
}

}  // namespace binary_json
