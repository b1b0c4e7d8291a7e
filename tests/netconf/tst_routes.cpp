/*
 * Runs tunDevice's route configuration and removal against an ip and an nmcli that only record
 * their calls. Each test compares the exact command lines, the installed list the device tracks
 * (newest first), and the planned routes and metric it keeps. init builds a fresh recorder and a
 * tun0 device before every test. cleanup empties the device's tracked state and the guard sets
 * that all devices share, so a later test starts clean. The data rows cover the ip path, nmcli
 * batches, exclusions on other interfaces, failures and the shared IPv6 guard; the kernel tests
 * use only the real ip inside a private namespace.
 */
#include "netconffixture.h"

#include <algorithm>
#include <memory>

using namespace netconfFixture;

namespace {

// Name given to eth0's connection; with nmcli alone, an exclusion through eth0 modifies this
// connection and reapplies eth0.
const char kWired[] = "Wired connection 1";

QStringList numberedRoutes(int count)
{
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(QStringLiteral("10.%1.%2.0/255.255.255.0 via 10.8.0.1").arg(i / 256).arg(i % 256));
    return texts;
}

// The nmcli argument pairs for routes first to last of texts.
QStringList nmRouteArguments(const QString &sign, const QStringList &texts, int first, int last)
{
    // The range is inclusive, and each route adds two arguments. The prefix is always written as
    // /24, so this matches only routes made by numberedRoutes.
    QStringList arguments;
    for (int i = first; i <= last; ++i) {
        const tunRoute r = route(texts.at(i));
        arguments << sign + QStringLiteral("ipv4.routes")
                  << r.network.toString() + QStringLiteral("/24 ") + r.gateway.toString();
    }
    return arguments;
}

// Takes the list by value so the caller's list is left as it was; removal runs newest first, which
// is the reverse of configuration order.
QStringList reversed(QStringList list)
{
    std::reverse(list.begin(), list.end());
    return list;
}

} // namespace

// Each slot gets its own recorder and device from init: mRecorder records the ip and nmcli calls
// and can make matching calls fail, and mDevice is the tun0 device under test.
class tst_routes : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void configureRoutes_data();
    void configureRoutes();
    void deconfigureRoutes_data();
    void deconfigureRoutes();
    void batchesOfAHundred();
    void tunnelWithoutConnection_data();
    void tunnelWithoutConnection();
    void ipv6Guard_data();
    void ipv6Guard();
    void ipv6GuardShared();

    void kernelRoutes_data();
    void kernelRoutes();
    void kernelFailureLeavesRemovableRoutes();

private:
    void useStandIns(const QString &tools);

    std::unique_ptr<toolRecorder> mRecorder;
    std::unique_ptr<tunDevice> mDevice;
};

// tools: "ip", "nmcli", "nmcli+ip" or "none"; with nmcli the tunnel and eth0
// have their connections.
void tst_routes::useStandIns(const QString &tools)
{
    mRecorder->use(tools);
    // "nmcli" and "nmcli+ip" both map tun0 and eth0 to connections; "ip" and "none" leave the map
    // empty.
    if (tools.contains(QLatin1String("nmcli"))) {
        tunDeviceTestPeer::connections().insert(QStringLiteral("tun0"), QString::fromLatin1(kConnection));
        tunDeviceTestPeer::connections().insert(QStringLiteral("eth0"), QString::fromLatin1(kWired));
    }
}

void tst_routes::init()
{
    mRecorder.reset(new toolRecorder);
    // Both tools must be set up before any test can choose among them.
    QVERIFY(mRecorder->standIns({"ip", "nmcli"}));
    // No tool is active until a test picks its set through useStandIns.
    toolRecorder::useNone();
    mDevice.reset(new tunDevice(QStringLiteral("tun0"), nullptr));
    tunDeviceTestPeer(*mDevice).setNames(QStringLiteral("tun0"));
    // Every expected "metric|470" line depends on this default, which the device uses when a
    // request's metric is 0.
    QCOMPARE(tunDeviceTestPeer(*mDevice).defaultRouteMetric(), 470);
}

void tst_routes::cleanup()
{
    // Nothing recorded by a test may reach a real tool on the way out.
    tunDeviceTestPeer(*mDevice).installedRoutes().clear();
    // Puts the device's address back to an empty tunIP.
    tunDeviceTestPeer(*mDevice).tunIp() = tunIP();
    // Both guard sets are static and shared by all devices. Leftovers would make the next test's
    // device find the guard already owned and skip installing it.
    tunDeviceTestPeer::ipv6GuardOwners().clear();
    tunDeviceTestPeer::ipv6GuardRoutes().clear();
    // Both switches are static, so they would carry into later tests if not turned off here.
    tunDevice::setIpv6LeakProtection(false);
    tunDevice::setIpRouteBatch(false);
    // The real ip is back in use before the device is destroyed, which is why its installed routes
    // and address were emptied first.
    useRealIp();
    mDevice.reset();
    mRecorder.reset();
}

