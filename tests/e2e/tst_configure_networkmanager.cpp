// ConfigureTun, its reconfigurations and the removal of a tunnel, end to end,
// when NetworkManager is there: the service binary with the real ip and a
// recording stand-in for nmcli (the exact argument lists), and once with the
// real NetworkManager on a private bus (what it makes of them in the kernel
// and the resolver).

#include "realtools.h"
#include "servicefixture.h"

#include <memory>

using namespace serviceFixture;

namespace {

// The connection the service creates for tun0. Every nmcli call the tests expect names it.
const QString kConnection = QStringLiteral("Orbis VPN Tunnel (tun0)");

// Answers the service's start-up queries as a running NetworkManager 1.42
// without active connections; everything else succeeds.
const QByteArray kNmcliStandIn = "case \"$1\" in\n"
                                 "    networking) echo enabled ;;\n"
                                 "    -v) echo 'nmcli tool, version 1.42.4' ;;\n"
                                 "esac\n"
                                 "exit 0\n";

// Prefixes settings with "nmcli|connection|modify|" and the connection name.
QString modify(const QStringList &settings)
{
    return call(QStringList{"nmcli", "connection", "modify", kConnection} + settings);
}

// Used with up, down and del.
QString connection(const QString &verb)
{
    return call({"nmcli", "connection", verb, kConnection});
}

QString exclusion(const QString &verb, const QString &metric = QString())
{
    QStringList words{"ip", "route", verb, "192.0.2.5/255.255.255.255", "via", "192.168.77.1", "dev", "uplink0"};
    if (!metric.isEmpty())
        words << "metric" << metric;
    return call(words);
}

// Unlike linkUp in the ip-only path, no "up": bringing the link up is left to the connection.
QString linkMtu(int mtu)
{
    return call({"ip", "link", "set", "dev", "tun0", "mtu", QString::number(mtu)});
}

// Routes use prefix lengths and a space before the gateway. The default 0 leaves ipv4.route-metric
// out, so routesAdded(300) appends "ipv4.route-metric|300".
QString routesAdded(int metric = 0)
{
    QStringList settings{"+ipv4.routes", "10.10.0.0/16 10.8.0.1", "+ipv4.routes", "192.0.2.0/24 10.8.0.1"};
    if (metric != 0)
        settings << "ipv4.route-metric" << QString::number(metric);
    return modify(settings);
}

// The domain goes after the two search domains in one comma-separated dns-search value.
QString dnsAdded(const QString &secondServer = QStringLiteral("10.0.0.2"))
{
    return modify({"+ipv4.dns", "10.0.0.1", "+ipv4.dns", secondServer, "+ipv4.dns-search", "s1,s2,d1"});
}

// "save no" keeps the connection out of NetworkManager's stored profiles, and "pi no" takes
// packets without the extra header.
const QString kConnectionAdded = call({"nmcli", "connection", "add", "save", "no", "type", "tun", "ifname", "tun0",
                                       "con-name", kConnection, "mode", "tun", "pi", "no", "ip4", "10.8.0.6/24"});
// Routes are removed in the reverse order of routesAdded.
const QString kRoutesRemoved = modify({"-ipv4.routes", "192.0.2.0/24 10.8.0.1", "-ipv4.routes", "10.10.0.0/16 10.8.0.1"});
// Expected before every dnsAdded in the calls below.
const QString kDnsPriority = modify({"+ipv4.dns-priority", "50"});
const QString kDnsRemoved = modify({"-ipv4.dns", "10.0.0.1", "-ipv4.dns", "10.0.0.2", "-ipv4.dns-search", "s1,s2,d1"});
// Expected after the modifications in the reconfiguration rows, so the active connection takes the
// changed settings.
const QString kReapplied = call({"nmcli", "device", "reapply", "tun0"});
// The connection goes down first and is deleted last. The exclusion goes by the metric 470 it was
// added with.
const QStringList kRemoval{connection("down"), kDnsRemoved, kRoutesRemoved, exclusion("del", "470"), connection("del")};

// What the kernel holds with the real NetworkManager for fullRequest: its
// connection's routes get the connection's metric, the exclusion (through ip)
// the device's.
QStringList networkManagerRoutes(int connectionMetric)
{
    const QString metric = QStringLiteral(" metric ") + QString::number(connectionMetric);
    QStringList routes = uplinkRoutes()
                       + QStringList{"10.8.0.0/24 dev tun0" + metric, "10.10.0.0/16 via 10.8.0.1 dev tun0" + metric,
                                     "192.0.2.0/24 via 10.8.0.1 dev tun0" + metric,
                                     "192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"};
    routes.sort();
    return routes;
}

// Runs the kept nmcli, so queries made by the test stay out of mTools.calls(). Its exit status is
// not checked.
QString nmcliOutput(const QStringList &args)
{
    QString output;
    realTools::runProgram(originalTool("nmcli"), args, &output);
    return output;
}

QString activeConnections()
{
    // Terse output, one "NAME:DEVICE" line per active connection. The tests expect exactly
    // kConnection followed by ":tun0".
    return nmcliOutput({"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"});
}

QString resolver()
{
    return readText("/etc/resolv.conf");
}

// Every IPv6 route of type unreachable as ip shows it, sorted.
QStringList unreachableRoutes()
{
    QStringList routes;
    // simplified collapses ip's spacing, so the lines match the guard strings exactly.
    for (const QString &line : kernelNet::ipLines({"-6", "route", "show", "type", "unreachable"}))
        routes.append(line.simplified());
    return routes;
}

} // namespace

