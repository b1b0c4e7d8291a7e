/*
 * Runs the tunnel device against a real NetworkManager. initTestCase starts NetworkManager once,
 * with a fake uplink. init makes a fresh device on tun0 and takes a snapshot of the IPv4 routes.
 * Each test applies a configuration through configureFirst and ends in deconfigure, which waits
 * until the route table equals that snapshot again. Results are read back from ip and nmcli
 * output, and every check on the kernel's tables retries for up to 20 seconds because
 * NetworkManager applies changes asynchronously.
 */
#include "netconffixture.h"
#include "realtools.h"

#include <memory>

using namespace netconfFixture;

namespace {

// True when every wanted line appears verbatim among lines, in any order; an empty wanted list
// gives true, and lines not listed are never looked at.
bool hasAll(const QStringList &lines, const QStringList &wanted)
{
    for (const QString &line : wanted) {
        if (!lines.contains(line))
            return false;
    }
    return true;
}

// True when no unwanted line appears verbatim among lines; an empty unwanted list gives true.
bool hasNone(const QStringList &lines, const QStringList &unwanted)
{
    for (const QString &line : unwanted) {
        if (lines.contains(line))
            return false;
    }
    return true;
}

} // namespace

// The address and routes of a first configuration, a route reconfiguration
// and the removal, against the real NetworkManager on a private bus in this
// test's namespaces, checked in the kernel's tables.
class tst_routes_networkmanager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void firstConfiguration_data();
    void firstConfiguration();
    void routeReconfigurationReapplies();

private:
    bool configureFirst(const QVariantMap &parameters);
    void deconfigure();

    // Owned per test function: created in init and destroyed in cleanup, so no test sees another's
    // device.
    std::unique_ptr<tunDevice> mDevice;
    // IPv4 routes seen before anything is configured; deconfigure requires the table to return to
    // exactly these lines.
    QStringList mRoutesBefore;
};

void tst_routes_networkmanager::initTestCase()
{
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    QVERIFY(addFakeUplink());
    QString error;
    QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
    // The environment is read only after NetworkManager has been started, and the nmcli path it
    // finds must be non-empty for the device to go through NetworkManager.
    tunDevice::initEnvironment(nullptr);
    QVERIFY(!tunDeviceTestPeer::ipPath().isEmpty());
    QVERIFY2(!tunDeviceTestPeer::nmcliPath().isEmpty(), "NetworkManager was not taken into use");
}

void tst_routes_networkmanager::cleanupTestCase()
{
    QString error;
    QVERIFY2(realTools::stopNetworkManager(error), qPrintable(error));
}

void tst_routes_networkmanager::init()
{
    // Made after the uplink, so that its routing snapshot knows the gateway.
    mDevice.reset(new tunDevice(QStringLiteral("ntun2"), nullptr));
    QVERIFY(openTun(*mDevice, QStringLiteral("tun0")));
    // Taken after tun0 is opened but before anything is configured on it.
    mRoutesBefore = ipLines({"-4", "route", "show"});
}

void tst_routes_networkmanager::cleanup()
{
    // Destroys the device before the next init replaces it.
    mDevice.reset();
}

// As a first configuration applies it: address, routes, then the link up.
bool tst_routes_networkmanager::configureFirst(const QVariantMap &parameters)
{
    tunConfigRequest request;
    QString failure;
    // readRequest turns the parameter map into a request; for a bad map the reason is logged and
    // nothing is configured.
    if (!tunDeviceTestPeer(*mDevice).readRequest(parameters, request, failure)) {
        qWarning() << failure;
        return false;
    }
    // The && chain stops at the first failing step, so a failed address leaves the routes unset
    // and the link down.
    return mDevice->configureIp(request.ip, request.mtu, request.interfaceMetric, request.overridePrimaryInterface)
        && mDevice->configureRoutes(request.routes, request.routeMetric) && mDevice->bringUp();
}

// As a deconfiguration removes it: the link down, routes, then the address.
void tst_routes_networkmanager::deconfigure()
{
    // Cleared first, so these calls act on a device that is no longer configured, unlike
    // routeReconfigurationReapplies, which sets it true to take the reapply path.
    tunDeviceTestPeer(*mDevice).configured() = false;
    QVERIFY(mDevice->bringDown());
    QVERIFY(mDevice->deconfigureRoutes());
    QVERIFY(mDevice->deconfigureIp());
    QVERIFY(!tunDeviceTestPeer::connections().contains(QStringLiteral("tun0")));
    QString connections;
    // A terse listing of the NAME of every NetworkManager connection; the tunnel's connection name
    // must be absent from it.
    QVERIFY(realTools::runProgram(tunDeviceTestPeer::nmcliPath(), {"-t", "-f", "NAME", "connection", "show"},
                                  &connections));
    QVERIFY2(!connections.contains(QLatin1String(kConnection)), qPrintable(connections));
    // Polled for up to 20 seconds, because NetworkManager removes the routes asynchronously after
    // the connection goes.
    QTRY_COMPARE_WITH_TIMEOUT(ipLines({"-4", "route", "show"}), mRoutesBefore, 20000);
    QCOMPARE(ipOutput({"-4", "-o", "addr", "show", "dev", "tun0"}), QString());
}

