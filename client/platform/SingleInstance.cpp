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
