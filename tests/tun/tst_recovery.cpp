// Taking back at start what an earlier run recorded: the exact commands, run
// newest first with the tool that made each change, each logged; what cannot
// be removed is logged and passed over; a state file that is missing or
// unusable stops nothing. Recording stand-ins for the tools; the real tools
// are in the end-to-end crash tests (tests/e2e/tst_crashrecovery.cpp).

#include "logrecorder.h"
#include "staterecord.h"
#include "toolrecorder.h"
#include "tundevice.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

using Change = stateRecord::cChange;

// A route entry whose destination, gateway, device and metric come back, in that order, as the
// arguments of kRouteRemoved.
const QByteArray kRoute =
    R"({"kind":"route","owner":"tun0","destination":"192.0.2.5/255.255.255.255","gateway":"192.168.77.1","device":"uplink0","metric":470})";
// Names only the device; removal turns tun0 into the resolvconf record name tun0.orbis.
const QByteArray kResolverRecord = R"({"kind":"resolver-record","owner":"tun0","device":"tun0"})";
// The connection name holds ")" followed by a quote, which would end a plain R"( literal early, so
// this literal uses the json delimiter.
const QByteArray kConnection = R"json({"kind":"connection","owner":"tun0","connection":"Orbis VPN Tunnel (tun0)"})json";
// The route string is kept whole as one field and comes back as a single nmcli argument.
const QByteArray kConnectionRoute =
    R"({"kind":"connection-route","owner":"tun0","connection":"Wired connection 1","device":"eth0","route":"192.0.2.5/32 192.168.1.1"})";

// Each expected call is the program followed by its arguments, joined by '|', the form
// mTools.calls() is compared in.
const QString kRouteRemoved = QStringLiteral(
    "ip|route|del|192.0.2.5/255.255.255.255|via|192.168.77.1|dev|uplink0|metric|470");
const QString kRecordRemoved = QStringLiteral("resolvconf|-d|tun0.orbis");
const QString kConnectionRemoved = QStringLiteral("nmcli|connection|del|Orbis VPN Tunnel (tun0)");
// One connection-route entry is taken back by two calls: the modify, then the reapply on its
// device.
const QStringList kConnectionRouteRemoved{
    QStringLiteral("nmcli|connection|modify|Wired connection 1|-ipv4.routes|192.0.2.5/32 192.168.1.1"),
    QStringLiteral("nmcli|device|reapply|eth0")};

QString statePath()
{
    return stateRecord::processRecordPath();
}

// Creates the parent directory first and truncates, so a shorter file leaves no tail of an earlier
// one; false on any short write.
bool writeState(const QByteArray &content)
{
    QDir().mkpath(QFileInfo(statePath()).path());
    QFile file(statePath());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Entries keep the given order, and the first listed is the oldest; stateOf({a, b}) gives
// {"changes":[a,b]}, and an empty list gives {"changes":[]}.
QByteArray stateOf(const QList<QByteArray> &entries)
{
    QByteArray list;
    for (const QByteArray &entry : entries)
        list += (list.isEmpty() ? "" : ",") + entry;
    return R"({"changes":[)" + list + "]}";
}

} // namespace

// Each test writes a state file, runs recovery once, and compares the tool calls recorded and the
// messages logged.
class tst_recovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void everyKindNewestFirst();
    void failedRemovalGoesOn();
    void toolAbsent();
    void connectionRemovedAsStale();
    void missingFile();
    void unusableFile();
    void invalidEntryLeftOut();
    void recordStartsEmpty();

private:
    void recover(const QStringList &removedConnections = {});

    toolRecorder mTools;
};

void tst_recovery::initTestCase()
{
    QVERIFY(qgetenv("ORBIS_IN_NAMESPACE") == "1");
    // Makes ip, nmcli and resolvconf recordable for every test.
    QVERIFY(mTools.standIns({"ip", "nmcli", "resolvconf"}));
}

void tst_recovery::init()
{
    // Forgets earlier calls, makes all three tools available again and deletes the state file, so
    // a test that writes none sees a missing file.
    mTools.clear();
    mTools.use(QStringLiteral("ip+nmcli+resolvconf"));
    QFile::remove(statePath());
}

void tst_recovery::recover(const QStringList &removedConnections)
{
    // Recovery is static and needs no opened device.
    tunDevice::recoverEarlierRun(removedConnections, nullptr);
}