void tst_routes::configureRoutes_data()
{
    // tools picks the recorded tools; configured marks a device being reconfigured; a metric of 0
    // means the device's own; a call matching failWhen fails; calls are the recorded lines joined
    // by "|"; critical is the expected error; installed is newest first.
    QTest::addColumn<QString>("tools");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QStringList>("routes");
    QTest::addColumn<unsigned>("metric");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<QStringList>("installed");

    const QString net10 = QStringLiteral("10.0.0.0/255.0.0.0 via 10.8.0.1");
    const QString net172 = QStringLiteral("172.16.0.0/255.240.0.0 via 10.8.0.1");
    const QString deflt = QStringLiteral("0.0.0.0/0.0.0.0 via 10.8.0.1");
    const QString exclusion = QStringLiteral("192.0.2.5/255.255.255.255 via 192.168.1.1 dev eth0");
    const QString wiredExclusionArgs = connectionModify(kWired, {"+ipv4.routes", "192.0.2.5/32 192.168.1.1"});
    const QString noTunnelConnection = QStringLiteral("Unable to find Network Manager connection name for device tun0");

    QTest::newRow("ip: the device's metric when none is given")
        << "ip" << false << QStringList{net10} << 0u << QString() << true
        << QStringList{"ip|route|add|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun0|metric|470"} << QString()
        << QStringList{net10};
    QTest::newRow("ip: default route as two halves, recorded once")
        << "ip" << false << QStringList{exclusion, deflt} << 300u << QString() << true
        << QStringList{"ip|route|add|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|300",
                       "ip|route|add|0.0.0.0/1|via|10.8.0.1|dev|tun0|metric|300",
                       "ip|route|add|128.0.0.0/1|via|10.8.0.1|dev|tun0|metric|300"}
        << QString() << QStringList{deflt, exclusion};
    QTest::newRow("ip: netmask with a gap goes to ip unchanged")
        << "ip" << false << QStringList{"10.0.0.0/255.0.255.0 via 10.8.0.1"} << 0u << QString() << true
        << QStringList{"ip|route|add|10.0.0.0/255.0.255.0|via|10.8.0.1|dev|tun0|metric|470"} << QString()
        << QStringList{"10.0.0.0/255.0.255.0 via 10.8.0.1"};
    // The failing call is still recorded but not installed, and the default route after it is
    // never tried.
    QTest::newRow("ip: stops at the first failure, keeps what was added")
        << "ip" << false << QStringList{net10, net172, deflt} << 0u << "ip route add 172.16.*" << false
        << QStringList{"ip|route|add|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun0|metric|470",
                       "ip|route|add|172.16.0.0/255.240.0.0|via|10.8.0.1|dev|tun0|metric|470"}
        << QString() << QStringList{net10};
    // Once the first half is in and the second half fails, the default route is not recorded at
    // all.
    QTest::newRow("ip: second half fails, default route not recorded")
        << "ip" << false << QStringList{deflt} << 0u << "ip route add 128.0.0.0/1 *" << false
        << QStringList{"ip|route|add|0.0.0.0/1|via|10.8.0.1|dev|tun0|metric|470",
                       "ip|route|add|128.0.0.0/1|via|10.8.0.1|dev|tun0|metric|470"}
        << QString() << QStringList();
    QTest::newRow("no tool") << "none" << false << QStringList{net10} << 0u << QString() << false << QStringList()
                             << "Nor nmcli, nor iproute2 wasn't found. Tunnel routes wasn't configured."
                             << QStringList();

    QTest::newRow("nmcli: batch without metric, prefix lengths, host bits cleared")
        << "nmcli+ip" << false << QStringList{net10, "10.1.2.3/255.255.0.0 via 10.8.0.1"} << 0u << QString() << true
        << QStringList{tunnelModify({"+ipv4.routes", "10.0.0.0/8 10.8.0.1", "+ipv4.routes", "10.1.0.0/16 10.8.0.1"})}
        << QString() << QStringList{"10.1.2.3/255.255.0.0 via 10.8.0.1", net10};
    // The default route is set as the connection's gateway with route-metric 50, in its own call
    // before the batch. The requested 300 is passed with the batch.
    QTest::newRow("nmcli: batch with metric, default route always 50")
        << "nmcli+ip" << false << QStringList{net10, deflt} << 300u << QString() << true
        << QStringList{tunnelModify({"ipv4.route-metric", "50", "ipv4.gateway", "10.8.0.1"}),
                       tunnelModify({"+ipv4.routes", "10.0.0.0/8 10.8.0.1", "ipv4.route-metric", "300"})}
        << QString() << QStringList{net10, deflt};
    // The exclusion is listed first but goes through ip only after the tunnel's batch.
    QTest::newRow("nmcli and ip: exclusion through ip after the tunnel's routes")
        << "nmcli+ip" << false << QStringList{exclusion, net10} << 0u << QString() << true
        << QStringList{tunnelModify({"+ipv4.routes", "10.0.0.0/8 10.8.0.1"}),
                       "ip|route|add|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|470"}
        << QString() << QStringList{exclusion, net10};
    // The eth0 connection is modified first and reapplied last; tun0 is not reapplied because the
    // device was not configured before.
    QTest::newRow("nmcli only: exclusion on eth0's connection, reapplied at the end")
        << "nmcli" << false << QStringList{exclusion, deflt} << 0u << QString() << true
        << QStringList{wiredExclusionArgs, tunnelModify({"ipv4.route-metric", "50", "ipv4.gateway", "10.8.0.1"}),
                       "nmcli|device|reapply|eth0"}
        << QString() << QStringList{deflt, exclusion};
    QTest::newRow("nmcli: reconfiguration reapplies the tunnel")
        << "nmcli+ip" << true << QStringList{net10} << 0u << QString() << true
        << QStringList{tunnelModify({"+ipv4.routes", "10.0.0.0/8 10.8.0.1"}), "nmcli|device|reapply|tun0"} << QString()
        << QStringList{net10};
    // The bad mask is refused before any call, so even net10, which comes before it, is never
    // added.
    QTest::newRow("nmcli: netmask with a gap")
        << "nmcli+ip" << false << QStringList{net10, "10.0.0.0/255.0.255.0 via 10.8.0.1"} << 0u << QString() << false
        << QStringList() << "Bad route netmask (10.0.0.0/255.0.255.0)" << QStringList();
    // The default route went in through its own call and stays installed; no route of the failed
    // batch is recorded.
    QTest::newRow("nmcli: failed batch records none of it")
        << "nmcli+ip" << false << QStringList{deflt, net10, net172} << 0u << "nmcli connection modify * +ipv4.routes *"
        << false
        << QStringList{tunnelModify({"ipv4.route-metric", "50", "ipv4.gateway", "10.8.0.1"}),
                       tunnelModify({"+ipv4.routes", "10.0.0.0/8 10.8.0.1", "+ipv4.routes", "172.16.0.0/12 10.8.0.1"})}
        << QString() << QStringList{deflt};
    // A failed reapply makes the result false, but the exclusion stays installed.
    QTest::newRow("nmcli: failed reapply")
        << "nmcli" << false << QStringList{exclusion} << 0u << "nmcli device reapply *" << false
        << QStringList{wiredExclusionArgs, "nmcli|device|reapply|eth0"} << QString() << QStringList{exclusion};
    // eth9 has no connection in the map, so nothing runs.
    QTest::newRow("nmcli only: other interface without connection")
        << "nmcli" << false << QStringList{"192.0.2.5/255.255.255.255 via 192.168.9.1 dev eth9"} << 0u << QString()
        << false << QStringList() << "Unable to find Network Manager connection name for device eth9" << QStringList();
}

