// ConfigureTun, its reconfigurations and the removal of a tunnel, end to end:
// the service binary with the real ip and the real resolvconf (and no
// NetworkManager), driven by a client over its socket, checked in the kernel,
// in the resolver records and in the calls the service made.

#include "realtools.h"
#include "servicefixture.h"

#include <memory>

using namespace serviceFixture;

namespace {

// Directory of the resolver records. resolverRecords lists its files, and verifyNothingLeft
// expects it to be empty between tests.
const QString kRecordDirectory = QStringLiteral("/run/resolvconf/interface");
// The record of tun0 carries the same name as the argument in kRegistered and kUnregistered, so
// the file and the resolvconf calls can be checked against each other.
const QString kRecord = kRecordDirectory + QStringLiteral("/tun0.orbis");
// fullRequest's Dns0 and Dns1, then DomainName, then SearchDomain0 and SearchDomain1 joined by a
// space on one search line.
const QString kFullRecord = QStringLiteral("nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain d1\nsearch s1 s2\n");

QString ipRoute(const QString &verb, const QString &destination, const QString &gateway, const QString &device,
                const QString &metric = QString())
{
    QStringList words{"ip", "route", verb, destination, "via", gateway, "dev", device};
    // An empty metric leaves both words out, as in the removals of routes through the tunnel in
    // kRoutesRemoved.
    if (!metric.isEmpty())
        words << "metric" << metric;
    return call(words);
}

// The routes of fullRequest on tun0, in the order they are installed.
QStringList routesAdded(const QString &metric)
{
    // The exclusion through the uplink gateway is expected before the two resources, and the
    // resources come in request order.
    return {ipRoute("add", "192.0.2.5/255.255.255.255", "192.168.77.1", "uplink0", metric),
            ipRoute("add", "10.10.0.0/255.255.0.0", "10.8.0.1", "tun0", metric),
            ipRoute("add", "192.0.2.0/255.255.255.0", "10.8.0.1", "tun0", metric)};
}

// The exclusion goes by the metric it went in with, so that an admin's route
// to the same host stays.
const QStringList kRoutesRemoved{ipRoute("del", "192.0.2.0/255.255.255.0", "10.8.0.1", "tun0"),
                                 ipRoute("del", "10.10.0.0/255.255.0.0", "10.8.0.1", "tun0"),
                                 ipRoute("del", "192.0.2.5/255.255.255.255", "192.168.77.1", "uplink0", "470")};
// The prefix length 24 comes from fullRequest's Netmask 255.255.255.0.
const QString kAddressAdded = call({"ip", "addr", "add", "dev", "tun0", "local", "10.8.0.6/24"});
const QString kAddressRemoved = call({"ip", "addr", "del", "dev", "tun0", "local", "10.8.0.6/24"});
// Expected right after kAddressRemoved in every removal below.
const QString kLinkDown = call({"ip", "link", "set", "dev", "tun0", "down"});
const QString kRegistered = call({"resolvconf", "-a", "tun0.orbis"});
const QString kUnregistered = call({"resolvconf", "-d", "tun0.orbis"});

// MTU and up go in one ip call. For example, linkUp(1400) gives
// "ip|link|set|dev|tun0|mtu|1400|up".
QString linkUp(int mtu)
{
    return call({"ip", "link", "set", "dev", "tun0", "mtu", QString::number(mtu), "up"});
}

// What the kernel holds for fullRequest on tun0 with the given route metric.
QStringList configuredRoutes(int metric)
{
    const QString suffix = QStringLiteral(" metric ") + QString::number(metric);
    QStringList routes = uplinkRoutes()
                       + QStringList{"10.8.0.0/24 dev tun0", "10.10.0.0/16 via 10.8.0.1 dev tun0" + suffix,
                                     "192.0.2.0/24 via 10.8.0.1 dev tun0" + suffix,
                                     "192.0.2.5 via 192.168.77.1 dev uplink0" + suffix};
    // kernelRoutes sorts its list too, so the comparison ignores the order the kernel lists routes
    // in.
    routes.sort();
    return routes;
}

QStringList resolverRecords()
{
    // QDir::Files leaves out "." and "..". A missing directory gives an empty list, which is what
    // verifyNothingLeft expects.
    return QDir(kRecordDirectory).entryList(QDir::Files);
}

} // namespace

