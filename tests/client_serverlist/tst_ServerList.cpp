// The remembered boxes: reading the file's array, bringing a box to the front,
// removing, and the binary JSON file itself, including damaged files and failed writes.

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServerList.h"

using Info = ServerList::ServerInfo;

namespace {
// Box number n; numbers of 100 and above are boxes not in any starting list.
Info box(int n) {
    Info info;
    // The number is the last part of the address, which is where numbers() finds it again.
    info.ipv4 = QStringLiteral("192.168.1.%1").arg(n);
    info.port = quint16(7000 + n);
    info.name = QStringLiteral("会议室 %1").arg(n);
    // Padded with zeros to six digits: box 7 has the serial SN-000007.
    info.serial = QStringLiteral("SN-%1").arg(n, 6, 10, QLatin1Char('0'));
    // The file stores no version and loaded entries get the expected one. With another value here,
    // a box read back would not equal the box written.
    info.version = ServerList::kExpectedVersion;
    return info;
}

QList<int> numbers(const ServerList& list) {
    QList<int> result;
    for (int i = 0; i < list.count(); ++i) result << list.at(i).ipv4.section('.', 3).toInt();
    return result;
}

// Goes from the last number to the first, because a new box is put in front: for {5, 1, 4} it adds
// 4, then 1, then 5. The list must not hold these boxes yet and the numbers must differ, since a
// known box is swapped instead.
void fill(ServerList& list, const QList<int>& boxes) {
    for (int i = boxes.size() - 1; i >= 0; --i) list.bringToFront(box(boxes[i]));
}

// A file that can't be opened reads as empty bytes, so a comparison with real contents fails for a
// missing file too.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Puts the lowest byte first whatever the machine's own byte order is: 0x12345678 becomes 78 56 34
// 12.
QByteArray le32(quint32 v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    return QByteArray(b, 4);
}

// A container of the binary form: size, count word, table offset, then `data`
// and the table.
QByteArray container(bool object, const QByteArray& data, const QList<quint32>& table) {
    // The three header words take 12 bytes, so the data starts at offset 12 and the table follows
    // it. With 8 bytes of data and one table word, the table is at 20 and the size is 24.
    const quint32 tableOffset = quint32(12 + data.size());
    // The count is shifted left by one to leave the lowest bit for the kind, 1 for an object and 0
    // for an array. One array element gives the word 2.
    QByteArray c = le32(tableOffset + 4 * quint32(table.size())) +
                   le32(quint32(table.size()) << 1 | (object ? 1 : 0)) + le32(tableOffset) + data;
    for (quint32 word : table) c += le32(word);
    return c;
}

// The tag and the word after it take 8 bytes, so the root container's size field is at bytes 8 to
// 11 of the file. Offsets inside containers count from the container's own start, not from the
// file's.
QByteArray document(const QByteArray& root) { return QByteArray("qbjs") + le32(1) + root; }

// Value words: type in bits 0..2, offset of the data in bits 5..31.
quint32 arrayAt(quint32 offset) { return 4 | offset << 5; }

// `depth` nested arrays, each holding its child twice: 2^depth values to anyone
// who follows every offset.
QByteArray sharedChildren(int depth) {
    // Both table words hold offset 12, so the child is stored once and a level adds only 20 bytes.
    // Depth 40 is a file of 8 + 12 + 40 * 20 = 820 bytes that stands for 2^40 innermost arrays.
    QByteArray c = container(false, QByteArray(), {});
    for (int i = 0; i < depth; ++i) c = container(false, c, {arrayAt(12), arrayAt(12)});
    return document(c);
}

// Makes every write of this process past `bytes` fail, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write return an error that the code under test can handle.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without special rights.
        limit.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // The limit is lifted before the signal handler comes back. In the other order a write in
    // between could still end the process.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};
}  // namespace