// The list and metric are recorded only when every route went in; what was
// added before a failure is in the installed list, newest first.
void tst_routes::configureRoutes()
{
    QFETCH(QString, tools);
    QFETCH(bool, configured);
    QFETCH(QStringList, routes);
    QFETCH(unsigned, metric);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);
    QFETCH(QStringList, installed);

    const tunDeviceTestPeer peer(*mDevice);

    useStandIns(tools);
    peer.configured() = configured;
    // The previous routes and metric 9 are set so that a failure can be seen to keep them.
    const QList<tunRoute> previous = netconfFixture::routes({"10.99.0.0/255.255.0.0 via 10.8.0.1"});
    peer.routes() = previous;
    peer.routeMetric() = 9;
    mRecorder->failWhen(failWhen);
    // The expected error is silenced, and QTest fails the test if it never comes.
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    QList<tunRoute> planned = netconfFixture::routes(routes);
    // The metric column is unsigned, so it is narrowed to the type configureRoutes takes.
    QCOMPARE(mDevice->configureRoutes(planned, static_cast<unsigned short>(metric)), result);
    QCOMPARE(mRecorder->calls(), calls);
    QCOMPARE(routeTexts(peer.installedRoutes()), installed);
    QCOMPARE(peer.routes(), result ? planned : previous);
    QCOMPARE(unsigned(peer.routeMetric()), result ? metric : 9u);
}

