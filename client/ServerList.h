#pragma once
// The boxes the user chose, the one chosen last first, kept across runs in
// "server_list.dat" (Qt 5 binary JSON: an array of {ipv4, port, name, serial}).
// The main window owns one; the history panel shows it and deletes entries from it.
// GUI thread only.

#include <QJsonArray>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class ServerList {
public:
    // A box, found on the network or remembered; travels through queued signals.
    struct ServerInfo {
        QString ipv4;
        quint16 port = 0;
        QString name;
        QString serial;
        quint32 version = 0;
        // Found boxes: every address the box answered from, ipv4 first. Not part
        // of the equality, nor of the file.
        QStringList addresses;

        bool operator==(const ServerInfo& other) const;
        bool operator!=(const ServerInfo& other) const { return !(*this == other); }
    };

    // The version the program works with (2.0.3); remembered boxes are taken to run
    // it, since the file does not hold the version.
    static constexpr quint32 kExpectedVersion = 0x02000003;
    static const char* const kFileName;  // "server_list.dat", in the working directory

    explicit ServerList(const QJsonArray& array = QJsonArray());
    ServerList(const ServerList&) = delete;
    ServerList& operator=(const ServerList&) = delete;

    // Appends one entry per element; elements that are not objects and members of
    // the wrong type give empty texts and port 0.
    void load(const QJsonArray& array);
    QJsonArray toJsonArray() const;

    // Makes `info` the first entry: an equal entry (all five fields) swaps places with
    // the first and its old index is returned; otherwise a copy is put in front and
    // the new count is returned.
    int bringToFront(const ServerInfo& info);
    // Out-of-range indexes are ignored.
    void removeAt(int index);
    // From now on every change of the list (an entry added, moved or removed)
    // writes it to `path` at once (writeFile), so a crash later costs nothing.
    void keepInFile(const QString& path = QString::fromLatin1(kFileName));
    int count() const;
    // `index` must be within 0 .. count() - 1.
    const ServerInfo& at(int index) const;

    // The array stored in the file; empty when the file is missing, unreadable, not
    // a regular file, damaged (any size or offset out of place) or not an array at
    // its top.
    static QJsonArray readFile(const QString& path = QString::fromLatin1(kFileName));
    // Replaces the file with the list atomically: on any failure the old file stays
    // as it was and false is returned. A symbolic link, FIFO or anything else that is
    // not a regular file in the file's place is left alone (logged, false).
    bool writeFile(const QString& path = QString::fromLatin1(kFileName)) const;

private:
    // After a change: writes the file when keepInFile asked for it.
    void changed() const;

    std::vector<std::unique_ptr<ServerInfo>> m_entries;
    QString m_keptIn;
};

Q_DECLARE_METATYPE(ServerList::ServerInfo)
