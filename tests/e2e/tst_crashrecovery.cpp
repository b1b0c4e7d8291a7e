// The service binary killed with SIGKILL at several moments, then started
// again: the real ip and the real resolvconf (no NetworkManager), a fake
// uplink, and a client sending the same request before and after. What the
// killed run left (an exclusion route through the uplink, a resolver record)
// must be gone once the new run listens, the same request must be answered
// Ok, and its removal must leave routes and records as before the first run.

#include "realtools.h"
#include "crashrecoveryfixture.h"
#include "servicefixture.h"

#include <memory>

#include <signal.h>

using namespace serviceFixture;

namespace {

const QString kRecordDirectory = QStringLiteral("/run/resolvconf/interface");
// Where a stalled tool writes its process id.
const QString kExclusionRoute = QStringLiteral("192.0.2.5 via 192.168.77.1 dev uplink0 metric 470");
// Long enough for the test to kill the service meanwhile; a tool that lived on
// would make its change once this is over.
const int kStallSeconds = 2;

QStringList resolverRecords()
{
    return QDir(kRecordDirectory).entryList(QDir::Files);
}

// Routes and resolver records beyond those of the machine with only its uplink.
QStringList leftOnTheSystem()
{
    QStringList left;
    for (const QString &route : kernelRoutes()) {
        if (!uplinkRoutes().contains(route))
            left << route;
    }
    for (const QString &record : resolverRecords())
        left << "resolver record " + record;
    return left;
}

// The routes of fullRequest on tun0 in the kernel.
QStringList configuredRoutes()
{
    QStringList routes = uplinkRoutes()
                       + QStringList{"10.8.0.0/24 dev tun0", "10.10.0.0/16 via 10.8.0.1 dev tun0 metric 470",
                                     "192.0.2.0/24 via 10.8.0.1 dev tun0 metric 470", kExclusionRoute};
    routes.sort();
    return routes;
}

// A wrapper over the installed tool that records every call; a call matching
// `stallPattern` (a shell pattern on "tool args...") writes its process id to
// kStalledMarker and waits kStallSeconds before the real tool runs.
QByteArray stallingAnswer(const QString &tool, const QString &stallPattern)
{
    QByteArray answer;
    if (!stallPattern.isEmpty())
        answer += "stall='" + stallPattern.toUtf8() + "'\n"
                  "case \"$call\" in\n"
                  "    $stall) echo $$ >" + kStalledMarker.toUtf8() + "; sleep " + QByteArray::number(kStallSeconds)
                  + " ;;\n"
                  "esac\n";
    return answer + toolRecorder::passTo(originalTool(tool));
}

// Ended, or ended and waiting to be reaped by the test process, which is the
// namespace's first process and adopts every orphan.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

} // namespace

class tst_crashrecovery : public crashRecoveryFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void killedThenRestarted_data();
    void killedThenRestarted();
    void unrecordedRouteStays();
    void corruptStateFile_data();
    void corruptStateFile();

private:
    bool stallTool(const QString &pattern);
    void verifyNothingLeft() override;
};

void tst_crashrecovery::initTestCase()
{
    QString error;
    QVERIFY2(realTools::installResolvconf(error), qPrintable(error));
    for (const char *path : {"/usr/bin/nmcli", "/usr/sbin/nmcli"})
        QFile::remove(QString::fromLatin1(path));
    QVERIFY(keepOriginal("ip", "/usr/bin/ip") && keepOriginal("resolvconf", "/usr/sbin/resolvconf"));
    QVERIFY(addFakeUplink());
}

void tst_crashrecovery::init()
{
    QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip") && wrapInstalled(mTools, "resolvconf", "/usr/sbin/resolvconf"));
    startClean();
}

void tst_crashrecovery::cleanup()
{
    stopClean();
}

// The tool named first in the pattern stalls on matching calls from now on.
bool tst_crashrecovery::stallTool(const QString &pattern)
{
    const QString tool = pattern.section(QLatin1Char(' '), 0, 0);
    const QString installed = tool == QLatin1String("ip") ? QStringLiteral("/usr/bin/ip")
                                                          : QStringLiteral("/usr/sbin/resolvconf");
    return mTools.replaceInstalled(tool, installed, stallingAnswer(tool, pattern));
}

void tst_crashrecovery::verifyNothingLeft()
{
    QCOMPARE(kernelRoutes(), uplinkRoutes());
    QCOMPARE(resolverRecords(), QStringList());
    QVERIFY(!readText("/etc/resolv.conf").contains("10.0.0."));
    QVERIFY(!QFile::exists(kStateFile));
}