// Each test gets a fresh service from init and stops it in cleanup. The ip and resolvconf wrappers
// set up once in initTestCase stay for all tests.
class tst_configure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstConfiguration();
    void reconfiguration_data();
    void reconfiguration();
    void deconfigureTun();
    void adminRouteToExcludedHostStays();
    void closeTun();
    void disconnect();
    void sigtermWithTwoTunnels();
    void failedRoutesThenDeconfigure();
    void failedRoutesThenRetried();
    void routeBatchSetting_data();
    void routeBatchSetting();

private:
    void configureFully(TunnelClient &client);
    void verifyNothingLeft();

    // Records every ip and resolvconf call the service makes. The test's own runIp calls go to the
    // kept copy and stay out of it.
    toolRecorder mTools;
    std::unique_ptr<serviceProcess> mService;
};

// The order matters. resolvconf must be installed before its copy is kept, and nmcli must be gone
// before any service starts.
void tst_configure::initTestCase()
{
    QString error;
    QVERIFY2(realTools::installResolvconf(error), qPrintable(error));
    // resolvconf-sandbox.sh laid a private overlay over /usr: removing
    // NetworkManager's tool there leaves ip and resolvconf.
    for (const char *path : {"/usr/bin/nmcli", "/usr/sbin/nmcli"})
        QFile::remove(QString::fromLatin1(path));
    // Checks every directory the service searches for tools, so the test cannot pass with nmcli
    // still reachable.
    QVERIFY(QStandardPaths::findExecutable("nmcli", {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty());

    // The copies are taken before wrapping. Once the recorder script is bind-mounted over the
    // installed path, copying that path would copy the script.
    QVERIFY(keepOriginal("ip", "/usr/bin/ip") && keepOriginal("resolvconf", "/usr/sbin/resolvconf"));
    QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip") && wrapInstalled(mTools, "resolvconf", "/usr/sbin/resolvconf"));
    QVERIFY(addFakeUplink());
}

void tst_configure::init()
{
    // A route left by an earlier test fails here, before a new service starts.
    QCOMPARE(kernelRoutes(), uplinkRoutes());
    mService.reset(new serviceProcess);
    QVERIFY(mService->start());
}

void tst_configure::cleanup()
{
    // cleanup does not call verifyNothingLeft. Tests that need that check call it themselves.
    QVERIFY(mService->stop());
    if (QTest::currentTestFailed())
        qWarning().noquote() << "Service output:\n" << mService->output();
    mService.reset();
    mTools.clear();
}

// Opens tun0 and applies fullRequest; the calls so far are forgotten.
void tst_configure::configureFully(TunnelClient &client)
{
    // Expects tun0 because every expected call names it. A tun interface left by an earlier test
    // would change the name.
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    // Afterwards, mTools.calls() holds only what the test's next command causes.
    mTools.clearCalls();
}

void tst_configure::verifyNothingLeft()
{
    QCOMPARE(kernelRoutes(), uplinkRoutes());
    QCOMPARE(resolverRecords(), QStringList());
    // Matches any of the 10.0.0.x servers the requests use, not only those of fullRequest.
    QVERIFY(!readText("/etc/resolv.conf").contains("10.0.0."));
}

void tst_configure::firstConfiguration()
{
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    // Drops the calls made while opening tun0, so only ConfigureTun's calls are compared.
    mTools.clearCalls();

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    // Expected order: link up with the MTU, then the address, then the routes, and the resolver
    // record last.
    QCOMPARE(mTools.calls(),
             (QStringList{linkUp(1400), kAddressAdded} + routesAdded("470") + QStringList{kRegistered}));
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.6/24"});
    QCOMPARE(kernelMtu("tun0"), 1400);
    QCOMPARE(kernelRoutes(), configuredRoutes(470));
    QCOMPARE(readText(kRecord), kFullRecord);
    QCOMPARE(resolverRecords(), QStringList{"tun0.orbis"});
    const QString resolver = readText("/etc/resolv.conf");
    // The system resolver file must list both servers in request order.
    QVERIFY2(resolver.contains("nameserver 10.0.0.1\nnameserver 10.0.0.2\n"), qPrintable(resolver));
}

void tst_configure::reconfiguration_data()
{
    // changes is merged into fullRequest through changed. The other columns are the expected calls
    // and the expected kernel and record state afterwards.
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("metric");
    QTest::addColumn<int>("mtu");
    QTest::addColumn<QString>("record");

    // An identical request runs no tool, so the service must tell it apart from the configuration
    // it applied.
    QTest::newRow("identical: no tool runs") << QVariantMap() << QStringList() << 470 << 1400 << kFullRecord;
    // Only the resolver record changes: it is unregistered, then registered with the new server.
    // Routes, address and MTU are not touched.
    QTest::newRow("a DNS server: only the resolver record")
        << QVariantMap{{"Dns1", "10.0.0.3"}} << QStringList{kUnregistered, kRegistered} << 470 << 1400
        << "nameserver 10.0.0.1\nnameserver 10.0.0.3\ndomain d1\nsearch s1 s2\n";
    // All routes are removed, the exclusion by metric 470 as kRoutesRemoved has it, and added
    // again with 300.
    QTest::newRow("RouteMetric: only the routes") << QVariantMap{{"RouteMetric", 300u}}
                                                  << kRoutesRemoved + routesAdded("300") << 300 << 1400 << kFullRecord;
    // The address going takes the routes through the tunnel with it: they
    // must be back afterwards.
    QTest::newRow("MTU: the address, and the routes with it")
        << QVariantMap{{"MTU", 1300u}}
        << kRoutesRemoved + QStringList{kAddressRemoved, kLinkDown, linkUp(1300), kAddressAdded} + routesAdded("470")
        << 470 << 1300 << kFullRecord;
}

// configureFully applies fullRequest and clears the calls first, so calls holds only what the
// second request caused.
void tst_configure::reconfiguration()
{
    QFETCH(QVariantMap, changes);
    QFETCH(QStringList, calls);
    QFETCH(int, metric);
    QFETCH(int, mtu);
    QFETCH(QString, record);

    TunnelClient client;
    configureFully(client);
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, changed(fullRequest(), changes))),
             QStringLiteral("Ok"));
    QCOMPARE(mTools.calls(), calls);
    // The address is the same in every row, including the MTU row, where it is removed and added
    // again.
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.6/24"});
    QCOMPARE(kernelMtu("tun0"), mtu);
    QCOMPARE(kernelRoutes(), configuredRoutes(metric));
    QCOMPARE(readText(kRecord), record);
}