void tst_routes::deconfigureRoutes_data()
{
    // tunnelMapped set to false takes tun0 out of the connection map; left is what stays
    // installed; finished says whether the planned list is cleared.
    QTest::addColumn<QString>("tools");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<bool>("tunnelMapped");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<QStringList>("left");
    QTest::addColumn<bool>("finished");

    const QString net10 = QStringLiteral("10.0.0.0/255.0.0.0 via 10.8.0.1");
    const QString net172 = QStringLiteral("172.16.0.0/255.240.0.0 via 10.8.0.1");
    const QString net192 = QStringLiteral("192.168.200.0/255.255.255.0 via 10.8.0.1");
    const QString deflt = QStringLiteral("0.0.0.0/0.0.0.0 via 10.8.0.1");
    const QString exclusion = QStringLiteral("192.0.2.5/255.255.255.255 via 192.168.1.1 dev eth0");
    const QString clearDefault = tunnelModify({"ipv4.route-metric", "", "ipv4.gateway", ""});

    QTest::newRow("ip: nothing installed") << "ip" << true << QStringList() << true << QString() << true
                                           << QStringList() << QString() << QStringList() << true;
    // Removal is newest first, and each half of the default route is deleted without a metric.
    QTest::newRow("ip: newest first, default in two halves, without metric")
        << "ip" << false << QStringList{net172, deflt, net10} << true << QString() << true
        << QStringList{"ip|route|del|172.16.0.0/255.240.0.0|via|10.8.0.1|dev|tun0",
                       "ip|route|del|0.0.0.0/1|via|10.8.0.1|dev|tun0",
                       "ip|route|del|128.0.0.0/1|via|10.8.0.1|dev|tun0",
                       "ip|route|del|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun0"}
        << QString() << QStringList() << true;
    // The failing delete is recorded and the rest still runs; the result is false, yet nothing is
    // left installed.
    QTest::newRow("ip: failures are noted, the rest still goes")
        << "ip" << false << QStringList{deflt, net10} << true << "ip route del 0.0.0.0/1 *" << false
        << QStringList{"ip|route|del|0.0.0.0/1|via|10.8.0.1|dev|tun0", "ip|route|del|128.0.0.0/1|via|10.8.0.1|dev|tun0",
                       "ip|route|del|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun0"}
        << QString() << QStringList() << true;
    // With no tool, nothing runs, every route stays installed and the planned list is kept.
    QTest::newRow("no tool") << "none" << false << QStringList{net10} << true << QString() << false << QStringList()
                             << "Nor nmcli, nor iproute2 wasn't found. Tunnel routes wasn't deconfigured."
                             << QStringList{net10} << false;
    // A configured device is reapplied even when there is nothing to remove.
    QTest::newRow("nmcli: nothing installed, reconfiguration reapplies the tunnel")
        << "nmcli+ip" << true << QStringList() << true << QString() << true << QStringList{"nmcli|device|reapply|tun0"}
        << QString() << QStringList() << true;
    // The gateway and route-metric are cleared first. The other tunnel routes go in one "-" call,
    // newest first, and the exclusion is deleted with ip last.
    QTest::newRow("nmcli and ip: tunnel's routes, then the exclusion with ip")
        << "nmcli+ip" << false << QStringList{exclusion, net172, deflt, net10} << true << QString() << true
        << QStringList{clearDefault,
                       tunnelModify({"-ipv4.routes", "172.16.0.0/12 10.8.0.1", "-ipv4.routes", "10.0.0.0/8 10.8.0.1"}),
                       "ip|route|del|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0"}
        << QString() << QStringList() << true;
    // With nmcli alone, eth0's connection is changed first, even though net10 is newer, and eth0
    // is reapplied after the tunnel's routes.
    QTest::newRow("nmcli only: exclusion on eth0's connection, reapplied")
        << "nmcli" << false << QStringList{net10, exclusion} << true << QString() << true
        << QStringList{connectionModify(kWired, {"-ipv4.routes", "192.0.2.5/32 192.168.1.1"}),
                       tunnelModify({"-ipv4.routes", "10.0.0.0/8 10.8.0.1"}), "nmcli|device|reapply|eth0"}
        << QString() << QStringList() << true;
    // The failed eth0 change is only noted: the tunnel's routes are still removed, eth0 and then
    // tun0 are reapplied, and the result is false.
    QTest::newRow("nmcli only: failed removal noted, eth0 still reapplied")
        << "nmcli" << true << QStringList{exclusion, net10} << true << "nmcli connection modify Wired*" << false
        << QStringList{connectionModify(kWired, {"-ipv4.routes", "192.0.2.5/32 192.168.1.1"}),
                       tunnelModify({"-ipv4.routes", "10.0.0.0/8 10.8.0.1"}), "nmcli|device|reapply|eth0",
                       "nmcli|device|reapply|tun0"}
        << QString() << QStringList() << true;
    // Removal stops after clearing the gateway fails. Only net172, the oldest route after the
    // default, stays installed.
    QTest::newRow("nmcli: clearing the gateway fails, the rest stays")
        << "nmcli+ip" << false << QStringList{net10, deflt, net172} << true << "nmcli connection modify * ipv4.gateway *"
        << false << QStringList{clearDefault} << QString() << QStringList{net172} << false;
    // The exclusion was set aside for ip before the failure, so it is deleted anyway; net10 stays.
    QTest::newRow("nmcli and ip: the exclusion already taken for ip is still removed")
        << "nmcli+ip" << false << QStringList{exclusion, deflt, net10} << true
        << "nmcli connection modify * ipv4.gateway *" << false
        << QStringList{clearDefault, "ip|route|del|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0"} << QString()
        << QStringList{net10} << false;
    // No call runs when tun0 has no connection.
    QTest::newRow("nmcli: tunnel without connection stops at the batch")
        << "nmcli+ip" << false << QStringList{net10, net192, net172} << false << QString() << false << QStringList()
        << "Unable to find Network Manager connection name for device tun0" << QStringList() << false;
    // The bad mask stops removal before any call, and the expected error is logged.
    QTest::newRow("nmcli: netmask with a gap stops at once")
        << "nmcli+ip" << false << QStringList{net10, "10.0.0.0/255.0.255.0 via 10.8.0.1", net172} << true << QString()
        << false << QStringList() << "Bad route netmask (10.0.0.0/255.0.255.0)" << QStringList{net172} << false;
}

