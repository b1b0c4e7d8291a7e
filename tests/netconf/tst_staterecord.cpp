// The state record: what it writes where, that a rewrite replaces the file as
// a whole, that forgetting takes exactly one record per change, and what it
// makes of files it did not write (missing, unreadable, malformed).

#include "logrecorder.h"
#include "staterecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Removed in init, so each test starts with no directory and no state file.
const QString kDirectory = QStringLiteral("/run/orbisclient");
const QString kPath = kDirectory + QStringLiteral("/test.state");

using Change = stateRecord::cChange;

Change route(const QString &destination, unsigned short metric, const QString &owner = QStringLiteral("tun0"))
{
    Change change;
    change.kind = Change::Route;
    change.owner = owner;
    change.destination = destination;
    change.gateway = QStringLiteral("192.168.77.1");
    change.device = QStringLiteral("uplink0");
    change.metric = metric;
    return change;
}

// Owner and device are the same name.
Change resolverRecord(const QString &device)
{
    Change change;
    change.kind = Change::ResolverRecord;
    change.owner = device;
    change.device = device;
    return change;
}

Change connection(const QString &name)
{
    Change change;
    change.kind = Change::Connection;
    change.owner = QStringLiteral("tun0");
    change.connection = name;
    return change;
}

Change connectionRoute()
{
    Change change;
    change.kind = Change::ConnectionRoute;
    change.owner = QStringLiteral("tun0");
    change.connection = QStringLiteral("Wired connection 1");
    change.device = QStringLiteral("eth0");
    change.route = QStringLiteral("192.0.2.5/32 192.168.1.1");
    return change;
}

// Each description is prefixed with its owner, so comparisons also catch a change whose owner was
// lost or swapped.
QStringList descriptions(const QList<Change> &changes)
{
    QStringList texts;
    for (const Change &change : changes)
        texts << change.owner + QStringLiteral(": ") + change.description();
    return texts;
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    // "(missing)" stands in for a file that cannot be opened, so comparisons still have something
    // to differ on.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    // Parent directories are created first; true only when the whole content was written.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

mode_t modeOf(const QString &path)
{
    struct stat status;
    // Keeps the permission bits, including setuid, setgid and sticky; gives 0 when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

} // namespace

class tst_staterecord : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void writtenAndReadBack();
    void directoryAndModes();
    void rewriteReplacesTheWholeFile();
    void forgetTakesOneRecordPerChange();
    void nothingRecordedMeansNoFile();
    void unwritableFile();
    void processRecordIsNamedAfterTheExecutable();
    void unusableFiles_data();
    void unusableFiles();
    void invalidEntries_data();
    void invalidEntries();
};

void tst_staterecord::init()
{
    // Refuses to run outside the namespace, since the tests write under /run.
    QVERIFY(qgetenv("ORBIS_IN_NAMESPACE") == "1");
    QDir(kDirectory).removeRecursively();
}

void tst_staterecord::writtenAndReadBack()
{
    // One change of each kind, added in two calls, to check that the second add keeps the records
    // of the first.
    const QList<Change> changes{route("192.0.2.5/255.255.255.255", 470), resolverRecord("tun0"),
                                connection("Orbis VPN Tunnel (tun0)"), connectionRoute()};
    stateRecord record(kPath);
    QVERIFY(record.add(changes.mid(0, 2)));
    QVERIFY(record.add(changes.mid(2)));

    // A new process reads what the old one recorded, in the order recorded.
    QList<Change> read;
    QString reason;
    QStringList skipped;
    // A new stateRecord object, so the content comes from disk and not from the first object's
    // memory.
    QCOMPARE(stateRecord(kPath).read(read, reason, skipped), stateRecord::Read);
    QCOMPARE(descriptions(read), descriptions(changes));
    QCOMPARE(read.at(0).metric, static_cast<unsigned short>(470));
    QCOMPARE(skipped, QStringList());
    QCOMPARE(descriptions(read),
             (QStringList{"tun0: route 192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0 metric 470",
                          "tun0: resolver record of tun0", "tun0: NetworkManager connection (Orbis VPN Tunnel (tun0))",
                          "tun0: route 192.0.2.5/32 192.168.1.1 of NetworkManager connection (Wired connection 1) on eth0"}));
}

void tst_staterecord::directoryAndModes()
{
    // A umask of 077 would give 0700 and 0600, so the expected 0755 and 0644 show that the modes
    // are set regardless of it. The old mask is restored before any check can fail and return
    // early.
    const mode_t oldMask = ::umask(077);
    stateRecord record(kPath);
    const bool added = record.add({resolverRecord("tun0")});
    ::umask(oldMask);
    QVERIFY(added);
    QCOMPARE(modeOf(kDirectory), mode_t(0755));
    QCOMPARE(modeOf(kPath), mode_t(0644));
}