// An admin's own route to the excluded host, through the same gateway with
// another metric, is not the service's: removing the exclusion leaves it.
void tst_configure::adminRouteToExcludedHostStays()
{
    const QString adminRoute = QStringLiteral("192.0.2.5 via 192.168.77.1 dev uplink0 metric 100");
    QVERIFY(runIp({"route", "add", "192.0.2.5/32", "via", "192.168.77.1", "dev", "uplink0", "metric", "100"}));
    TunnelClient client;
    configureFully(client);
    QVERIFY(kernelRoutes().contains("192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"));

    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    QVERIFY(kernelRoutes().contains(adminRoute));
    QVERIFY(!kernelRoutes().contains("192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"));
    // The test removes its own route, so verifyNothingLeft and the next init see the uplink routes
    // only.
    QVERIFY(runIp({"route", "del", "192.0.2.5/32", "via", "192.168.77.1", "dev", "uplink0", "metric", "100"}));
    verifyNothingLeft();
}

void tst_configure::deconfigureTun()
{
    TunnelClient client;
    configureFully(client);
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    // The reverse of the first configuration: the resolver record goes first, the routes go in
    // reverse order, then the address, and the link goes down last.
    QCOMPARE(mTools.calls(), (QStringList{kUnregistered} + kRoutesRemoved + QStringList{kAddressRemoved, kLinkDown}));
    QCOMPARE(kernelAddresses("tun0"), QStringList());
    verifyNothingLeft();

    // Deconfigured, the tunnel takes a first configuration again.
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    // This configuration stays in place. cleanup's stop is left to remove it.
    QCOMPARE(kernelRoutes(), configuredRoutes(470));
}