// installed is newest first, as configureRoutes leaves it.
void tst_routes::deconfigureRoutes()
{
    QFETCH(QString, tools);
    QFETCH(bool, configured);
    QFETCH(QStringList, installed);
    QFETCH(bool, tunnelMapped);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);
    QFETCH(QStringList, left);
    QFETCH(bool, finished);

    const tunDeviceTestPeer peer(*mDevice);

    useStandIns(tools);
    if (!tunnelMapped)
        tunDeviceTestPeer::connections().remove(QStringLiteral("tun0"));
    peer.configured() = configured;
    // The installed list is newest first and the planned list is its reverse, as a successful
    // configureRoutes leaves them.
    peer.installedRoutes() = netconfFixture::routes(installed);
    peer.routes() = netconfFixture::routes(reversed(installed));
    peer.routeMetric() = 300;
    mRecorder->failWhen(failWhen);
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    QCOMPARE(mDevice->deconfigureRoutes(), result);
    QCOMPARE(mRecorder->calls(), calls);
    QCOMPARE(routeTexts(peer.installedRoutes()), left);
    // Only a removal that went through to the end forgets the planned list.
    QCOMPARE(peer.routes().isEmpty(), finished || installed.isEmpty());
    // Removal never changes the recorded metric.
    QCOMPARE(peer.routeMetric(), static_cast<unsigned short>(300));
    // Looking up tun0's connection must not add an entry; tun0 is in the map only when it was put
    // there by an nmcli tool set.
    QCOMPARE(tunDeviceTestPeer::connections().contains(QStringLiteral("tun0")),
             tunnelMapped && tools.contains(QLatin1String("nmcli")));
}

// 250 routes through the tunnel go to nmcli as 100, 100 and 50; the exclusion
// follows with ip, and a first configuration reapplies nothing. Removal takes
// them newest first in the same batch sizes.
void tst_routes::batchesOfAHundred()
{
    const tunDeviceTestPeer peer(*mDevice);
    useStandIns(QStringLiteral("nmcli+ip"));
    const QStringList texts = numberedRoutes(250);
    // The exclusion is first in the plan, yet its ip call comes after all three batches.
    QList<tunRoute> planned = netconfFixture::routes(
        QStringList{"192.0.2.5/255.255.255.255 via 192.168.1.1 dev eth0"} + texts);

    QVERIFY(mDevice->configureRoutes(planned, 0));
    const QStringList added{tunnelModify(nmRouteArguments("+", texts, 0, 99)),
                            tunnelModify(nmRouteArguments("+", texts, 100, 199)),
                            tunnelModify(nmRouteArguments("+", texts, 200, 249)),
                            "ip|route|add|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|470"};
    QCOMPARE(mRecorder->calls(), added);
    // 250 tunnel routes plus the exclusion.
    QCOMPARE(peer.installedRoutes().size(), 251);
    // Index 0 is the exclusion, added last, so index 1 is the newest tunnel route, texts[249], and
    // the last entry is texts[0].
    QCOMPARE(routeText(peer.installedRoutes().at(1)), texts.last());
    QCOMPARE(routeText(peer.installedRoutes().last()), texts.first());

    mRecorder->clear();
    QVERIFY(mDevice->deconfigureRoutes());
    const QStringList reversedTexts = reversed(texts);
    // The first removal batch takes texts[249] down to texts[150], then texts[149] down to
    // texts[50], then the last 50.
    const QStringList removed{tunnelModify(nmRouteArguments("-", reversedTexts, 0, 99)),
                              tunnelModify(nmRouteArguments("-", reversedTexts, 100, 199)),
                              tunnelModify(nmRouteArguments("-", reversedTexts, 200, 249)),
                              "ip|route|del|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|470"};
    QCOMPARE(mRecorder->calls(), removed);
    QVERIFY(peer.installedRoutes().isEmpty());
    QVERIFY(peer.routes().isEmpty());
}

void tst_routes::tunnelWithoutConnection_data()
{
    QTest::addColumn<QStringList>("routes");

    // The exclusion through eth0 is first here, yet it is not added either, because the tunnel's
    // connection is looked up before any command runs.
    QTest::newRow("default route") << QStringList{"192.0.2.5/255.255.255.255 via 192.168.1.1 dev eth0",
                                                  "0.0.0.0/0.0.0.0 via 10.8.0.1", "10.0.0.0/255.0.0.0 via 10.8.0.1"};
    QTest::newRow("first batch") << QStringList{"10.0.0.0/255.0.0.0 via 10.8.0.1", "172.16.0.0/255.240.0.0 via 10.8.0.1"};
}

// The first command that needs the tunnel's connection finds none: nothing
// runs for it, and looking it up adds no entry.
void tst_routes::tunnelWithoutConnection()
{
    QFETCH(QStringList, routes);

    useStandIns(QStringLiteral("nmcli+ip"));
    tunDeviceTestPeer::connections().remove(QStringLiteral("tun0"));
    QTest::ignoreMessage(QtCriticalMsg, "Unable to find Network Manager connection name for device tun0");
    QList<tunRoute> planned = netconfFixture::routes(routes);
    QVERIFY(!mDevice->configureRoutes(planned, 0));
    QCOMPARE(mRecorder->calls(), QStringList());
    QVERIFY(!tunDeviceTestPeer::connections().contains(QStringLiteral("tun0")));
}