class tst_configure_networkmanager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void firstConfiguration();
    void reconfiguration_data();
    void reconfiguration();
    void deconfigureTun();
    void failingBringDown();

    void realNetworkManager();
    void realNetworkManagerKeepsIpv6Guard();

private:
    void startService(const QStringList &arguments = {QStringLiteral("-vvv")});
    void configureFully(TunnelClient &client);

    toolRecorder mTools;
    std::unique_ptr<serviceProcess> mService;
    // Set only by the two real-NetworkManager tests, so cleanup stops NetworkManager only when it
    // was started.
    bool mNetworkManagerStarted = false;
};

void tst_configure_networkmanager::initTestCase()
{
    QVERIFY2(QFile::exists("/usr/bin/nmcli"), "nmcli is not installed (scripts/run-tests.sh installs network-manager)");
    // Both tools are kept, but only ip is wrapped here. Each test chooses how nmcli is replaced.
    QVERIFY(keepOriginal("ip", "/usr/bin/ip") && keepOriginal("nmcli", "/usr/bin/nmcli"));
    QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip"));
    QVERIFY(addFakeUplink());
}

void tst_configure_networkmanager::cleanup()
{
    // The service is stopped before NetworkManager, so its removals run while NetworkManager still
    // answers.
    QVERIFY(mService->stop());
    if (QTest::currentTestFailed())
        qWarning().noquote() << "Service output:\n" << mService->output();
    mService.reset();
    if (mNetworkManagerStarted) {
        QString error;
        QVERIFY2(realTools::stopNetworkManager(error), qPrintable(error));
        mNetworkManagerStarted = false;
    }
    // Undoes this test's nmcli replacement, so the next test can lay its own over the installed
    // file.
    mTools.restore("nmcli");
    mTools.clear();
    // The route check of verifyNothingLeft in tst_configure, done here after every test.
    QCOMPARE(kernelRoutes(), uplinkRoutes());
}

// Starts the service with the tools now in place.
void tst_configure_networkmanager::startService(const QStringList &arguments)
{
    mService.reset(new serviceProcess);
    QVERIFY(mService->start(arguments));
}

// Opens tun0 and applies fullRequest; the calls so far are forgotten.
void tst_configure_networkmanager::configureFully(TunnelClient &client)
{
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    mTools.clearCalls();
}

void tst_configure_networkmanager::firstConfiguration()
{
    QVERIFY(mTools.replaceInstalled("nmcli", "/usr/bin/nmcli", kNmcliStandIn));
    startService();
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    mTools.clearCalls();

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    // Expected order: MTU on the link, then the connection with the address, then routes without a
    // metric, then the exclusion through ip at 470, then DNS priority and servers, and activation
    // last.
    QCOMPARE(mTools.calls(), (QStringList{linkMtu(1400), kConnectionAdded, routesAdded(), exclusion("add", "470"),
                                          kDnsPriority, dnsAdded(), connection("up")}));
    QCOMPARE(kernelMtu("tun0"), 1400);
    QVERIFY(kernelRoutes().contains("192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"));
}