// The tests share nothing but the folder pointer. QTest calls init() before each test function and
// each data row, so a file left by one row can't be seen by the next.
class tst_ServerList : public QObject {
    Q_OBJECT
private slots:
    void init() {
        // Assigning the new folder destroys the old QTemporaryDir, which removes its folder and
        // contents.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }
    void metaType();
    void equality_data();
    void equality();
    void load_data();
    void load();
    void toJsonArrayHasExactlyFourMembers();
    void bringToFront_data();
    void bringToFront();
    void removeAt_data();
    void removeAt();
    void roundTripThroughTheFile();
    void keptInFileEveryChangeIsWritten();
    void noFileGivesEmptyListAndWritesEmptyArray();
    void topLevelObjectGivesEmptyList();
    void damagedFile_data();
    void damagedFile();
    void everyTruncationGivesEmptyList();
    void flippedBytesAreReadSafely();
    void failedWriteLeavesOldFile_data();
    void failedWriteLeavesOldFile();
    void everyKindOfValueReadsAsWritten();
    void notARegularFile_data();
    void notARegularFile();

private:
    // Only composes the name and creates nothing, so a test starts without a list file until it
    // writes one.
    QString path() const { return m_dir->filePath(QStringLiteral("server_list.dat")); }
    std::unique_ptr<QTemporaryDir> m_dir;  // a fresh one per test
};

void tst_ServerList::metaType() {
    const int id = qRegisterMetaType<Info>();
    // Looking the type up by its full name must give the same id as registering it through the
    // alias, since queued signals find their argument types by name.
    QCOMPARE(QMetaType::type("ServerList::ServerInfo"), id);
    const QVariant carried = QVariant::fromValue(box(4));
    QVERIFY(carried.value<Info>() == box(4));
}

void tst_ServerList::equality_data() {
    QTest::addColumn<Info>("other");
    QTest::addColumn<bool>("equal");
    Info same = box(1);
    QTest::newRow("same") << same << true;
    // Each copy starts equal to box(1) and is changed in one field, so a comparison that leaves
    // out a field fails the row for it.
    Info ip = box(1), port = box(1), name = box(1), serial = box(1), version = box(1),
         caseOnly = box(1);
    ip.ipv4 = "192.168.1.10";
    port.port = 7002;
    name.name = "会议室 2";
    serial.serial += ' ';
    version.version = 0x02000004;
    caseOnly.serial = caseOnly.serial.toLower();
    QTest::newRow("address") << ip << false;
    QTest::newRow("port") << port << false;
    QTest::newRow("name") << name << false;
    QTest::newRow("serial") << serial << false;
    QTest::newRow("version") << version << false;
    QTest::newRow("texts compare exactly") << caseOnly << false;
}

void tst_ServerList::equality() {
    QFETCH(Info, other);
    QFETCH(bool, equal);
    QCOMPARE(box(1) == other, equal);
    // The two operators are checked separately, as one could be right while the other is not.
    QCOMPARE(box(1) != other, !equal);
}

void tst_ServerList::load_data() {
    QTest::addColumn<QJsonArray>("array");
    QTest::addColumn<QStringList>("expected");  // "ipv4|port|name|serial" per entry

    const QJsonObject full{
        {"ipv4", "10.0.0.7"}, {"port", 7001}, {"name", "会议室"}, {"serial", "A17"}};
    QTest::newRow("entries in order")
        << QJsonArray{full,
                      QJsonObject{{"ipv4", "10.0.0.8"}, {"port", 0}, {"name", ""}, {"serial", "B"}}}
        << QStringList{"10.0.0.7|7001|会议室|A17", "10.0.0.8|0||B"};
    QTest::newRow("empty array") << QJsonArray() << QStringList();
    // 70000 - 65536 is 4464, 65536 leaves 0, and 131071 is 65536 + 65535.
    QTest::newRow("port above 65535 keeps its low 16 bits")
        << QJsonArray{QJsonObject{{"port", 70000}}, QJsonObject{{"port", 65536}},
                      QJsonObject{{"port", 131071}}}
        << QStringList{"|4464||", "|0||", "|65535||"};
    QTest::newRow("negative port keeps its low 16 bits")
        << QJsonArray{QJsonObject{{"port", -1}}} << QStringList{"|65535||"};
    // A value of the wrong type counts as missing: the port written as the text "7001" gives 0 and
    // is not parsed.
    QTest::newRow("wrong member types")
        << QJsonArray{QJsonObject{
               {"ipv4", 10}, {"port", "7001"}, {"name", true}, {"serial", QJsonArray{"x"}}}}
        << QStringList{"|0||"};
    QTest::newRow("missing members")
        << QJsonArray{QJsonObject{{"name", "only"}}} << QStringList{"|0|only|"};
    // Such elements become blank entries and are not skipped, so the entries keep the positions
    // they have in the array.
    QTest::newRow("elements that are not objects")
        << QJsonArray{"10.0.0.1", 7, QJsonValue(), full}
        << QStringList{"|0||", "|0||", "|0||", "10.0.0.7|7001|会议室|A17"};
    QJsonObject extra = full;
    extra.insert("version", 42);
    QTest::newRow("other members are ignored")
        << QJsonArray{extra} << QStringList{"10.0.0.7|7001|会议室|A17"};
}

void tst_ServerList::load() {
    QFETCH(QJsonArray, array);
    QFETCH(QStringList, expected);

    const ServerList list(array);
    QStringList got;
    for (int i = 0; i < list.count(); ++i) {
        const Info& info = list.at(i);
        // Name and serial go in through one call, so that a percent sign followed by a digit in
        // the name is not taken for a place to fill.
        got << QStringLiteral("%1|%2|%3|%4")
                   .arg(info.ipv4)
                   .arg(info.port)
                   .arg(info.name, info.serial);
        // The file holds no version: remembered boxes count as the expected one.
        QCOMPARE(info.version, ServerList::kExpectedVersion);
    }
    QCOMPARE(got, expected);

    // load appends to what is there.
    ServerList twice(array);
    // No duplicates are filtered out here: loading the same two boxes twice gives four entries.
    twice.load(array);
    QCOMPARE(twice.count(), 2 * expected.size());
}

void tst_ServerList::toJsonArrayHasExactlyFourMembers() {
    ServerList list;
    fill(list, {3, 1, 2});
    Info odd = box(9);
    // The highest port would come out as -1 if it passed through a signed 16-bit number.
    odd.port = 65535;
    list.bringToFront(odd);
    const QJsonArray array = list.toJsonArray();
    QCOMPARE(array.size(), 4);
    const QList<int> order{9, 3, 1, 2};
    for (int i = 0; i < array.size(); ++i) {
        const QJsonObject object = array[i].toObject();
        // QJsonObject returns its keys sorted, so this holds whatever order they were inserted in.
        // It also proves that no version is written.
        QCOMPARE(object.keys(), (QStringList{"ipv4", "name", "port", "serial"}));
        const Info expected = order[i] == 9 ? odd : box(order[i]);
        QCOMPARE(object["ipv4"].toString(), expected.ipv4);
        QVERIFY(object["port"].isDouble());
        QCOMPARE(object["port"].toInt(), int(expected.port));
        QCOMPARE(object["name"].toString(), expected.name);
        QCOMPARE(object["serial"].toString(), expected.serial);
    }
}

// The results column holds what bringToFront returns: the old index of a known box, or the new
// count when the box was added. From an empty list, 1 returns count 1, 2 returns count 2, and 1
// again returns its old index 1.
void tst_ServerList::bringToFront_data() {
    QTest::addColumn<QList<int>>("initial");
    QTest::addColumn<QList<int>>("chosen");
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QList<int>>("final");

    QTest::newRow("A, B, A gives A, B")
        << QList<int>{} << QList<int>{1, 2, 1} << QList<int>{1, 2, 1} << QList<int>{1, 2};
    // The chosen box changes places with the first and the ones between stay put: {1, 2, 3, 4, 5}
    // becomes {3, 2, 1, 4, 5}, not {3, 1, 2, 4, 5}.
    QTest::newRow("third of five swaps with the first")
        << QList<int>{1, 2, 3, 4, 5} << QList<int>{3} << QList<int>{2} << QList<int>{3, 2, 1, 4, 5};
    QTest::newRow("last of five swaps with the first")
        << QList<int>{1, 2, 3, 4, 5} << QList<int>{5} << QList<int>{4} << QList<int>{5, 2, 3, 4, 1};
    QTest::newRow("the first stays")
        << QList<int>{1, 2, 3} << QList<int>{1} << QList<int>{0} << QList<int>{1, 2, 3};
    QTest::newRow("a new box goes in front")
        << QList<int>{1, 2, 3} << QList<int>{100} << QList<int>{4} << QList<int>{100, 1, 2, 3};
}

void tst_ServerList::bringToFront() {
    QFETCH(QList<int>, initial);
    QFETCH(QList<int>, chosen);
    QFETCH(QList<int>, results);
    QFETCH(QList<int>, final);

    ServerList list;
    fill(list, initial);
    // Confirms the starting order first, as fill() itself relies on bringToFront.
    QCOMPARE(numbers(list), initial);
    QList<int> got;
    for (int n : chosen) got << list.bringToFront(box(n));
    QCOMPARE(got, results);
    QCOMPARE(numbers(list), final);
}

void tst_ServerList::removeAt_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QList<int>>("final");
    QTest::newRow("first") << 0 << QList<int>{2, 3};
    QTest::newRow("middle") << 1 << QList<int>{1, 3};
    QTest::newRow("last") << 2 << QList<int>{1, 2};
    // Valid indexes run from 0 to count - 1. The nearest values outside, -1 and 3 for three boxes,
    // must leave the list as it is.
    QTest::newRow("negative is ignored") << -1 << QList<int>{1, 2, 3};
    QTest::newRow("count is ignored") << 3 << QList<int>{1, 2, 3};
}

