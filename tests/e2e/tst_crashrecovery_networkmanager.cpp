// The service binary killed with SIGKILL under the real NetworkManager (on a
// private bus) and started again: the tunnel's unsaved connection, its DNS
// servers in the resolver and the exclusion route taken through ip must all
// be gone once the new run listens, and the same request must be answered Ok.

#include "realtools.h"
#include "crashrecoveryfixture.h"
#include "servicefixture.h"

#include <memory>

#include <signal.h>

using namespace serviceFixture;

namespace {

// The name NetworkManager gives the service's unsaved connection for tun0; connections() prints
// one name per line, so a single such connection compares as this name plus a newline.
const QString kConnection = QStringLiteral("Orbis VPN Tunnel (tun0)");
// Added through ip rather than NetworkManager, so it does not go away with the interface and is
// still there after the kill until the new run removes it.
const QString kExclusionRoute = QStringLiteral("192.0.2.5 via 192.168.77.1 dev uplink0 metric 470");

// Calls the nmcli kept by keepOriginal, not the wrapper at /usr/bin/nmcli, so the test's own
// queries still run while a stall is installed on the wrapper (see the connection check while
// nmcli is stalled). Any failure is ignored and shows up only as missing output.
QString nmcliOutput(const QStringList &args)
{
    QString output;
    realTools::runProgram(originalTool("nmcli"), args, &output);
    return output;
}

// Every connection NetworkManager holds, active or not.
QString connections()
{
    // Terse output with only the NAME field gives one bare name per line, or an empty string when
    // there are none.
    return nmcliOutput({"-t", "-f", "NAME", "connection", "show"});
}

QString resolver()
{
    return readText("/etc/resolv.conf");
}

// Kernel routes left once the fake uplink's own routes are taken out, in kernelRoutes() order.
QStringList routesBeyondUplink()
{
    QStringList left;
    for (const QString &route : kernelRoutes()) {
        if (!uplinkRoutes().contains(route))
            left << route;
    }
    return left;
}

} // namespace

class tst_crashrecovery_networkmanager : public crashRecoveryFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void killedThenRestarted_data();
    void killedThenRestarted();

private:
    void verifyNothingLeft() override;

};

void tst_crashrecovery_networkmanager::initTestCase()
{
    // The originals must be kept before any test wraps them, and NetworkManager starts once for
    // every row, after the fake uplink exists.
    QVERIFY2(QFile::exists("/usr/bin/nmcli"), "nmcli is not installed (scripts/run-tests.sh installs network-manager)");
    QVERIFY(keepOriginal("ip", "/usr/bin/ip") && keepOriginal("nmcli", "/usr/bin/nmcli"));
    QVERIFY(addFakeUplink());
    QString error;
    QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
}

void tst_crashrecovery_networkmanager::cleanupTestCase()
{
    QString error;
    QVERIFY2(realTools::stopNetworkManager(error), qPrintable(error));
}

void tst_crashrecovery_networkmanager::init()
{
    // Reinstalled for each test because a stalled row replaces the nmcli wrapper.
    QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip") && wrapInstalled(mTools, "nmcli", "/usr/bin/nmcli"));
    startClean();
}

void tst_crashrecovery_networkmanager::cleanup()
{
    stopClean();
}

void tst_crashrecovery_networkmanager::verifyNothingLeft()
{
    // Each check on NetworkManager's state is retried until kWaitMs, because its clean-up of
    // routes and the resolver shows up only some time after the service acts.
    QTRY_COMPARE_WITH_TIMEOUT(kernelRoutes(), uplinkRoutes(), kWaitMs);
    QCOMPARE(connections(), QString());
    QTRY_VERIFY2_WITH_TIMEOUT(!resolver().contains("10.0.0."), qPrintable(resolver()), kWaitMs);
    QVERIFY(!QFile::exists(kStateFile));
}

void tst_crashrecovery_networkmanager::killedThenRestarted_data()
{
    QTest::addColumn<QString>("stall");
    QTest::newRow("after the configuration") << QString();
    // The connection exists but was never active: the clean-up of active
    // tunnel connections at start does not see it.
    QTest::newRow("while nmcli brings the connection up") << "nmcli connection up *";
}

void tst_crashrecovery_networkmanager::killedThenRestarted()
{
    QFETCH(QString, stall);
    {
        TunnelClient client;
        QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
        if (stall.isEmpty()) {
            QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
            QTRY_VERIFY2_WITH_TIMEOUT(resolver().contains("nameserver 10.0.0.1\n"), qPrintable(resolver()), kWaitMs);
        } else {
            // Same scheme as the crash-recovery test without NetworkManager. A matching call
            // writes its process id to kStalledMarker and sleeps 2 s before the real nmcli runs,
            // so the service can be killed while the connection is being brought up.
            const QByteArray answer = "stall='" + stall.toUtf8() + "'\n"
                                      "case \"$call\" in\n"
                                      "    $stall) echo $$ >" + kStalledMarker.toUtf8() + "; sleep 2 ;;\n"
                                      "esac\n"
                                      + toolRecorder::passTo(originalTool("nmcli"));
            QVERIFY(mTools.replaceInstalled("nmcli", "/usr/bin/nmcli", answer));
            client.sendCommand(TunnelClient::ConfigureTun, fullRequest());
            // The kill must come only once the stalled call has begun; otherwise the connection
            // might not exist yet.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(kStalledMarker), kWaitMs);
        }
        // The exclusion route already exists in both rows, so ip added it before nmcli was asked
        // to bring the connection up.
        QVERIFY(routesBeyondUplink().contains(kExclusionRoute));
        QCOMPARE(connections(), kConnection + QLatin1Char('\n'));
        killService();
    }
    // What the kernel and NetworkManager do of their own accord once the
    // interface is gone; the rest is left.
    QTRY_COMPARE_WITH_TIMEOUT(routesBeyondUplink(), QStringList{kExclusionRoute}, kWaitMs);
    // The unsaved connection outlives the killed process.
    QCOMPARE(connections(), kConnection + QLatin1Char('\n'));

    // A plain wrapper again, so the new run's nmcli calls do not stall; ip was never replaced.
    QVERIFY(wrapInstalled(mTools, "nmcli", "/usr/bin/nmcli"));
    startService();
    verifyNothingLeft();
    // Either log line counts: one is removal through the state file, the other the start-up search
    // for stale tunnel connections.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QByteArray output = mService->output();
                     return output.contains("Removing NetworkManager connection (Orbis VPN Tunnel (tun0)) left by an "
                                            "earlier run")
                            || output.contains("Found stale Orbis vpn connection (Orbis VPN Tunnel (tun0)), removing it");
                 },
                 kWaitMs),
             mService->output().constData());

    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    QTRY_VERIFY2_WITH_TIMEOUT(resolver().contains("nameserver 10.0.0.1\n"), qPrintable(resolver()), kWaitMs);
    // The new run adds the exclusion route again, as in the first run.
    QVERIFY(routesBeyondUplink().contains(kExclusionRoute));
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    verifyNothingLeft();
}

QTEST_GUILESS_MAIN(tst_crashrecovery_networkmanager)
#include "tst_crashrecovery_networkmanager.moc"