// Each row gives the resources and exclusions of the request, the route metric, and the IPv4 route
// lines that must all appear; lines that are not listed are not checked.
void tst_routes_networkmanager::firstConfiguration_data()
{
    QTest::addColumn<QStringList>("resources");
    QTest::addColumn<QStringList>("exclusions");
    QTest::addColumn<unsigned>("metric");
    QTest::addColumn<QStringList>("routes");

    // The tunnel's default route is the connection's gateway with metric 50;
    // the exclusion goes in with ip and the device's metric.
    QTest::newRow("default route and an exclusion")
        << QStringList{"0.0.0.0/0.0.0.0"} << QStringList{"192.0.2.5"} << 0u
        << QStringList{"default via 10.8.0.1 dev tun0 proto static metric 50",
                       "default via 192.168.77.1 dev uplink0",
                       "192.0.2.5 via 192.168.77.1 dev uplink0 metric 470"};
    QTest::newRow("resources with a metric")
        << QStringList{"10.0.0.0/255.0.0.0", "172.16.5.0/255.255.255.0", "10.20.0.0/255.255.0.0"} << QStringList()
        << 300u
        << QStringList{"10.0.0.0/8 via 10.8.0.1 dev tun0 proto static metric 300",
                       "172.16.5.0/24 via 10.8.0.1 dev tun0 proto static metric 300"};
}

void tst_routes_networkmanager::firstConfiguration()
{
    QFETCH(QStringList, resources);
    QFETCH(QStringList, exclusions);
    QFETCH(unsigned, metric);
    QFETCH(QStringList, routes);

    QVERIFY(configureFirst(requestParameters(resources, exclusions, metric)));
    QCOMPARE(tunDeviceTestPeer::connections().value(QStringLiteral("tun0")), QString::fromLatin1(kConnection));
    // Retries until every expected line is present; on timeout the current table is printed.
    QTRY_VERIFY2_WITH_TIMEOUT(hasAll(ipLines({"-4", "route", "show"}), routes),
                              qPrintable(ipLines({"-4", "route", "show"}).join(QLatin1Char('\n'))), 20000);
    const QString address = ipOutput({"-4", "-o", "addr", "show", "dev", "tun0"});
    // The trailing space pins the prefix length to exactly /24.
    QVERIFY2(address.contains(QLatin1String("inet 10.8.0.6/24 ")), qPrintable(address));
    QVERIFY(ipOutput({"-o", "link", "show", "dev", "tun0"}).contains(QLatin1String(" mtu 1400 ")));

    deconfigure();
}

// On a configured device new routes reach the kernel through the reapply of
// the tunnel's connection, and the old ones leave it.
void tst_routes_networkmanager::routeReconfigurationReapplies()
{
    // With metric 0 a resource route gets metric 450 below, whereas the default route got 50 in
    // firstConfiguration.
    QVERIFY(configureFirst(requestParameters({"10.0.0.0/255.0.0.0"}, {}, 0u)));
    const QString oldRoute = QStringLiteral("10.0.0.0/8 via 10.8.0.1 dev tun0 proto static metric 450");
    QTRY_VERIFY2_WITH_TIMEOUT(ipLines({"-4", "route", "show"}).contains(oldRoute),
                              qPrintable(ipLines({"-4", "route", "show"}).join(QLatin1Char('\n'))), 20000);
    // Marks the device as configured, so the route calls below go through the reapply of the
    // existing connection.
    tunDeviceTestPeer(*mDevice).configured() = true;

    QVERIFY(mDevice->deconfigureRoutes());
    tunConfigRequest request;
    QString failure;
    QVERIFY(tunDeviceTestPeer(*mDevice).readRequest(requestParameters({"172.16.0.0/255.240.0.0"}, {}, 200u),
                                                    request, failure));
    QVERIFY(mDevice->configureRoutes(request.routes, request.routeMetric));
    const QStringList newRoutes{"172.16.0.0/12 via 10.8.0.1 dev tun0 proto static metric 200"};
    // Both conditions must hold in the same poll: the new route is present and the old one is
    // gone.
    QTRY_VERIFY2_WITH_TIMEOUT(hasAll(ipLines({"-4", "route", "show"}), newRoutes)
                                  && hasNone(ipLines({"-4", "route", "show"}), {oldRoute}),
                              qPrintable(ipLines({"-4", "route", "show"}).join(QLatin1Char('\n'))), 20000);

    deconfigure();
}

QTEST_GUILESS_MAIN(tst_routes_networkmanager)
#include "tst_routes_networkmanager.moc"
