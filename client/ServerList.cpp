#include "ServerList.h"
#include "GuiThread.h"

#include "BinaryJsonReader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtGlobal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const ServerList::kFileName = "server_list.dat";

namespace {
QByteArray binaryDocument(const QJsonArray& array) {
    if (array.isEmpty()) {
        // Qt 5.15 gives no bytes at all for an empty array, which no reader takes for
        // a document. Its binary form: tag "qbjs", version 1, then an array of 12
        // bytes (size, no elements, table at offset 12).
        static const char empty[] = "qbjs\x01\0\0\0\x0c\0\0\0\0\0\0\0\x0c\0\0\0";
        return QByteArray(empty, sizeof(empty) - 1);
    }
    return QJsonDocument(array).toBinaryData();
}
}  // namespace

bool ServerList::ServerInfo::operator==(const ServerInfo& other) const {
    TC_ASSERT_GUI_THREAD();
    return ipv4 == other.ipv4 && port == other.port && name == other.name &&
           serial == other.serial && version == other.version;
}

ServerList::ServerList(const QJsonArray& array) {
    TC_ASSERT_GUI_THREAD();
    load(array);
}

void ServerList::load(const QJsonArray& array) {
    TC_ASSERT_GUI_THREAD();
    m_entries.reserve(m_entries.size() + array.size());
    for (const QJsonValue& element : array) {
        const QJsonObject object = element.toObject();
        auto info = std::make_unique<ServerInfo>();
        info->ipv4 = object.value(QLatin1String("ipv4")).toString();
        // Whole numbers only; kept as their low 16 bits like the field they fill.
        info->port = quint16(object.value(QLatin1String("port")).toInt());
        info->name = object.value(QLatin1String("name")).toString();
        info->serial = object.value(QLatin1String("serial")).toString();
        info->version = kExpectedVersion;
        m_entries.push_back(std::move(info));
    }
}

QJsonArray ServerList::toJsonArray() const {
    TC_ASSERT_GUI_THREAD();
    QJsonArray array;
    for (const auto& info : m_entries) {
        QJsonObject object;
        object.insert(QLatin1String("ipv4"), info->ipv4);
        object.insert(QLatin1String("port"), int(info->port));
        object.insert(QLatin1String("name"), info->name);
        object.insert(QLatin1String("serial"), info->serial);
        array.append(object);
    }
    return array;
}

int ServerList::bringToFront(const ServerInfo& info) {
    TC_ASSERT_GUI_THREAD();
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (*m_entries[i] == info) {
            if (i == 0) return 0;
            std::swap(m_entries[0], m_entries[i]);
            changed();
            return int(i);
        }
    }
    m_entries.insert(m_entries.begin(), std::make_unique<ServerInfo>(info));
    changed();
    return count();
}

void ServerList::removeAt(int index) {
    TC_ASSERT_GUI_THREAD();
    if (index < 0 || index >= count()) return;
    m_entries.erase(m_entries.begin() + index);
    changed();
}

void ServerList::keepInFile(const QString& path) {
    TC_ASSERT_GUI_THREAD();
    m_keptIn = path;
}

void ServerList::changed() const {
    TC_ASSERT_GUI_THREAD();
    // A failed write (logged by writeFile where it is not a regular file) leaves
    // the file as it was; the next change or the exit tries again.
    if (!m_keptIn.isEmpty()) writeFile(m_keptIn);
}

int ServerList::count() const {
    TC_ASSERT_GUI_THREAD();
    return int(m_entries.size());
}

const ServerList::ServerInfo& ServerList::at(int index) const {
    TC_ASSERT_GUI_THREAD();
    Q_ASSERT(index >= 0 && index < count());
    return *m_entries[size_t(index)];
}

QJsonArray ServerList::readFile(const QString& path) {
    // Non-blocking, so that a FIFO in the file's place cannot stop the start-up in
    // open(); anything but a regular file is no list.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return QJsonArray();
    struct stat st {};
    QFile file;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (!file.isOpen()) ::close(fd);
        return QJsonArray();
    }
    // Our own reader: Qt's trusts the size fields of a damaged file and crashes.
    return binary_json::readArray(file.readAll()).value_or(QJsonArray());
}

bool ServerList::writeFile(const QString& path) const {
    TC_ASSERT_GUI_THREAD();
    // QSaveFile writes to the target of a symbolic link (even a dangling one) and
    // renames over it: a link planted in the working folder would redirect the
    // write. Only a regular file (or none) is replaced.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        qWarning("%s is %s, not a regular file: the list is not written", qUtf8Printable(path),
                 S_ISLNK(st.st_mode) ? "a symbolic link" : "something else");
        return false;
    }
    // Written beside the old file and renamed over it, so that a crash or a full disk
    // during the write never costs the history.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = binaryDocument(toJsonArray());
    // commit() does not notice a buffered write that failed when it flushed, and
    // would put a cut-off file in place: flush first and give up on failure (the
    // QSaveFile then removes its temporary file).
    if (file.write(bytes) != bytes.size() || !file.flush()) return false;
    return file.commit();
}