void tst_configure_networkmanager::reconfiguration_data()
{
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("mtu");

    QTest::newRow("identical: no tool runs") << QVariantMap() << QStringList() << 1400;
    // Old DNS is removed and reapplied, then the new DNS is added and reapplied again. Routes are
    // not touched.
    QTest::newRow("a DNS server: only DNS, reapplied")
        << QVariantMap{{"Dns1", "10.0.0.3"}}
        << QStringList{kDnsRemoved, kReapplied, kDnsPriority, dnsAdded("10.0.0.3"), kReapplied} << 1400;
    // The old exclusion goes between the route removal and the new routes. The new exclusion, at
    // 300, is added only after the final reapply.
    QTest::newRow("RouteMetric: only the routes, reapplied")
        << QVariantMap{{"RouteMetric", 300u}}
        << QStringList{kRoutesRemoved, kReapplied, exclusion("del", "470"), routesAdded(300), kReapplied,
                       exclusion("add", "300")}
        << 1400;
    // Deleting the connection takes its routes and DNS with it: both go onto
    // the new connection before it is brought up.
    QTest::newRow("MTU: a new connection with routes and DNS, brought up")
        << QVariantMap{{"MTU", 1300u}}
        << QStringList{kDnsRemoved,  kRoutesRemoved,   exclusion("del", "470"), connection("del"),
                       linkMtu(1300), kConnectionAdded, routesAdded(),    exclusion("add", "470"),
                       kDnsPriority, dnsAdded(),       connection("up")}
        << 1300;
}

void tst_configure_networkmanager::reconfiguration()
{
    QFETCH(QVariantMap, changes);
    QFETCH(QStringList, calls);
    QFETCH(int, mtu);

    QVERIFY(mTools.replaceInstalled("nmcli", "/usr/bin/nmcli", kNmcliStandIn));
    startService();
    TunnelClient client;
    configureFully(client);
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, changed(fullRequest(), changes))),
             QStringLiteral("Ok"));
    QCOMPARE(mTools.calls(), calls);
    QCOMPARE(kernelMtu("tun0"), mtu);
}

void tst_configure_networkmanager::deconfigureTun()
{
    QVERIFY(mTools.replaceInstalled("nmcli", "/usr/bin/nmcli", kNmcliStandIn));
    startService();
    TunnelClient client;
    configureFully(client);
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    // The same removal sequence as failingBringDown, where the first step fails.
    QCOMPARE(mTools.calls(), kRemoval);
    QCOMPARE(kernelRoutes(), uplinkRoutes());
}

// The removals run all the same; the client learns that something failed.
void tst_configure_networkmanager::failingBringDown()
{
    QVERIFY(mTools.replaceInstalled("nmcli", "/usr/bin/nmcli", kNmcliStandIn));
    startService();
    TunnelClient client;
    configureFully(client);
    // Only the matching call fails. The removals after it still run, and the calls below must be
    // identical to kRemoval.
    mTools.failWhen("nmcli connection down *");
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)),
             QStringLiteral("Tunnel interface deconfiguration failed"));
    QCOMPARE(mTools.calls(), kRemoval);
    QCOMPARE(kernelRoutes(), uplinkRoutes());

    // Deconfigured all the same: nothing is left to remove when the tunnel closes.
    mTools.clearCalls();
    QCOMPARE(outcome(client.command(TunnelClient::CloseTun)), QStringLiteral("Ok"));
    // No call at all: the failed DeconfigureTun left nothing recorded for CloseTun to undo.
    QCOMPARE(mTools.calls(), QStringList());
}

