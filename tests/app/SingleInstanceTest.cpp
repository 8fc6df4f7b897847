// The single-instance guard on real local sockets in a private runtime folder.
#include "platform/SingleInstance.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Leaves a socket file the way a killed process does: bound, then gone
// without unlinking.
bool makeStaleSocket(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // sun_path is a small fixed array. qstrncpy cuts a longer path and keeps the terminating zero,
    // so the file lands at the wanted path only if the temporary folder's path is short.
    qstrncpy(addr.sun_path, native.constData(), sizeof addr.sun_path);
    // bind() alone creates the file. listen() is never called and close() does not unlink, so the
    // file stays with nobody behind it.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

// Each test plays several copies of the program inside one process. claimInstance() takes a probe
// socket and a server: on Held the server listens under the name, on OtherRunning the probe is
// left connected to the first copy and can carry the show request. The environment variables that
// choose the socket folder are process-wide, so tests that change them depend on init() and on
// their own last line to put things right.
class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void socketLivesInTheUsersRuntimeFolder();
    void secondClaimFindsTheFirst();
    void secondStartAsksTheFirstToShow();
    void staleSocketIsReplaced();
    void nameFreeAgainAfterClose();
    void unusableFolderFailsToListen();
    void withoutRuntimeFolderAPrivateOneIsMade_data();
    void withoutRuntimeFolderAPrivateOneIsMade();
    void plantedFallbackFolderIsRefused_data();
    void plantedFallbackFolderIsRefused();

private:
    std::unique_ptr<QTemporaryDir> m_runtime;
};