// A reader holding the old file sees it whole; the new content arrives under
// the same name as a new file; no temporary file stays behind.
void tst_staterecord::rewriteReplacesTheWholeFile()
{
    stateRecord record(kPath);
    QVERIFY(record.add({resolverRecord("tun0")}));
    const QByteArray before = fileContent(kPath);
    // Opened before the rewrite; pread afterwards still sees the old bytes only if the rewrite put
    // a new file in place instead of writing into this one.
    const int oldFile = ::open(QFile::encodeName(kPath).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(oldFile >= 0);

    QVERIFY(record.add({resolverRecord("tun1"), route("192.0.2.5/255.255.255.255", 470)}));
    QByteArray oldView(4096, '\0');
    const ssize_t size = ::pread(oldFile, oldView.data(), size_t(oldView.size()), 0);
    ::close(oldFile);
    QCOMPARE(oldView.left(int(size)), before);
    QVERIFY(fileContent(kPath) != before);
    // Only the record itself is left in the directory.
    QCOMPARE(QDir(kDirectory).entryList(QDir::Files), QStringList{"test.state"});
}

// Two tunnels may exclude the same address; each keeps its own record until
// it removes its route. A change never recorded takes nothing away.
void tst_staterecord::forgetTakesOneRecordPerChange()
{
    stateRecord record(kPath);
    // Two identical tun0 records and one tun1 record for the same address.
    QVERIFY(record.add({route("192.0.2.5/255.255.255.255", 470), route("192.0.2.5/255.255.255.255", 471, "tun1"),
                        route("192.0.2.5/255.255.255.255", 470)}));
    // Neither change was recorded, yet forget still reports success and all three records remain.
    QVERIFY(record.forget({route("192.0.2.9/255.255.255.255", 470), resolverRecord("tun0")}));
    QCOMPARE(record.changes().size(), 3);

    // The metric does not take part: removals name the route without it.
    QVERIFY(record.forget({route("192.0.2.5/255.255.255.255", 0)}));
    // One tun0 record went, the earlier of the two, while tun1's record for the same destination
    // stayed, so the owner takes part in the match.
    QCOMPARE(descriptions(record.changes()),
             (QStringList{"tun1: route 192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0 metric 471",
                          "tun0: route 192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0 metric 470"}));
    QList<Change> read;
    QString reason;
    QStringList skipped;
    // The file on disk matches the state in memory.
    QCOMPARE(stateRecord(kPath).read(read, reason, skipped), stateRecord::Read);
    QCOMPARE(descriptions(read), descriptions(record.changes()));
}

void tst_staterecord::nothingRecordedMeansNoFile()
{
    stateRecord record(kPath);
    QVERIFY(record.add({resolverRecord("tun0"), resolverRecord("tun1")}));
    QVERIFY(record.forget({resolverRecord("tun0")}));
    // One record is still left, so the file stays.
    QVERIFY(QFile::exists(kPath));
    QVERIFY(record.forget({resolverRecord("tun1")}));
    // Forgetting the last record deletes the file rather than writing an empty one.
    QVERIFY(!QFile::exists(kPath));

    QList<Change> read;
    QString reason;
    QStringList skipped;
    // A file that does not exist is reported as Missing, whereas an empty file is Unusable in
    // unusableFiles.
    QCOMPARE(record.read(read, reason, skipped), stateRecord::Missing);

    QVERIFY(record.add({resolverRecord("tun0")}));
    // clear also removes the file.
    QVERIFY(record.clear());
    QVERIFY(!QFile::exists(kPath));
}

// The record is kept in memory and written whole once writing works again;
// one episode of failures is one log line.
void tst_staterecord::unwritableFile()
{
    // A plain file where the directory belongs makes every write fail.
    QVERIFY(writeFile(kDirectory, "not a directory"));
    stateRecord record(kPath);
    logRecorder log;
    QVERIFY(!record.add({resolverRecord("tun0")}));
    QVERIFY(!record.add({resolverRecord("tun1")}));
    // Two failing adds produce a single log line.
    QCOMPARE(log.messagesStartingWith("Unable to write state file /run/orbisclient/test.state").size(), 1);

    QVERIFY(QFile::remove(kDirectory));
    // The two earlier changes were kept in memory, so this add writes all three.
    QVERIFY(record.add({resolverRecord("tun2")}));
    QList<Change> read;
    QString reason;
    QStringList skipped;
    QCOMPARE(stateRecord(kPath).read(read, reason, skipped), stateRecord::Read);
    QCOMPARE(read.size(), 3);
}

void tst_staterecord::processRecordIsNamedAfterTheExecutable()
{
    // The file is named after the test executable, with .state appended, in the same directory.
    QCOMPARE(stateRecord::processRecordPath(), QStringLiteral("/run/orbisclient/tst_staterecord.state"));
    QCOMPARE(stateRecord::processRecord().path(), stateRecord::processRecordPath());
}

void tst_staterecord::unusableFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("cut short") << QByteArray(R"({"changes":[{"kind":"resolver-record","device":"tun0"})");
    QTest::newRow("not JSON") << QByteArray("tun0.orbis\n");
    QTest::newRow("a list, not an object") << QByteArray(R"([{"kind":"resolver-record","device":"tun0"}])");
    QTest::newRow("no list of changes") << QByteArray(R"({"changes":{"kind":"resolver-record"}})");
    QTest::newRow("binary") << QByteArray("\0\xff\xfe{", 4);
}

