#include "SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The socket's folder when the session has no runtime folder: one of our own
// under the temporary folder, owner-only from the moment it exists (mkdir with
// 0700, not made and then narrowed), and refused when what stands there is not
// our own folder (a link or a folder of someone else).
QString privateFallbackDir() {
    const QString dir = QDir::tempPath() + QStringLiteral("/TavoClient-%1").arg(::geteuid());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qWarning("cannot create %s: %s", native.constData(), strerror(errno));
        return QString();
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        qWarning("%s is not a folder of this user: no instance socket", native.constData());
        return QString();
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(native.constData(), 0700) != 0) return QString();
    return dir;
}

}  // namespace

QString instanceSocketPath(const QString& name) {
    // Qt checks that the session's folder belongs to the user and is 0700; but
    // without one it makes a folder with the default mode and narrows it later,
    // so that case is ours.
    const QString session = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    QString dir;
    if (!session.isEmpty() && QFileInfo(session).isDir())
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = privateFallbackDir();
    if (dir.isEmpty()) return QString();
    return QDir(dir).filePath(name);
}

InstanceClaim claimInstance(QLocalSocket& probe, QLocalServer& server, const QString& name) {
    const QString path = instanceSocketPath(name);
    if (path.isEmpty()) return InstanceClaim::ListenFailed;
    probe.connectToServer(path, QIODevice::ReadWrite);
    if (probe.waitForConnected(0)) return InstanceClaim::OtherRunning;
    // Only a refused connect proves the file is stale; any other failure (a
    // busy listener among them) must not cost the running copy its socket.
    const bool stale = probe.error() == QLocalSocket::ConnectionRefusedError;
    probe.abort();

    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (server.listen(path)) return InstanceClaim::Held;
    if (stale && server.serverError() == QAbstractSocket::AddressInUseError &&
        QLocalServer::removeServer(path) && server.listen(path))
        return InstanceClaim::Held;
    return InstanceClaim::ListenFailed;
}

namespace {

constexpr qint64 kMaxRequest = 64;
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

}  // namespace

void serveShowRequests(QLocalServer& server, std::function<void()> show) {
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server, show] {
        while (QLocalSocket* peer = server.nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, show] {
                if (!peer->canReadLine() && peer->bytesAvailable() < kMaxRequest) return;
                const QByteArray line = peer->readLine(kMaxRequest + 1);
                peer->disconnectFromServer();
                if (line == kShowRequest) show();
            });
        }
    });
}

bool askToShow(QLocalSocket& probe, int waitMs) {
    if (probe.state() != QLocalSocket::ConnectedState) return false;
    if (probe.write(kShowRequest) != kShowRequest.size()) return false;
    return probe.waitForBytesWritten(waitMs) || probe.bytesToWrite() == 0;
}