void tst_configure::closeTun()
{
    TunnelClient client;
    configureFully(client);
    QCOMPARE(outcome(client.command(TunnelClient::CloseTun)), QStringLiteral("Ok"));
    // CloseTun with a configured tunnel removes the interface itself, not only its configuration.
    QCOMPARE(tunInterfaces(), QStringList());
    verifyNothingLeft();
}

void tst_configure::disconnect()
{
    {
        TunnelClient client;
        configureFully(client);
        // The client leaves its scope right after disconnecting. The service sees the disconnect
        // on its own time, hence the timed QTRY below.
        client.socket().disconnectFromServer();
    }
    QTRY_COMPARE_WITH_TIMEOUT(tunInterfaces(), QStringList(), kWaitMs);
    verifyNothingLeft();
}

void tst_configure::sigtermWithTwoTunnels()
{
    TunnelClient first;
    configureFully(first);
    TunnelClient second;
    // The second tunnel gets tun1 while tun0 is still open.
    QCOMPARE(connectAndOpen(second), QStringLiteral("tun1"));
    const QVariantMap secondRequest{{"ClientAddress", "10.9.0.6"},
                                    {"Netmask", "255.255.255.0"},
                                    {"GatewayAddress", "10.9.0.1"},
                                    {"MTU", 1400u},
                                    {"Resource0", resource("10.30.0.0", "255.255.0.0")},
                                    {"Dns0", "10.0.0.9"}};
    QCOMPARE(outcome(second.command(TunnelClient::ConfigureTun, secondRequest)), QStringLiteral("Ok"));
    // The test expects metric 471 on tun1, against 470 on tun0 in configuredRoutes.
    QVERIFY(kernelRoutes().contains("10.30.0.0/16 via 10.9.0.1 dev tun1 metric 471"));
    QCOMPARE(resolverRecords(), (QStringList{"tun0.orbis", "tun1.orbis"}));

    // One stop must remove both interfaces, both records and the routes of both tunnels. cleanup
    // then calls stop again.
    QVERIFY(mService->stop());
    QCOMPARE(tunInterfaces(), QStringList());
    verifyNothingLeft();
}

// Nothing is undone after a failed step; DeconfigureTun removes what was
// applied, and only that.
void tst_configure::failedRoutesThenDeconfigure()
{
    // The kernel refuses a second route to the same network with the same metric.
    QVERIFY(runIp({"route", "add", "10.10.0.0/16", "via", "192.168.77.1", "dev", "uplink0", "metric", "470"}));

    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())),
             QStringLiteral("Routes configuration failed"));
    // The address and the exclusion, applied before the failing route, are still there. The
    // resolver record, which comes after the routes, was never registered.
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.6/24"});
    QVERIFY(kernelRoutes().contains("192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"));
    QCOMPARE(resolverRecords(), QStringList());
    mTools.clearCalls();

    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    // Only the exclusion (by its metric), the address and the link are undone. No resolvconf -d
    // runs and no tunnel route is deleted, since none went in.
    QCOMPARE(mTools.calls(), (QStringList{ipRoute("del", "192.0.2.5/255.255.255.255", "192.168.77.1", "uplink0", "470"),
                                          kAddressRemoved, kLinkDown}));
    QCOMPARE(kernelAddresses("tun0"), QStringList());
    // The test's conflicting route survives DeconfigureTun.
    QStringList expected = uplinkRoutes() + QStringList{"10.10.0.0/16 via 192.168.77.1 dev uplink0 metric 470"};
    expected.sort();
    QCOMPARE(kernelRoutes(), expected);
    // Without a metric, ip deletes the matching route. This leaves the uplink routes for the next
    // init.
    QVERIFY(runIp({"route", "del", "10.10.0.0/16", "via", "192.168.77.1", "dev", "uplink0"}));
}