void tst_routes::ipv6Guard_data()
{
    QTest::addColumn<QString>("tools");
    // batch switches the device to ip's batch mode; warning is the expected warning, empty when
    // none.
    QTest::addColumn<bool>("batch");
    QTest::addColumn<QStringList>("routes");
    QTest::addColumn<unsigned>("metric");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("removed");

    const QString net10 = QStringLiteral("10.0.0.0/255.0.0.0 via 10.8.0.1");
    const QString deflt = QStringLiteral("0.0.0.0/0.0.0.0 via 10.8.0.1");
    const QString exclusion = QStringLiteral("192.0.2.5/255.255.255.255 via 192.168.1.1 dev eth0");
    // Gives the two IPv6 halves ::/1 and 8000::/1 as unreachable routes, in the recorded form
    // shown in ipv6GuardShared.
    const auto guard = [](const QString &verb, const QString &metric) {
        return QStringList{call({"ip", "-6", "route", verb, "unreachable", "::/1", "metric", metric}),
                           call({"ip", "-6", "route", verb, "unreachable", "8000::/1", "metric", metric})};
    };
    // The guard's halves are deleted in the reverse of the order they were added.
    const auto reversedGuard = [&](const QString &metric) { return reversed(guard("del", metric)); };
    const QStringList ipAdded{"ip|route|add|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|300",
                              "ip|route|add|0.0.0.0/1|via|10.8.0.1|dev|tun0|metric|300",
                              "ip|route|add|128.0.0.0/1|via|10.8.0.1|dev|tun0|metric|300"};
    // The halves are deleted without a metric, while the exclusion is deleted with the metric 300
    // it was added with.
    const QStringList ipRemoved{"ip|route|del|0.0.0.0/1|via|10.8.0.1|dev|tun0",
                                "ip|route|del|128.0.0.0/1|via|10.8.0.1|dev|tun0",
                                "ip|route|del|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|300"};
    const QString notInstalled = QStringLiteral("IPv6 leak protection not installed: ");

    // The guard is added before any IPv4 route and removed before them, with the request's metric
    // of 300.
    QTest::newRow("ip: full tunnel, guard first with the request's metric, removed first")
        << "ip" << false << QStringList{exclusion, deflt} << 300u << QString() << QString()
        << guard("add", "300") + ipAdded << reversedGuard("300") + ipRemoved;
    // With metric 0, the guard also takes the device's 470. Only the two halves are removed
    // because there is no exclusion.
    QTest::newRow("ip: full tunnel, the device's metric")
        << "ip" << false << QStringList{deflt} << 0u << QString() << QString()
        << guard("add", "470")
               + QStringList{"ip|route|add|0.0.0.0/1|via|10.8.0.1|dev|tun0|metric|470",
                             "ip|route|add|128.0.0.0/1|via|10.8.0.1|dev|tun0|metric|470"}
        << reversedGuard("470") + ipRemoved.mid(0, 2);
    // In batch mode the IPv4 routes go in one "ip -batch -" call and are removed with "ip -force
    // -batch -"; the guard's commands stay separate and come first.
    QTest::newRow("ip batch: the guard still goes in on its own, before the batch")
        << "ip" << true << QStringList{deflt, net10} << 0u << QString() << QString()
        << guard("add", "470") + QStringList{"ip|-batch|-"} << reversedGuard("470") + QStringList{"ip|-force|-batch|-"};
    // With NetworkManager the guard takes metric 50, the default route's metric on the connection,
    // rather than the requested 300.
    QTest::newRow("NetworkManager: the guard through ip, with the connection's default-route metric")
        << "nmcli+ip" << false << QStringList{deflt, net10} << 300u << QString() << QString()
        << guard("add", "50")
               + QStringList{tunnelModify({"ipv4.route-metric", "50", "ipv4.gateway", "10.8.0.1"}),
                             tunnelModify({"+ipv4.routes", "10.0.0.0/8 10.8.0.1", "ipv4.route-metric", "300"})}
        << reversedGuard("50")
               + QStringList{tunnelModify({"ipv4.route-metric", "", "ipv4.gateway", ""}),
                             tunnelModify({"-ipv4.routes", "10.0.0.0/8 10.8.0.1"})};
    // No default route means no guard.
    QTest::newRow("split tunnel: no guard")
        << "ip" << false << QStringList{exclusion, net10} << 300u << QString() << QString()
        << QStringList{ipAdded.first(), "ip|route|add|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun0|metric|300"}
        << QStringList{"ip|route|del|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun0", ipRemoved.last()};
    // The default route goes through eth0, not the tunnel, so no guard is added.
    QTest::newRow("default route through another interface: no guard")
        << "ip" << false << QStringList{"0.0.0.0/0.0.0.0 via 192.168.1.1 dev eth0"} << 300u << QString() << QString()
        << QStringList{"ip|route|add|0.0.0.0/1|via|192.168.1.1|dev|eth0|metric|300",
                       "ip|route|add|128.0.0.0/1|via|192.168.1.1|dev|eth0|metric|300"}
        << QStringList{"ip|route|del|0.0.0.0/1|via|192.168.1.1|dev|eth0|metric|300",
                       "ip|route|del|128.0.0.0/1|via|192.168.1.1|dev|eth0|metric|300"};
    // After the first guard command fails, the second is never tried and removal runs no guard
    // command.
    QTest::newRow("ip -6 fails at once: a warning, the routes go in")
        << "ip" << false << QStringList{exclusion, deflt} << 300u << "ip -6 *" << notInstalled + "ip -6 failed"
        << guard("add", "300").mid(0, 1) + ipAdded << ipRemoved;
    // The second half fails, so the first is deleted at once and nothing of the guard is left to
    // remove later.
    QTest::newRow("ip -6 fails on the second half: the first is taken back")
        << "ip" << false << QStringList{exclusion, deflt} << 300u << "ip -6 route add unreachable 8000::/1 *"
        << notInstalled + "ip -6 failed" << guard("add", "300") + guard("del", "300").mid(0, 1) + ipAdded
        << ipRemoved;
    // Without ip the guard is skipped with a warning, and the routes still go in through nmcli.
    QTest::newRow("NetworkManager without ip: a warning, the routes go in")
        << "nmcli" << false << QStringList{deflt} << 0u << QString() << notInstalled + "iproute2 not found"
        << QStringList{tunnelModify({"ipv4.route-metric", "50", "ipv4.gateway", "10.8.0.1"})}
        << QStringList{tunnelModify({"ipv4.route-metric", "", "ipv4.gateway", ""})};
}