void tst_ServerList::removeAt() {
    QFETCH(int, index);
    QFETCH(QList<int>, final);
    ServerList list;
    fill(list, {1, 2, 3});
    list.removeAt(index);
    QCOMPARE(numbers(list), final);
}

void tst_ServerList::roundTripThroughTheFile() {
    ServerList list;
    fill(list, {5, 1, 4});
    QVERIFY(list.writeFile(path()));
    // The file is the list's array in Qt's binary JSON, byte for byte.
    QCOMPARE(readAll(path()), QJsonDocument(list.toJsonArray()).toBinaryData());

    const ServerList back(ServerList::readFile(path()));
    QCOMPARE(back.count(), 3);
    // Compares whole boxes, version included, which works because box() uses the version that
    // loading fills in.
    for (int i = 0; i < back.count(); ++i) QVERIFY(back.at(i) == list.at(i));

    // A later write replaces the file; deleted entries are gone from it.
    list.removeAt(1);
    QVERIFY(list.writeFile(path()));
    QCOMPARE(numbers(ServerList(ServerList::readFile(path()))), (QList<int>{5, 4}));
    // The list file must be the only file in the folder, so a temporary file left by writing would
    // show up here.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{"server_list.dat"});
}

void tst_ServerList::keptInFileEveryChangeIsWritten() {
    ServerList list;
    fill(list, {5, 1});
    // Until keepInFile names a path, changes stay in memory.
    QVERIFY(!QFile::exists(path()));
    list.keepInFile(path());
    const auto inFile = [this] { return numbers(ServerList(ServerList::readFile(path()))); };

    list.bringToFront(box(100));  // a new box
    QCOMPARE(inFile(), (QList<int>{100, 5, 1}));
    list.bringToFront(box(1));  // one moved to the front
    // Box 1 was last in {100, 5, 1} and swaps with 100.
    QCOMPARE(inFile(), (QList<int>{1, 5, 100}));
    list.removeAt(1);
    QCOMPARE(inFile(), (QList<int>{1, 100}));

    // What changes nothing writes nothing.
    QVERIFY(QFile::remove(path()));
    // Box 1 is already first, and index 7 below is past the two entries left. With the file
    // deleted beforehand, any write would show by its coming back.
    list.bringToFront(box(1));
    list.removeAt(7);
    QVERIFY(!QFile::exists(path()));
    // Nor is anything but a regular file written over (writeFile's rule).
    QVERIFY(QFile::link(m_dir->filePath("elsewhere"), path()));
    // This removal does change the list and so leads to a write. Following the link would create
    // its missing target.
    list.removeAt(0);
    QVERIFY(!QFile::exists(m_dir->filePath("elsewhere")));
    QVERIFY(QFileInfo(path()).isSymLink());
}

