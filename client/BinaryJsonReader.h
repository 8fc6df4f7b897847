#pragma once
// A reader of Qt 5's binary JSON form ("qbjs", version 1), the format of
// "server_list.dat". Qt's own reader trusts the document's size fields before it
// checks them (a root size near 4 GiB wraps its bound check and it reads far
// past the buffer), so a damaged file would crash the program at every start.
// This reader checks every size, offset and count against the container that
// holds it before it reads there, and builds the Qt values itself.
//
// Stateless; any thread.

#include <QByteArray>
#include <QJsonArray>
#include <optional>

namespace binary_json {

// The document's top-level array; nothing when the bytes are not one complete and
// consistent document, or when its top level is an object. Bytes after the
// document are ignored, as Qt does.
std::optional<QJsonArray> readArray(const QByteArray& bytes);

}  // namespace binary_json