// What the real NetworkManager makes of it: address, routes and DNS arrive,
// follow every reconfiguration (an MTU change included) and are all gone
// after DeconfigureTun.
void tst_configure_networkmanager::realNetworkManager()
{
    QString error;
    QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
    mNetworkManagerStarted = true;
    // Calls are recorded and then passed to the real nmcli kept in initTestCase.
    QVERIFY(wrapInstalled(mTools, "nmcli", "/usr/bin/nmcli"));
    startService();
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    // Exactly one active connection, the service's on tun0.
    QCOMPARE(activeConnections(), kConnection + QStringLiteral(":tun0\n"));
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.6/24"});
    QCOMPARE(kernelMtu("tun0"), 1400);
    // The test expects NetworkManager to put routes in at metric 450. The QTRY waits for
    // NetworkManager.
    QTRY_COMPARE_WITH_TIMEOUT(kernelRoutes(), networkManagerRoutes(450), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(resolver().contains("nameserver 10.0.0.1\nnameserver 10.0.0.2\n"),
                              qPrintable(resolver()), kWaitMs);
    // NetworkManager writes the search domains in dns-search order, with d1 last.
    QVERIFY2(resolver().contains("search s1 s2 d1\n"), qPrintable(resolver()));

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, changed(fullRequest(), {{"Dns1", "10.0.0.3"}}))),
             QStringLiteral("Ok"));
    QTRY_VERIFY2_WITH_TIMEOUT(resolver().contains("nameserver 10.0.0.1\nnameserver 10.0.0.3\n"),
                              qPrintable(resolver()), kWaitMs);
    // The old server must be gone, not only the new one added.
    QVERIFY2(!resolver().contains("10.0.0.2"), qPrintable(resolver()));

    const QVariantMap mtuChanged = changed(fullRequest(), {{"Dns1", "10.0.0.3"}, {"MTU", 1300u}});
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, mtuChanged)), QStringLiteral("Ok"));
    QCOMPARE(activeConnections(), kConnection + QStringLiteral(":tun0\n"));
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.6/24"});
    QCOMPARE(kernelMtu("tun0"), 1300);
    QTRY_COMPARE_WITH_TIMEOUT(kernelRoutes(), networkManagerRoutes(450), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(resolver().contains("nameserver 10.0.0.1\nnameserver 10.0.0.3\n"),
                              qPrintable(resolver()), kWaitMs);

    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    // Empty output means no connection is left at all, active or not.
    QCOMPARE(nmcliOutput({"-t", "-f", "NAME", "connection", "show"}), QString());
    QCOMPARE(kernelAddresses("tun0"), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(kernelRoutes(), uplinkRoutes(), kWaitMs);
    // Waits until resolv.conf lists no nameserver at all.
    QTRY_VERIFY2_WITH_TIMEOUT(!resolver().contains("nameserver"), qPrintable(resolver()), kWaitMs);
}

// The IPv6 guard of a full tunnel goes in with ip beside the connection, at
// the metric of the connection's default route, and NetworkManager leaves it
// alone: through the activation, a reapply of the tunnel's connection, a
// reconfiguration the service reapplies, and a fresh activation of the
// connection. It is gone after DeconfigureTun.
void tst_configure_networkmanager::realNetworkManagerKeepsIpv6Guard()
{
    QString error;
    QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
    mNetworkManagerStarted = true;
    QVERIFY(wrapInstalled(mTools, "nmcli", "/usr/bin/nmcli"));
    QFile settings(QStringLiteral("/tmp/ipv6-guard-nm.ini"));
    // Turns on the IPv6 guard that the test checks in the unreachable routes.
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write("ipv6LeakProtection=true\n") > 0);
    settings.close();
    startService({QStringLiteral("-vvv"), QStringLiteral("-c"), settings.fileName()});
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    const QVariantMap fullTunnel = changed(fullRequest(), {{"Resource2", resource("0.0.0.0", "0.0.0.0")}});
    // The two /1 halves of the IPv6 space, unreachable on lo at metric 50, the same as
    // tunnelDefault.
    const QStringList guard{"unreachable 8000::/1 dev lo metric 50 pref medium",
                            "unreachable ::/1 dev lo metric 50 pref medium"};
    const QString tunnelDefault = QStringLiteral("default via 10.8.0.1 dev tun0 metric 50");

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnel)), QStringLiteral("Ok"));
    QCOMPARE(activeConnections(), kConnection + QStringLiteral(":tun0\n"));
    QTRY_VERIFY2_WITH_TIMEOUT(kernelRoutes().contains(tunnelDefault), qPrintable(kernelRoutes().join('\n')), kWaitMs);
    // Checked only once the tunnel's default route is there, so the guard is seen after the
    // activation has finished.
    QCOMPARE(unreachableRoutes(), guard);

    // A reapply by the test through the kept nmcli, outside the service and the recorder.
    QVERIFY(realTools::runProgram(originalTool("nmcli"), {"device", "reapply", "tun0"}));
    QTRY_VERIFY2_WITH_TIMEOUT(kernelRoutes().contains(tunnelDefault), qPrintable(kernelRoutes().join('\n')), kWaitMs);
    QCOMPARE(unreachableRoutes(), guard);

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, changed(fullTunnel, {{"Dns1", "10.0.0.3"}}))),
             QStringLiteral("Ok"));
    QTRY_VERIFY2_WITH_TIMEOUT(resolver().contains("nameserver 10.0.0.1\nnameserver 10.0.0.3\n"),
                              qPrintable(resolver()), kWaitMs);
    QCOMPARE(unreachableRoutes(), guard);

    // Brings up the already active connection again, outside the service.
    QVERIFY(realTools::runProgram(originalTool("nmcli"), {"connection", "up", kConnection}));
    QCOMPARE(activeConnections(), kConnection + QStringLiteral(":tun0\n"));
    QTRY_VERIFY2_WITH_TIMEOUT(kernelRoutes().contains(tunnelDefault), qPrintable(kernelRoutes().join('\n')), kWaitMs);
    QCOMPARE(unreachableRoutes(), guard);

    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    // The guard is expected gone as soon as DeconfigureTun answers, with no wait, while the IPv4
    // routes below are waited for.
    QCOMPARE(unreachableRoutes(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(kernelRoutes(), uplinkRoutes(), kWaitMs);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_configure_networkmanager)
#include "tst_configure_networkmanager.moc"