void tst_staterecord::unusableFiles()
{
    QFETCH(QByteArray, content);
    QVERIFY(writeFile(kPath, content));
    QList<Change> read;
    QString reason;
    QStringList skipped;
    // Every row yields Unusable with a non-empty reason and no changes at all.
    QCOMPARE(stateRecord(kPath).read(read, reason, skipped), stateRecord::Unusable);
    QVERIFY(!reason.isEmpty());
    QCOMPARE(read.size(), 0);
}

// Each entry stands alone: a bad one is left out with its reason, the others
// are read.
void tst_staterecord::invalidEntries_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown kind") << QByteArray(R"({"kind":"firewall-rule"})") << "unknown kind";
    // An entry that is not an object gets the same reason as an unknown kind.
    QTest::newRow("not an object") << QByteArray("17") << "unknown kind";
    QTest::newRow("route without gateway")
        << QByteArray(R"({"kind":"route","destination":"192.0.2.5/32","device":"eth0","metric":1})") << "bad gateway";
    QTest::newRow("route to no address")
        << QByteArray(R"({"kind":"route","destination":"x/32","gateway":"1.2.3.4","device":"eth0","metric":1})")
        << "bad destination";
    // Values starting with a dash are refused as destinations.
    QTest::newRow("route with an option for a destination")
        << QByteArray(R"({"kind":"route","destination":"-6","gateway":"1.2.3.4","device":"eth0","metric":1})")
        << "bad destination";
    // Sixteen characters, one more than a Linux interface name can hold.
    QTest::newRow("route through a device name too long")
        << QByteArray(R"({"kind":"route","destination":"192.0.2.5/32","gateway":"1.2.3.4","device":"abcdefghijklmnop","metric":1})")
        << "bad device";
    // 65536 is one above the largest unsigned short.
    QTest::newRow("route metric out of range")
        << QByteArray(R"({"kind":"route","destination":"192.0.2.5/32","gateway":"1.2.3.4","device":"eth0","metric":65536})")
        << "bad metric";
    QTest::newRow("route without metric")
        << QByteArray(R"({"kind":"route","destination":"192.0.2.5/32","gateway":"1.2.3.4","device":"eth0"})")
        << "bad metric";
    // A device name that contains a path is refused.
    QTest::newRow("resolver record of a path") << QByteArray(R"({"kind":"resolver-record","device":"../x"})")
                                               << "bad device";
    QTest::newRow("connection not of a tunnel")
        << QByteArray(R"({"kind":"connection","connection":"Wired connection 1"})") << "not a tunnel connection";
    QTest::newRow("connection route without route")
        << QByteArray(R"({"kind":"connection-route","connection":"Wired connection 1","device":"eth0"})")
        << "bad route";
    QTest::newRow("unreachable route to an option")
        << QByteArray(R"({"kind":"unreachable-route","destination":"-all","metric":470})") << "bad destination";
    QTest::newRow("unreachable route without metric")
        << QByteArray(R"({"kind":"unreachable-route","destination":"::/1"})") << "bad metric";
}

void tst_staterecord::invalidEntries()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, reason);
    // The entry under test is placed between two valid resolver records, so it must be skipped
    // while the file as a whole still reads.
    QVERIFY(writeFile(kPath, R"({"changes":[{"kind":"resolver-record","device":"tun0"},)" + entry
                                 + R"(,{"kind":"resolver-record","device":"tun1"}]})"));
    QList<Change> read;
    QString fileReason;
    QStringList skipped;
    QCOMPARE(stateRecord(kPath).read(read, fileReason, skipped), stateRecord::Read);
    // Entries without an owner are read back with an empty one, hence the leading colon.
    QCOMPARE(descriptions(read), (QStringList{": resolver record of tun0", ": resolver record of tun1"}));
    QCOMPARE(skipped.size(), 1);
    // Each skipped item starts with its reason followed by a colon.
    QVERIFY2(skipped.first().startsWith(reason + ": "), qPrintable(skipped.first()));
}

QTEST_GUILESS_MAIN(tst_staterecord)
#include "tst_staterecord.moc"