// Runs before every test function and every data row. The new folder replaces the previous one,
// which is deleted with any socket left in it, and XDG_RUNTIME_DIR is set again because the
// fallback tests unset or redirect it.
void SingleInstanceTest::init() {
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    QFile::setPermissions(m_runtime->path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
}

void SingleInstanceTest::socketLivesInTheUsersRuntimeFolder() {
    QCOMPARE(instanceSocketPath("TavoClient"), m_runtime->filePath("TavoClient"));

    QLocalSocket probe;
    QLocalServer server;
    QCOMPARE(claimInstance(probe, server, "TavoClient"), InstanceClaim::Held);
    const QFileInfo socket(m_runtime->filePath("TavoClient"));
    QVERIFY(socket.exists());
    // Owner-only: nobody else may connect and make this copy look taken.
    QCOMPARE(socket.permissions() &
                 (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
}

void SingleInstanceTest::secondClaimFindsTheFirst() {
    QLocalSocket firstProbe;
    QLocalServer first;
    QCOMPARE(claimInstance(firstProbe, first, "TavoClient"), InstanceClaim::Held);

    QLocalSocket secondProbe;
    QLocalServer second;
    // No event loop runs here, yet the first copy is found: the kernel completes a local
    // connection from the listen backlog before the server accepts it.
    QCOMPARE(claimInstance(secondProbe, second, "TavoClient"), InstanceClaim::OtherRunning);
    QVERIFY(!second.isListening());
    // The first copy keeps its name.
    QVERIFY(first.isListening());
    // A fresh connection proves that the path still leads to a listener; isListening() alone would
    // stay true if the second claim had removed the socket file.
    QLocalSocket third;
    third.connectToServer(instanceSocketPath("TavoClient"));
    QVERIFY(third.waitForConnected(5000));
}

void SingleInstanceTest::secondStartAsksTheFirstToShow() {
    QLocalSocket firstProbe;
    QLocalServer first;
    QCOMPARE(claimInstance(firstProbe, first, "TavoClient"), InstanceClaim::Held);
    int shown = 0;
    serveShowRequests(first, [&shown] { ++shown; });

    QLocalSocket secondProbe;
    QLocalServer second;
    QCOMPARE(claimInstance(secondProbe, second, "TavoClient"), InstanceClaim::OtherRunning);
    QVERIFY(askToShow(secondProbe));
    // The request is read in the first copy's event loop, which QTRY_COMPARE keeps running while
    // it waits.
    QTRY_COMPARE(shown, 1);

    // Anything else a peer sends shows nothing, and the copy goes on serving.
    QLocalSocket stranger;
    stranger.connectToServer(instanceSocketPath("TavoClient"));
    QVERIFY(stranger.waitForConnected(5000));
    stranger.write(QByteArray(200, 'x'));
    QVERIFY(stranger.waitForBytesWritten(5000));
    // The serving side is expected to hang up on a peer that sends something else.
    QTRY_COMPARE(stranger.state(), QLocalSocket::UnconnectedState);
    QLocalSocket third;
    third.connectToServer(instanceSocketPath("TavoClient"));
    QVERIFY(third.waitForConnected(5000));
    QVERIFY(askToShow(third));
    // 1 from the second start, 0 from the stranger and 1 from this request make 2, so a count for
    // the stranger's bytes would show here.
    QTRY_COMPARE(shown, 2);
}

void SingleInstanceTest::staleSocketIsReplaced() {
    const QString path = instanceSocketPath("TavoClient");
    QVERIFY(makeStaleSocket(path));
    // Makes sure the leftover file is really there; without it the claim would succeed trivially
    // and prove nothing.
    QVERIFY(QFileInfo::exists(path));

    QLocalSocket probe;
    QLocalServer server;
    QCOMPARE(claimInstance(probe, server, "TavoClient"), InstanceClaim::Held);
    QLocalSocket other;
    // Held alone could be reported with the dead file still in place, so a connection has to
    // succeed at the same path.
    other.connectToServer(path);
    QVERIFY(other.waitForConnected(5000));
}

void SingleInstanceTest::nameFreeAgainAfterClose() {
    {
        QLocalSocket probe;
        QLocalServer server;
        QCOMPARE(claimInstance(probe, server, "TavoClient"), InstanceClaim::Held);
        // Closing must release the name and its file, so that the next claim is Held and not
        // OtherRunning.
        server.close();
    }
    QLocalSocket probe;
    QLocalServer server;
    QCOMPARE(claimInstance(probe, server, "TavoClient"), InstanceClaim::Held);
}

void SingleInstanceTest::unusableFolderFailsToListen() {
    // A name that cannot be a socket path at all (its folder does not exist).
    QLocalSocket probe;
    QLocalServer server;
    // The failure has its own result, distinct from OtherRunning, so a caller does not mistake a
    // folder problem for a running copy.
    QCOMPARE(claimInstance(probe, server, "missing/TavoClient"), InstanceClaim::ListenFailed);
}

void SingleInstanceTest::withoutRuntimeFolderAPrivateOneIsMade_data() {
    QTest::addColumn<QByteArray>("runtime");
    QTest::newRow("variable unset") << QByteArray();
    QTest::newRow("variable names a missing folder") << QByteArray("/nonexistent/run/user");
}

void SingleInstanceTest::withoutRuntimeFolderAPrivateOneIsMade() {
    QFETCH(QByteArray, runtime);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // Qt takes its temporary folder from TMPDIR, so the fallback folder is made inside this test's
    // own directory and not in the shared one.
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    if (runtime.isEmpty())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", runtime);
    // With a mask of 0 a folder created with mode 0777 would really get 0777, so the 0700 checked
    // below has to come from the code under test.
    const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
    const QString path = instanceSocketPath("TavoClient");
    ::umask(oldMask);

    // For user id 1000 the folder is TavoClient-1000 and the socket path ends in
    // TavoClient-1000/TavoClient.
    const QString dir = tmp.filePath(QStringLiteral("TavoClient-%1").arg(::geteuid()));
    QCOMPARE(path, dir + "/TavoClient");
    struct stat st {};
    // lstat() does not follow links, so a link to a folder would fail the S_ISDIR check.
    QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(int(st.st_mode & 0777), 0700);

    QLocalSocket probe;
    QLocalServer server;
    QCOMPARE(claimInstance(probe, server, "TavoClient"), InstanceClaim::Held);
    // tmp is deleted on return. With TMPDIR still naming it, the next init() would try to make its
    // folder inside a missing one.
    qunsetenv("TMPDIR");
}

void SingleInstanceTest::plantedFallbackFolderIsRefused_data() {
    QTest::addColumn<bool>("link");
    QTest::newRow("a link to a folder") << true;
    QTest::newRow("a file") << false;
}

void SingleInstanceTest::plantedFallbackFolderIsRefused() {
    QFETCH(bool, link);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    // Takes the very name the fallback would use, before the first call can create it.
    const QString planted = tmp.filePath(QStringLiteral("TavoClient-%1").arg(::geteuid()));
    // The link leads to a genuine private folder of the same user, so being a link is the only
    // ground for refusing it. The other row has the right owner but is no folder.
    if (link)
        QVERIFY(QFile::link(m_runtime->path(), planted));
    else
        QVERIFY(QFile(planted).open(QIODevice::WriteOnly));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not a folder of this user"));
    QCOMPARE(instanceSocketPath("TavoClient"), QString());
    QLocalSocket probe;
    QLocalServer server;
    // ignoreMessage() covers one message and fails the test if it never comes. The path is worked
    // out again inside claimInstance(), so the warning is announced a second time.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is not a folder of this user"));
    QCOMPARE(claimInstance(probe, server, "TavoClient"), InstanceClaim::ListenFailed);
    // For the link row this shows that no socket was created through the link in the folder it
    // points to.
    QVERIFY(!QFileInfo::exists(m_runtime->filePath("TavoClient")));
    qunsetenv("TMPDIR");
}

// The guiless main supplies a QCoreApplication, which the sockets' event handling needs, without
// requiring a display.
QTEST_GUILESS_MAIN(SingleInstanceTest)
#include "SingleInstanceTest.moc"