void tst_ServerList::noFileGivesEmptyListAndWritesEmptyArray() {
    QVERIFY(!QFile::exists(path()));
    ServerList list(ServerList::readFile(path()));
    QCOMPARE(list.count(), 0);
    QVERIFY(list.writeFile(path()));
    const QByteArray bytes = readAll(path());
    // 8 bytes before the root plus the 12 header bytes of a container without data or table.
    QCOMPARE(bytes.size(), 20);  // header and an empty array, not a 0-byte file
    const QJsonDocument document = QJsonDocument::fromBinaryData(bytes, QJsonDocument::Validate);
    QVERIFY(document.isArray());
    QVERIFY(document.array().isEmpty());
}

void tst_ServerList::topLevelObjectGivesEmptyList() {
    const QJsonObject object{{"ipv4", "10.0.0.7"}, {"port", 7001}, {"name", "x"}, {"serial", "y"}};
    // The document is valid and its object has a box's members, yet it must not be taken for a
    // list of one box.
    QVERIFY(writeAll(path(), QJsonDocument(object).toBinaryData()));
    QCOMPARE(ServerList::readFile(path()), QJsonArray());
}

void tst_ServerList::damagedFile_data() {
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("JSON text is not the binary form")
        << QByteArray(R"([{"ipv4":"10.0.0.7","port":7001}])");
    // The noise differs from run to run, with sizes from shorter than the tag up to 64 KiB.
    auto* random = QRandomGenerator::global();
    for (int size : {3, 12, 16, 64, 1000, 65536}) {
        QByteArray noise(size, Qt::Uninitialized);
        for (char& c : noise) c = char(random->bounded(256));
        QTest::newRow(qPrintable(QStringLiteral("random %1 bytes").arg(size))) << noise;
    }
    // A good header and length with garbage behind it.
    ServerList list;
    fill(list, {1, 2, 3});
    QByteArray good = QJsonDocument(list.toJsonArray()).toBinaryData();
    QByteArray garbled = good;
    // Bytes 0 to 11, which are the tag, the word after it and the root's size, stay as written, so
    // the damage is met only further in.
    for (int i = 12; i < garbled.size(); ++i) garbled[i] = char(0xff);
    QTest::newRow("good header, garbled body") << garbled;
    QByteArray huge = good;
    // With the lowest byte first this is a size of 0x7fffffff, far more than the file holds but
    // without a wrap in 32 bits.
    huge[8] = char(0xff), huge[9] = char(0xff), huge[10] = char(0xff), huge[11] = char(0x7f);
    QTest::newRow("size field past the end") << huge;

    // Sizes near 4 GiB wrap a 32-bit bound check (8 + size); Qt's reader then read
    // far past the buffer and crashed the program at every start.
    QTest::newRow("root size 0xFFFFFFFF (21 bytes)")
        << QByteArray("qbjs\1\0\0\0\377\377\377\377\377\377\0\0\0\0\0\1\0", 21);
    QByteArray wrapped = good;
    // The size becomes 0xfffffffa. Adding the 8 bytes before the root gives 2 in 32 bits, which
    // would pass as being within the file.
    wrapped[8] = char(0xfa), wrapped[9] = char(0xff), wrapped[10] = char(0xff), wrapped[11] = char(0xff);
    QTest::newRow("root size wraps to just below the file size") << wrapped;
    QTest::newRow("table offset 0xFFFFFFFF")
        << document(le32(20) + le32(2) + le32(0xffffffff) + le32(0) + le32(0));
    // Four bytes for each of 2^31 - 1 entries is 0xfffffffc in 32 bits, and with the table offset
    // 12 the sum wraps to 8, which is less than the container's size of 20.
    QTest::newRow("count 2^31 - 1 in a 20-byte array")
        << document(le32(20) + le32(0xfffffffe) + le32(12) + le32(0) + le32(0));
    // The outer array is well formed. Only the array header stored at its offset 12 claims the
    // impossible size, so children need the same checks as the root.
    QTest::newRow("nested array size 0xFFFFFFFF")
        << document(container(false, le32(0xffffffff) + le32(0) + le32(12), {arrayAt(12)}));
    // Type 3 is a string, and without bit 3 set it is the UTF-16 form, whose data begins with a
    // 32-bit length.
    QTest::newRow("UTF-16 string length 0xFFFFFFFF")
        << document(container(false, le32(0xffffffff), {3 | 12 << 5}));
    QTest::newRow("Latin-1 string past the table")
        << document(container(false, QByteArray("\xff\x00ab", 4), {3 | 8 | 12 << 5}));
    // Type 2 is a double and its offset is 4, though data can't begin before byte 12.
    QTest::newRow("data offset inside the container header")
        << document(container(false, QByteArray(8, 0), {2 | 4 << 5}));
    // The value word has type 4, an array, but the container it points to has the object bit set.
    QTest::newRow("object where the value says array")
        << document(container(false, container(true, QByteArray(), {}), {arrayAt(12)}));
    QTest::newRow("unknown value type 6") << document(container(false, QByteArray(), {6}));
    // An object entry is a value word followed by its key, here a 16-bit length of 1, the letter
    // and one byte of padding. That makes 8 bytes, so the two entries lie at offsets 12 and 20.
    QByteArray keyB = le32(1 << 4) + QByteArray("\x01\x00" "b\x00", 4);
    QByteArray keyA = le32(1 << 4) + QByteArray("\x01\x00" "a\x00", 4);
    // The table lists b before a. Keys have to be in ascending order, because lookup by key in
    // this form is a binary search.
    QTest::newRow("object keys out of order")
        << document(container(false, container(true, keyB + keyA, {12, 20}), {5 | 12 << 5}));
    QTest::newRow("children shared 40 levels deep") << sharedChildren(40);
    QTest::newRow("nesting deeper than 64") << [] {
        // Each level holds one child and nothing is shared, so the depth of 70 levels around the
        // innermost array is the only thing wrong.
        QByteArray c = container(false, QByteArray(), {});
        for (int i = 0; i < 70; ++i) c = container(false, c, {arrayAt(12)});
        return document(c);
    }();
}