// With ipv6LeakProtection on: the guard's exact command lines around a
// configuration and its removal. Whatever happens to the guard, the IPv4
// routes go in and the answer is the routes' own.
void tst_routes::ipv6Guard()
{
    QFETCH(QString, tools);
    QFETCH(bool, batch);
    QFETCH(QStringList, routes);
    QFETCH(unsigned, metric);
    QFETCH(QString, failWhen);
    QFETCH(QString, warning);
    QFETCH(QStringList, added);
    QFETCH(QStringList, removed);

    tunDevice::setIpv6LeakProtection(true);
    tunDevice::setIpRouteBatch(batch);
    useStandIns(tools);
    mRecorder->failWhen(failWhen);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));

    QList<tunRoute> planned = netconfFixture::routes(routes);
    QVERIFY(mDevice->configureRoutes(planned, static_cast<unsigned short>(metric)));
    QCOMPARE(mRecorder->calls(), added);
    // The default route counts as one installed entry, so the size equals the number of requested
    // routes.
    QCOMPARE(tunDeviceTestPeer(*mDevice).installedRoutes().size(), routes.size());

    mRecorder->clear();
    QVERIFY(mDevice->deconfigureRoutes());
    QCOMPARE(mRecorder->calls(), removed);
    // Whatever happened to the guard, removal leaves both shared sets empty.
    QVERIFY(tunDeviceTestPeer::ipv6GuardOwners().isEmpty());
    QVERIFY(tunDeviceTestPeer::ipv6GuardRoutes().isEmpty());
}

// Two full tunnels share one guard: the first installs it with its metric,
// the second finds it there, and it goes only with the last of them.
void tst_routes::ipv6GuardShared()
{
    tunDevice::setIpv6LeakProtection(true);
    useStandIns(QStringLiteral("ip"));
    // This second device lives on the stack and is gone before cleanup runs.
    tunDevice second(QStringLiteral("tun1"), nullptr);
    tunDeviceTestPeer(second).setNames(QStringLiteral("tun1"));
    const QStringList guardAdded{"ip|-6|route|add|unreachable|::/1|metric|470",
                                 "ip|-6|route|add|unreachable|8000::/1|metric|470"};

    QList<tunRoute> first = netconfFixture::routes({"0.0.0.0/0.0.0.0 via 10.8.0.1"});
    QVERIFY(mDevice->configureRoutes(first, 0));
    // Only the first two calls are checked: the guard goes in with tun0's metric of 470.
    QCOMPARE(mRecorder->calls().mid(0, 2), guardAdded);
    mRecorder->clear();
    QList<tunRoute> other = netconfFixture::routes({"0.0.0.0/0.0.0.0 via 10.9.0.1"});
    // tun1 finds the guard already there, so with metric 300 it runs only its own route halves.
    QVERIFY(second.configureRoutes(other, 300));
    QCOMPARE(mRecorder->calls(), (QStringList{"ip|route|add|0.0.0.0/1|via|10.9.0.1|dev|tun1|metric|300",
                                              "ip|route|add|128.0.0.0/1|via|10.9.0.1|dev|tun1|metric|300"}));
    QCOMPARE(tunDeviceTestPeer::ipv6GuardOwners(), (QSet<QString>{"tun0", "tun1"}));

    mRecorder->clear();
    // tun1 still owns the guard, so removing tun0 deletes only tun0's routes.
    QVERIFY(mDevice->deconfigureRoutes());
    QCOMPARE(mRecorder->calls(), (QStringList{"ip|route|del|0.0.0.0/1|via|10.8.0.1|dev|tun0",
                                              "ip|route|del|128.0.0.0/1|via|10.8.0.1|dev|tun0"}));
    mRecorder->clear();
    QVERIFY(second.deconfigureRoutes());
    // The last owner deletes the guard first, in reverse order, with the metric 470 it was
    // installed with, not tun1's 300.
    QCOMPARE(mRecorder->calls(), (QStringList{"ip|-6|route|del|unreachable|8000::/1|metric|470",
                                              "ip|-6|route|del|unreachable|::/1|metric|470",
                                              "ip|route|del|0.0.0.0/1|via|10.9.0.1|dev|tun1",
                                              "ip|route|del|128.0.0.0/1|via|10.9.0.1|dev|tun1"}));
    QVERIFY(tunDeviceTestPeer::ipv6GuardOwners().isEmpty());
}

