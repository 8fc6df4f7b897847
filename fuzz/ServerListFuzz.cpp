// The list file's reader on any bytes. What it accepts, Qt's own reader (safe on
// a document that passed ours) must read the same, and the list made of it must
// survive the program's write-and-read cycle through the file unchanged.
#include "BinaryJsonReader.h"
#include "FuzzSupport.h"
#include "ServerList.h"

#include <QJsonDocument>

namespace {
// Qt writes nothing at all for an empty array; the program writes the 20-byte form.
QByteArray binary(const QJsonArray& array) {
    return array.isEmpty() ? QByteArray("qbjs\x01\0\0\0\x0c\0\0\0\0\0\0\0\x0c\0\0\0", 20)
                           : QJsonDocument(array).toBinaryData();
}
QString g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/tavo-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir));
    g_file = QString::fromLatin1(dir) + QStringLiteral("/server_list.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const std::optional<QJsonArray> read = binary_json::readArray(bytes);
    if (!read) return 0;

    const QJsonDocument qt = QJsonDocument::fromBinaryData(bytes, QJsonDocument::Validate);
    FUZZ_CHECK(qt.isArray());
    FUZZ_CHECK(binary(qt.array()) == binary(*read));

    const std::optional<QJsonArray> again = binary_json::readArray(binary(*read));
    FUZZ_CHECK(again && binary(*again) == binary(*read));

    const ServerList list(*read);
    FUZZ_CHECK(list.count() == read->size());
    FUZZ_CHECK(list.writeFile(g_file));
    FUZZ_CHECK(ServerList::readFile(g_file) == list.toJsonArray());
    return 0;
}