void tst_ServerList::damagedFile() {
    QFETCH(QByteArray, bytes);
    QVERIFY(writeAll(path(), bytes));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(ServerList(ServerList::readFile(path())).count(), 0);
    // Rejected on sight, not after following shared offsets for ever.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void tst_ServerList::everyTruncationGivesEmptyList() {
    ServerList list;
    fill(list, {1, 2, 3, 4});
    const QByteArray good = QJsonDocument(list.toJsonArray()).toBinaryData();
    // Stops one short of the full size, so each proper prefix is tried, from no bytes to all but
    // the last.
    for (int length = 0; length < good.size(); ++length) {
        QVERIFY(writeAll(path(), good.left(length)));
        QVERIFY2(ServerList::readFile(path()).isEmpty(),
                 qPrintable(QStringLiteral("length %1").arg(length)));
    }
    // The whole file must still read as four boxes. This shows that the empty results above come
    // from the cut and not from a bad sample.
    QVERIFY(writeAll(path(), good));
    QCOMPARE(ServerList::readFile(path()).size(), 4);
}

void tst_ServerList::flippedBytesAreReadSafely() {
    ServerList list;
    fill(list, {1, 2, 3});
    const QByteArray good = QJsonDocument(list.toJsonArray()).toBinaryData();
    for (int i = 0; i < good.size(); ++i) {
        // For each byte the lowest bit, the highest bit and then all eight bits are flipped.
        for (char mask : {char(0x01), char(0x80), char(0xff)}) {
            QByteArray bad = good;
            bad[i] = char(bad[i] ^ mask);
            QVERIFY(writeAll(path(), bad));
            // Either rejected, or a list no longer than what was written.
            const ServerList read(ServerList::readFile(path()));
            // An empty list can't be demanded, since a flipped byte inside a name may still leave
            // a valid file with another text in it.
            QVERIFY2(read.count() <= 3, qPrintable(QStringLiteral("byte %1").arg(i)));
        }
    }
}