void tst_routes::kernelRoutes_data()
{
    // resources are network/mask pairs for the request, exclusions are bare addresses, and added
    // lists the routes as "ip -4 route show" prints them.
    QTest::addColumn<QStringList>("resources");
    QTest::addColumn<QStringList>("exclusions");
    QTest::addColumn<unsigned>("metric");
    QTest::addColumn<QStringList>("added");

    // The exclusion goes through uplink0 and its gateway, which the device learns from the routing
    // snapshot.
    QTest::newRow("default route and an exclusion")
        << QStringList{"0.0.0.0/0.0.0.0"} << QStringList{"192.0.2.5"} << 0u
        << QStringList{"0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470", "128.0.0.0/1 via 10.8.0.1 dev tun0 metric 470",
                       "192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"};
    QTest::newRow("resources with a metric")
        << QStringList{"10.0.0.0/255.0.0.0", "172.16.5.0/255.255.255.0", "10.20.0.0/255.255.0.0"} << QStringList() << 300u
        << QStringList{"10.0.0.0/8 via 10.8.0.1 dev tun0 metric 300", "172.16.5.0/24 via 10.8.0.1 dev tun0 metric 300"};
}

// From the request to the kernel with only the real ip: the routing snapshot
// of a device made after the uplink knows the uplink's gateway, and removal
// leaves the tables exactly as they were.
void tst_routes::kernelRoutes()
{
    QFETCH(QStringList, resources);
    QFETCH(QStringList, exclusions);
    QFETCH(unsigned, metric);
    QFETCH(QStringList, added);

    // This test changes real routing tables, so it refuses to run outside a private namespace.
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    useRealIp();
    // The fake uplink is added only if it is missing, since an earlier row may already have made
    // it.
    if (!ipOutput({"-o", "link", "show"}).contains(QLatin1String(": uplink0@")))
        QVERIFY(addFakeUplink());
    // The snapshot is taken when the device is made; the old one goes first
    // so that the new one gets the first default-route metric again.
    mDevice.reset();
    mDevice.reset(new tunDevice(QStringLiteral("ntun2"), nullptr));
    QVERIFY(openTun(*mDevice, QStringLiteral("tun0")));
    const QStringList routesBefore = ipLines({"-4", "route", "show", "table", "all"});
    const QStringList addressesBefore = ipLines({"-4", "-o", "addr", "show"});

    tunConfigRequest request;
    QString failure;
    const QVariantMap parameters = requestParameters(resources, exclusions, metric);
    QVERIFY2(tunDeviceTestPeer(*mDevice).readRequest(parameters, request, failure), qPrintable(failure));

    QVERIFY(mDevice->configureIp(request.ip, request.mtu, request.interfaceMetric, request.overridePrimaryInterface));
    // Taken after the address is configured, so routes added with the address do not count as
    // route changes.
    const QStringList routesWithAddress = ipLines({"-4", "route", "show"});
    QVERIFY(mDevice->configureRoutes(request.routes, request.routeMetric));
    // The listing is compared with a sorted list, so the combined expectation is sorted to match.
    QStringList expected = routesWithAddress + added;
    expected.sort();
    QCOMPARE(ipLines({"-4", "route", "show"}), expected);

    QVERIFY(mDevice->deconfigureRoutes());
    QCOMPARE(ipLines({"-4", "route", "show"}), routesWithAddress);
    QVERIFY(mDevice->deconfigureIp());
    // The check covers all tables, so anything left by configureIp would show up here.
    QCOMPARE(ipLines({"-4", "route", "show", "table", "all"}), routesBefore);
    QCOMPARE(ipLines({"-4", "-o", "addr", "show"}), addressesBefore);
}

// The kernel refuses a gateway that the tunnel cannot reach: what was added
// before stays installed and tracked, and removal takes it all away.
void tst_routes::kernelFailureLeavesRemovableRoutes()
{
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    useRealIp();
    QVERIFY(openTun(*mDevice, QStringLiteral("tun0")));
    tunIP ip{QHostAddress("10.8.0.6"), QHostAddress("255.255.255.0"), QHostAddress("10.8.0.1")};
    QVERIFY(mDevice->configureIp(ip, 1400, 0, true));
    const QStringList routesWithAddress = ipLines({"-4", "route", "show"});

    QList<tunRoute> planned = netconfFixture::routes(
        {"0.0.0.0/0.0.0.0 via 10.8.0.1", "10.0.0.0/255.0.0.0 via 10.8.0.1", "172.16.0.0/255.240.0.0 via 10.9.9.9"});
    QVERIFY(!mDevice->configureRoutes(planned, 0));
    // Newest first: net10, then the default route as one entry, though the kernel holds both of
    // its halves.
    QCOMPARE(routeTexts(tunDeviceTestPeer(*mDevice).installedRoutes()),
             (QStringList{"10.0.0.0/255.0.0.0 via 10.8.0.1", "0.0.0.0/0.0.0.0 via 10.8.0.1"}));
    // The device had no planned routes before, and a failure keeps the old ones.
    QVERIFY(tunDeviceTestPeer(*mDevice).routes().isEmpty());
    QCOMPARE(ipLines({"-4", "route", "show"}).size(), routesWithAddress.size() + 3);

    QVERIFY(mDevice->deconfigureRoutes());
    QCOMPARE(ipLines({"-4", "route", "show"}), routesWithAddress);
    QVERIFY(mDevice->deconfigureIp());
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_routes)
#include "tst_routes.moc"