void tst_recovery::everyKindNewestFirst()
{
    QVERIFY(writeState(stateOf({kRoute, kConnection, kConnectionRoute, kResolverRecord})));
    logRecorder log;
    recover();
    // Written as route, connection, connection route, resolver record; taken back in reverse, with
    // the resolver record first and the route last.
    QCOMPARE(mTools.calls(),
             (QStringList{kRecordRemoved} + kConnectionRouteRemoved + QStringList{kConnectionRemoved, kRouteRemoved}));
    QCOMPARE(log.messagesStartingWith("Removing "),
             (QStringList{"Removing resolver record of tun0 left by an earlier run",
                          "Removing route 192.0.2.5/32 192.168.1.1 of NetworkManager connection (Wired connection 1) "
                          "on eth0 left by an earlier run",
                          "Removing NetworkManager connection (Orbis VPN Tunnel (tun0)) left by an earlier run",
                          "Removing route 192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0 metric 470 left by "
                          "an earlier run"}));
    // A fully processed file is deleted.
    QVERIFY(!QFile::exists(statePath()));
}

// A change already gone makes its tool fail; the others are still taken back.
void tst_recovery::failedRemovalGoesOn()
{
    QVERIFY(writeState(stateOf({kRoute, kResolverRecord})));
    // Any resolvconf removal fails; the route written before it is still removed afterwards.
    mTools.failWhen(QStringLiteral("resolvconf -d *"));
    logRecorder log;
    recover();
    QCOMPARE(mTools.calls(), (QStringList{kRecordRemoved, kRouteRemoved}));
    QCOMPARE(log.messagesStartingWith("Unable to remove "),
             QStringList{"Unable to remove resolver record of tun0; it may have been gone already"});
    QVERIFY(!QFile::exists(statePath()));
}

void tst_recovery::toolAbsent()
{
    QVERIFY(writeState(stateOf({kRoute, kResolverRecord})));
    // With only ip available, resolvconf is never run and its entry is reported instead.
    mTools.use(QStringLiteral("ip"));
    logRecorder log;
    recover();
    QCOMPARE(mTools.calls(), QStringList{kRouteRemoved});
    QCOMPARE(log.messagesStartingWith("Unable to remove "),
             QStringList{"Unable to remove resolver record of tun0: its tool is not available"});
}

// Discovery deletes active tunnel connections before; no second deletion.
void tst_recovery::connectionRemovedAsStale()
{
    QVERIFY(writeState(stateOf({kConnection, kRoute})));
    // Naming the connection as already removed skips its nmcli deletion, while the route is still
    // taken back.
    recover({QStringLiteral("Orbis VPN Tunnel (tun0)")});
    QCOMPARE(mTools.calls(), QStringList{kRouteRemoved});
}

void tst_recovery::missingFile()
{
    logRecorder log;
    recover();
    QCOMPARE(mTools.calls(), QStringList());
    QCOMPARE(log.messages(QtDebugMsg).filter("No state file"),
             QStringList{"No state file " + statePath() + ": nothing left by an earlier run"});
    QVERIFY(!QFile::exists(statePath()));
}

// Logged, nothing run, and the file does not come back at the next start.
void tst_recovery::unusableFile()
{
    // Cutting to 40 bytes ends the text inside its first entry, so it cannot be parsed.
    QVERIFY(writeState(stateOf({kRoute}).left(40)));
    logRecorder log;
    recover();
    QCOMPARE(mTools.calls(), QStringList());
    QCOMPARE(log.messagesStartingWith("Ignoring state file " + statePath() + ": ").size(), 1);
    // Removed even though unreadable.
    QVERIFY(!QFile::exists(statePath()));
}

void tst_recovery::invalidEntryLeftOut()
{
    // Lacks the owner field, so this entry alone is skipped with one message; the entries around
    // it are still taken back.
    const QByteArray foreign = R"({"kind":"connection","connection":"Wired connection 1"})";
    QVERIFY(writeState(stateOf({kRoute, foreign, kResolverRecord})));
    logRecorder log;
    recover();
    QCOMPARE(mTools.calls(), (QStringList{kRecordRemoved, kRouteRemoved}));
    QCOMPARE(log.messagesStartingWith("Ignoring entry of state file ").size(), 1);
}

// What this run records afterwards is all the file holds.
void tst_recovery::recordStartsEmpty()
{
    QVERIFY(writeState(stateOf({kRoute, kResolverRecord})));
    // Recovery empties this process's record, so the one change added next is all that reads back.
    recover();
    Change record;
    record.kind = Change::ResolverRecord;
    record.device = QStringLiteral("tun3");
    QVERIFY(stateRecord::processRecord().add({record}));
    QList<Change> read;
    QString reason;
    QStringList skipped;
    QCOMPARE(stateRecord(statePath()).read(read, reason, skipped), stateRecord::Read);
    QCOMPARE(read.size(), 1);
    QCOMPARE(read.first().device, QStringLiteral("tun3"));
    // Leaves the record empty for later tests.
    QVERIFY(stateRecord::processRecord().clear());
}

QTEST_GUILESS_MAIN(tst_recovery)
#include "tst_recovery.moc"