void tst_ServerList::failedWriteLeavesOldFile_data() {
    QTest::addColumn<bool>("diskFull");
    QTest::newRow("disk full during the write") << true;
    QTest::newRow("folder gone") << false;
}

void tst_ServerList::failedWriteLeavesOldFile() {
    QFETCH(bool, diskFull);
    ServerList old;
    fill(old, {1, 2});
    QVERIFY(old.writeFile(path()));
    const QByteArray before = readAll(path());

    ServerList bigger;
    // Twelve boxes need far more than the 64 bytes allowed below, so the write is sure to run into
    // the limit.
    fill(bigger, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    bool written = true;
    if (diskFull) {
        // Lives only in this block, so the limit is gone again before the checks below and before
        // QTest writes its own output.
        FileSizeLimit limit(64);
        QVERIFY(limit.ok());
        written = bigger.writeFile(path());
    } else {
        // The folder "gone" does not exist, so no file can be created there.
        written = bigger.writeFile(m_dir->filePath(QStringLiteral("gone/server_list.dat")));
    }
    QVERIFY(!written);
    QCOMPARE(readAll(path()), before);
    // A failed write must not leave a half-written temporary file beside the list either.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList{"server_list.dat"});
}

void tst_ServerList::everyKindOfValueReadsAsWritten() {
    // What Qt writes, read back by the program's reader: every type, both string
    // forms (Latin-1 and UTF-16) for values and keys, whole numbers inside and
    // outside the 27 bits kept in the value word, nesting, empty containers.
    QJsonObject inner{{"ключ", "значение"}, {"empty", ""}, {"list", QJsonArray{1, 2.5, "x"}}};
    QJsonObject box{{"ipv4", "10.0.0.7"}, {"port", 7001},      {"name", "会议室"},
                    {"serial", "SN-1"},   {"flag", true},      {"off", false},
                    {"none", QJsonValue()}, {"big", 1 << 30},   {"negative", -67108864},
                    {"half", 0.5},        {"inner", inner},    {"no members", QJsonObject()}};
    // The number 1 << 30 needs more than 27 bits, and -67108864 is -2^26, the lowest value that a
    // signed 27-bit field can hold.
    const QJsonArray written{box, QJsonArray(), QJsonArray{QJsonArray{QJsonArray{"deep"}}}, -1, "last"};
    QVERIFY(writeAll(path(), QJsonDocument(written).toBinaryData()));
    QCOMPARE(ServerList::readFile(path()), written);
}

void tst_ServerList::notARegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("FIFO") << "fifo";
}