void tst_crashrecovery::killedThenRestarted_data()
{
    QTest::addColumn<QString>("stall");
    QTest::addColumn<bool>("stallWhileRemoving");
    QTest::addColumn<bool>("disconnectAtEnd");
    QTest::addColumn<QStringList>("leftByTheKill");

    const QStringList fullyConfigured{kExclusionRoute, "resolver record tun0.orbis"};
    QTest::newRow("after the configuration; DeconfigureTun at the end")
        << QString() << false << false << fullyConfigured;
    QTest::newRow("after the configuration; disconnect at the end") << QString() << false << true << fullyConfigured;
    // Recorded but not added: the tool must not add it after the service died.
    QTest::newRow("while ip adds the exclusion route")
        << "ip route add 192.0.2.5/*" << false << false << QStringList();
    QTest::newRow("while resolvconf registers the record")
        << "resolvconf -a *" << false << true << QStringList{kExclusionRoute};
    QTest::newRow("while ip removes the exclusion route")
        << "ip route del 192.0.2.5/*" << true << false << QStringList{kExclusionRoute};
}

void tst_crashrecovery::killedThenRestarted()
{
    QFETCH(QString, stall);
    QFETCH(bool, stallWhileRemoving);
    QFETCH(bool, disconnectAtEnd);
    QFETCH(QStringList, leftByTheKill);

    {
        TunnelClient client;
        QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
        if (!stallWhileRemoving && !stall.isEmpty()) {
            QVERIFY(stallTool(stall));
            client.sendCommand(TunnelClient::ConfigureTun, fullRequest());
        } else {
            QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
            QCOMPARE(kernelRoutes(), configuredRoutes());
        }
        if (stallWhileRemoving) {
            QVERIFY(stallTool(stall));
            client.sendCommand(TunnelClient::DeconfigureTun);
        }
        if (!stall.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(kStalledMarker), kWaitMs);
        QVERIFY(QFile::exists(kStateFile));
        killService();
    }
    if (!stall.isEmpty()) {
        const qint64 stalledTool = readText(kStalledMarker).trimmed().toLongLong();
        QTRY_VERIFY_WITH_TIMEOUT(processGone(stalledTool), kWaitMs);
        // Past the moment the stalled tool would have gone on.
        QTest::qWait(kStallSeconds * 1000 + 500);
    }
    QCOMPARE(leftOnTheSystem(), leftByTheKill);

    QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip") && wrapInstalled(mTools, "resolvconf", "/usr/sbin/resolvconf"));
    mTools.clearCalls();
    startService();
    verifyNothingLeft();
    if (leftByTheKill.contains(kExclusionRoute))
        QVERIFY(mService->waitForOutput(
            "Removing route 192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0 metric 470 left by an earlier run"));

    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    QCOMPARE(kernelRoutes(), configuredRoutes());
    QCOMPARE(resolverRecords(), QStringList{"tun0.orbis"});
    if (disconnectAtEnd) {
        client.socket().disconnectFromServer();
        QTRY_COMPARE_WITH_TIMEOUT(tunInterfaces(), QStringList(), kWaitMs);
    } else {
        QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    }
    verifyNothingLeft();
}

// A route the service did not make, to the same address through the same
// gateway with another metric, outlives the recovery of the service's own.
void tst_crashrecovery::unrecordedRouteStays()
{
    QVERIFY(runIp({"route", "add", "192.0.2.5", "via", "192.168.77.1", "dev", "uplink0", "metric", "100"}));
    {
        TunnelClient client;
        QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
        QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
        QVERIFY(kernelRoutes().contains(kExclusionRoute));
        killService();
    }
    startService();
    QCOMPARE(leftOnTheSystem(), QStringList{"192.0.2.5 via 192.168.77.1 dev uplink0 metric 100"});
    QVERIFY(runIp({"route", "del", "192.0.2.5", "via", "192.168.77.1", "dev", "uplink0", "metric", "100"}));
}

void tst_crashrecovery::corruptStateFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("cut short") << QByteArray(R"({"changes":[{"kind":"resolver-record","dev)")
                               << QByteArray("Ignoring state file /run/orbisclient/OrbisClientTunService.state: ");
    QTest::newRow("not JSON") << QByteArray("\x01\x02 garbage\n")
                              << QByteArray("Ignoring state file /run/orbisclient/OrbisClientTunService.state: ");
    QTest::newRow("an entry of another kind")
        << QByteArray(R"({"changes":[{"kind":"firewall-rule","device":"uplink0"}]})")
        << QByteArray("Ignoring entry of state file /run/orbisclient/OrbisClientTunService.state: unknown kind");
}

// Logged and passed over; the service starts, serves and records afresh.
void tst_crashrecovery::corruptStateFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, logged);
    QVERIFY(mService->stop());
    QDir().mkpath(QFileInfo(kStateFile).path());
    QFile file(kStateFile);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    file.close();
    mTools.clearCalls();

    startService();
    QVERIFY2(mService->waitForOutput(logged), mService->output().constData());
    QCOMPARE(mTools.calls(), QStringList());
    QVERIFY(!QFile::exists(kStateFile));
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    QVERIFY(QFile::exists(kStateFile));
    QCOMPARE(outcome(client.command(TunnelClient::CloseTun)), QStringLiteral("Ok"));
}

QTEST_GUILESS_MAIN(tst_crashrecovery)
#include "tst_crashrecovery.moc"
