#include "SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

QString instanceSocketPath(const QString& name) {
    // Qt checks that the folder belongs to the user and is 0700, and falls back
    // to a private folder under the temporary folder when the variable is unset.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    return QDir(dir).filePath(name);
}

InstanceClaim claimInstance(QLocalSocket& probe, QLocalServer& server, const QString& name) {
    const QString path = instanceSocketPath(name);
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
