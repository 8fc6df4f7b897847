// The crash dump: a child copy of this program installs the handler, crashes
// with a real fault, and the parent looks at what is left in the folder.
#include "platform/CrashHandler.h"

#include <boost/stacktrace/stacktrace.hpp>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Recurses until the thread's stack is gone (the limit is never reached: it
// only keeps the compiler from seeing an endless recursion).
volatile int g_limit = 1 << 30;
__attribute__((noinline)) int overflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_limit) return 0;
    return overflow(depth + 1) + frame[0];
}

// Runs in the child: each way of dying that the handler must see.
[[noreturn]] void crash(const char* how) {
    if (!installCrashHandler("TavoClient.dmp")) std::_Exit(3);
    if (std::strcmp(how, "segv") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (std::strcmp(how, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(how, "trap") == 0) {
        __builtin_trap();
    } else if (std::strcmp(how, "kill-segv") == 0) {
        ::kill(::getpid(), SIGSEGV);
    } else if (std::strcmp(how, "overflow") == 0) {
        overflow(0);
    } else if (std::strcmp(how, "overflow-thread") == 0) {
        // A thread made after the handler, as the library's threads are.
        std::thread(overflow, 0).join();
    }
    std::_Exit(4);
}

}  // namespace

class CrashHandlerTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void crashLeavesOwnerOnlyDump_data();
    void crashLeavesOwnerOnlyDump();
    void olderDumpIsReplaced();
    void symlinkIsNotFollowed();
    void fifoTakesNoDump_data();
    void fifoTakesNoDump();

private:
    // Runs the child in the folder and returns the signal it died of, 0 if none.
    int runChild(const QString& how);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void CrashHandlerTest::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

int CrashHandlerTest::runChild(const QString& how) {
    QProcess child;
    child.setWorkingDirectory(m_dir->path());
    child.start(QCoreApplication::applicationFilePath(), {"--crash", how});
    if (!child.waitForFinished(60000)) return -1;
    return child.exitStatus() == QProcess::CrashExit ? child.exitCode() : 0;
}

void CrashHandlerTest::crashLeavesOwnerOnlyDump_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("signal");
    QTest::newRow("null write") << "segv" << SIGSEGV;
    QTest::newRow("abort") << "abort" << SIGABRT;
    QTest::newRow("illegal instruction") << "trap" << SIGILL;
    QTest::newRow("signal from outside") << "kill-segv" << SIGSEGV;
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV;
    QTest::newRow("stack overflow on a second thread") << "overflow-thread" << SIGSEGV;
}

void CrashHandlerTest::crashLeavesOwnerOnlyDump() {
    QFETCH(QString, how);
    QFETCH(int, signal);
    // The default action still runs: the process dies of the same signal.
    QCOMPARE(runChild(how), signal);

    const QFileInfo dump(m_dir->filePath("TavoClient.dmp"));
    QVERIFY(dump.exists());
    QVERIFY(dump.size() > 0);
    QCOMPARE(dump.permissions() &
                 ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
             QFile::Permissions());
    // The file holds the crashing thread's frames and can be read back.
    QFile file(dump.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const auto frames = boost::stacktrace::stacktrace::from_dump(bytes.constData(), bytes.size());
    QVERIFY(frames.size() > 2);
}

void CrashHandlerTest::olderDumpIsReplaced() {
    QFile old(m_dir->filePath("TavoClient.dmp"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(1 << 16, 'x'));
    old.close();
    QVERIFY(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                               QFile::ReadOther));

    QCOMPARE(runChild("segv"), SIGSEGV);
    const QFileInfo dump(old.fileName());
    QVERIFY(dump.size() > 0);
    QVERIFY(dump.size() < (1 << 16));
    QVERIFY(!(dump.permissions() & (QFile::ReadGroup | QFile::ReadOther)));
}

void CrashHandlerTest::symlinkIsNotFollowed() {
    const QString target = m_dir->filePath("elsewhere");
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    QVERIFY(QFile::link(target, m_dir->filePath("TavoClient.dmp")));

    QCOMPARE(runChild("segv"), SIGSEGV);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep"));
}

void CrashHandlerTest::fifoTakesNoDump_data() {
    QTest::addColumn<bool>("withReader");
    QTest::newRow("nobody reads: open must not block") << false;
    QTest::newRow("somebody reads: nothing is written to it") << true;
}

void CrashHandlerTest::fifoTakesNoDump() {
    QFETCH(bool, withReader);
    const QByteArray fifo = QFile::encodeName(m_dir->filePath("TavoClient.dmp"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = withReader ? ::open(fifo.constData(), O_RDONLY | O_NONBLOCK) : -1;
    QCOMPARE(reader >= 0, withReader);

    QCOMPARE(runChild("segv"), SIGSEGV);  // -1 if the handler hung
    QVERIFY(QFileInfo(m_dir->filePath("TavoClient.dmp")).exists());
    if (withReader) {
        char byte;
        QVERIFY(::read(reader, &byte, 1) <= 0);
        ::close(reader);
    }
}

int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "--crash") == 0) crash(argv[2]);
    QCoreApplication app(argc, argv);
    CrashHandlerTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "CrashHandlerTest.moc"