// The same request, sent again once the obstacle is gone, clears what the
// failed one left and configures the tunnel.
void tst_configure::failedRoutesThenRetried()
{
    QVERIFY(runIp({"route", "add", "10.10.0.0/16", "via", "192.168.77.1", "dev", "uplink0", "metric", "470"}));
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())),
             QStringLiteral("Routes configuration failed"));
    // The obstacle is removed between the two identical requests.
    QVERIFY(runIp({"route", "del", "10.10.0.0/16", "via", "192.168.77.1", "dev", "uplink0"}));

    // The failed request counts as not applied: the same request does not take the "identical: no
    // tool runs" path but configures the tunnel.
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.6/24"});
    QCOMPARE(kernelRoutes(), configuredRoutes(470));
    QCOMPARE(readText(kRecord), kFullRecord);
}

// With ipRouteBatch=true in its settings the service hands the routes
// through the tunnel to one ip -batch, adding without -force and removing
// with it; the exclusion keeps its own command, and the kernel ends the same.
void tst_configure::routeBatchSetting_data()
{
    // value is the text after ipRouteBatch= in the settings file. batched and warned are the
    // expected outcomes.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("batched");
    QTest::addColumn<bool>("warned");
    QTest::newRow("true") << QByteArray("true") << true << false;
    QTest::newRow("yes") << QByteArray("yes") << true << false;
    QTest::newRow("On") << QByteArray("On") << true << false;
    QTest::newRow("1") << QByteArray("1") << true << false;
    QTest::newRow("false") << QByteArray("false") << false << false;
    QTest::newRow("no") << QByteArray("no") << false << false;
    QTest::newRow("off") << QByteArray("off") << false << false;
    // Any word outside the accepted lists is expected to give the warning and unbatched routes.
    QTest::newRow("neither: taken as false") << QByteArray("sometimes") << false << true;
}

// The words an admin writes for on and off switch route batches; anything
// else is named in the log and leaves them off.
void tst_configure::routeBatchSetting()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, batched);
    QFETCH(bool, warned);
    // Stops the service init started, so a new one can read the settings file.
    QVERIFY(mService->stop());
    const QString settings = QStringLiteral("/tmp/route-batch.ini");
    QFile file(settings);
    // write returns the number of bytes written, or -1 on failure. Both an open failure and a
    // failed write fail the test here.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("ipRouteBatch=" + value + "\n") > 0);
    file.close();
    mService.reset(new serviceProcess);
    // -vvv so the warning reaches the output checked below. -c points the service at the file.
    QVERIFY(mService->start({QStringLiteral("-vvv"), QStringLiteral("-c"), settings}));

    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    mTools.clearCalls();
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullRequest())), QStringLiteral("Ok"));
    // The exclusion keeps its own ip call ahead of the batch. The batched routes arrive on the
    // standard input of "ip -batch -", so the recorder sees only its arguments.
    const QStringList batchedRoutes{routesAdded("470").first(), call({"ip", "-batch", "-"})};
    QCOMPARE(mTools.calls(), (QStringList{linkUp(1400), kAddressAdded}
                              + (batched ? batchedRoutes : routesAdded("470")) + QStringList{kRegistered}));
    QCOMPARE(kernelRoutes(), configuredRoutes(470));
    // The warning appears only in the "sometimes" row, where warned is true.
    QCOMPARE(mService->output().contains("Setting ipRouteBatch is neither true nor false, taken as false"), warned);

    mTools.clearCalls();
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun)), QStringLiteral("Ok"));
    // On removal the batch runs first with -force, and the exclusion by metric 470 comes last, as
    // in kRoutesRemoved.
    const QStringList batchedRemoval{call({"ip", "-force", "-batch", "-"}), kRoutesRemoved.last()};
    QCOMPARE(mTools.calls(), (QStringList{kUnregistered} + (batched ? batchedRemoval : kRoutesRemoved)
                              + QStringList{kAddressRemoved, kLinkDown}));
    verifyNothingLeft();
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_configure)
#include "tst_configure.moc"