void tst_ServerList::notARegularFile() {
    // The list file's place holds something planted there; reading gives an empty
    // list without blocking, writing leaves it (and whatever it points to) alone.
    QFETCH(QString, kind);
    const QString target = m_dir->filePath(QStringLiteral("elsewhere"));
    const QByteArray targetBytes("keep me");
    // Only the "link" row creates the target. The "dangling" row makes the same symbolic link
    // below but leaves its target missing.
    if (kind == "link") QVERIFY(writeAll(target, targetBytes));
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
    else
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path()).constData()), 0);

    if (kind != "link") QCOMPARE(ServerList::readFile(path()), QJsonArray());
    ServerList list;
    fill(list, {1, 2});
    // Has to come before the call that warns. QTest also fails the test if the message never
    // arrives, so the warning itself is checked.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("server_list.dat is .*not a regular file"));
    QVERIFY(!list.writeFile(path()));

    const QFileInfo info(path());
    // What was planted must still be there as it was, a link or a FIFO, and not replaced by a
    // regular file.
    QCOMPARE(info.isSymLink(), kind != "fifo");
    if (kind == "link") QCOMPARE(readAll(target), targetBytes);
    if (kind == "dangling") QVERIFY(!QFile::exists(target));
    // QDir::System is needed to list FIFOs and dangling links, which QDir::Files alone leaves out.
    // The "link" row counts two entries, the link and its target; the others have one.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::System).size(), kind == "link" ? 2 : 1);
}

// Nothing here draws, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(tst_ServerList)
#include "tst_ServerList.moc"
