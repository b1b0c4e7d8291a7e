// Applying a validated request and removing it again: the order of the
// operations, which groups a reconfiguration redoes, the answers, and what a
// failure leaves behind, checked against the command lines that recording
// stand-ins for ip, nmcli and resolvconf receive. The service tests in
// tests/e2e run the same scenarios against the real tools.

#include "netconffixture.h"
#include "tunnelcommand.h"

#include <memory>

using namespace netconfFixture;

// Lets whole requests serve as QTest data columns in the reconfiguration and IPv6 guard tests.
Q_DECLARE_METATYPE(tunConfigRequest)

namespace {

// The two tool sets the tests choose between: ip with resolvconf, or that pair plus nmcli for
// NetworkManager.
const QString kIpResolvconf = QStringLiteral("ip+resolvconf");
const QString kNetworkManager = QStringLiteral("nmcli+ip+resolvconf");

// Builds a route record from its network, netmask, gateway and the device it goes through.
tunRoute route(const char *network, const char *netmask, const char *gateway, const char *device)
{
    return {QHostAddress(network), QHostAddress(netmask), QHostAddress(gateway), QString::fromLatin1(device)};
}

// Address, MTU, an exclusion host route and two resources through the
// tunnel, two DNS servers, a domain and two search domains.
tunConfigRequest fullRequest()
{
    tunConfigRequest request;
    request.ip = {QHostAddress("10.8.0.6"), QHostAddress("255.255.255.0"), QHostAddress("10.8.0.1")};
    request.mtu = 1400;
    request.routes = {route("192.0.2.5", "255.255.255.255", "192.168.77.1", "uplink0"),
                      route("10.10.0.0", "255.255.0.0", "10.8.0.1", "tun0"),
                      route("10.20.0.0", "255.255.0.0", "10.8.0.1", "tun0")};
    request.dnsServers = addresses({"10.0.0.1", "10.0.0.2"});
    request.domainName = QStringLiteral("d1");
    request.searchDomains = QStringList{"s1", "s2"};
    return request;
}

// fullRequest with only the MTU changed, which the reconfiguration rows expect to rebuild the
// interface.
tunConfigRequest withMtu(unsigned short mtu)
{
    tunConfigRequest request = fullRequest();
    request.mtu = mtu;
    return request;
}

// fullRequest with only the routes' metric changed, so only the route group is redone.
tunConfigRequest withRouteMetric(unsigned short metric)
{
    tunConfigRequest request = fullRequest();
    request.routeMetric = metric;
    return request;
}

// fullRequest with the default route through the tunnel as well.
tunConfigRequest fullTunnel()
{
    tunConfigRequest request = fullRequest();
    request.routes.append(route("0.0.0.0", "0.0.0.0", "10.8.0.1", "tun0"));
    return request;
}

// fullRequest with other DNS servers. An empty list keeps d1, s1 and s2, but they are then not
// applied.
tunConfigRequest withDnsServers(const QStringList &servers)
{
    tunConfigRequest request = fullRequest();
    request.dnsServers = addresses(servers);
    return request;
}

// The command lines, as the stand-ins record them, for fullRequest on tun0.
namespace commands {

// The first tunnel's default-route metric, as documented.
const QString kMetric = QStringLiteral("470");

// With ip alone, a single command sets the MTU and brings the link up.
QString linkUp(int mtu) { return call({"ip", "link", "set", "dev", "tun0", "mtu", QString::number(mtu), "up"}); }
// With nmcli, ip sets only the MTU; the link comes up later through nmcli connection up.
QString linkMtu(int mtu) { return call({"ip", "link", "set", "dev", "tun0", "mtu", QString::number(mtu)}); }
const QString kAddressAdd = call({"ip", "addr", "add", "dev", "tun0", "local", "10.8.0.6/24"});
const QString kAddressDel = call({"ip", "addr", "del", "dev", "tun0", "local", "10.8.0.6/24"});
const QString kLinkDown = call({"ip", "link", "set", "dev", "tun0", "down"});

// The exclusion route goes through the uplink gateway, not the tunnel, at the given metric, which
// defaults to kMetric.
QString exclusionAdd(const QString &metric = kMetric)
{
    return call({"ip", "route", "add", "192.0.2.5/255.255.255.255", "via", "192.168.77.1", "dev", "uplink0",
                 "metric", metric});
}
// By the metric it went in with: a route of an admin's to the same host stays.
const QString kExclusionDel = call({"ip", "route", "del", "192.0.2.5/255.255.255.255", "via", "192.168.77.1",
                                    "dev", "uplink0", "metric", kMetric});
// Resource routes keep the dotted netmask on ip's command line and carry the metric.
QString resourceAdd(const QString &network, const QString &metric = kMetric)
{
    return call({"ip", "route", "add", network + "/255.255.0.0", "via", "10.8.0.1", "dev", "tun0", "metric", metric});
}
// Unlike kExclusionDel, a resource route's removal names no metric.
QString resourceDel(const QString &network)
{
    return call({"ip", "route", "del", network + "/255.255.0.0", "via", "10.8.0.1", "dev", "tun0"});
}
// Installed in plan order, removed newest first.
QStringList ipRoutesAdd(const QString &metric = kMetric)
{
    return {exclusionAdd(metric), resourceAdd("10.10.0.0", metric), resourceAdd("10.20.0.0", metric)};
}
// The reverse of ipRoutesAdd: 10.20 first, then 10.10, then the exclusion route.
const QStringList kIpRoutesDel{resourceDel("10.20.0.0"), resourceDel("10.10.0.0"), kExclusionDel};

// Registration and removal use one record name per interface; the text fed to -a is checked
// separately through resolvconfInput.
const QString kRegister = call({"resolvconf", "-a", "tun0.orbis"});
const QString kUnregister = call({"resolvconf", "-d", "tun0.orbis"});

const QString kConnectionAdd = call({"nmcli", "connection", "add", "save", "no", "type", "tun", "ifname", "tun0",
                                     "con-name", kConnection, "mode", "tun", "pi", "no", "ip4", "10.8.0.6/24"});
const QString kConnectionDel = call({"nmcli", "connection", "del", kConnection});
const QString kConnectionUp = call({"nmcli", "connection", "up", kConnection});
const QString kConnectionDown = call({"nmcli", "connection", "down", kConnection});
// Pushes modified settings to the connection while it is active.
const QString kReapply = call({"nmcli", "device", "reapply", "tun0"});
QString nmRoutesAdd(int metric = 0)
{
    // On the connection, resource routes use prefix notation with the tunnel gateway. A metric of
    // 0 adds no route-metric setting; for example, nmRoutesAdd(300) appends ipv4.route-metric 300.
    QStringList settings{"+ipv4.routes", "10.10.0.0/16 10.8.0.1", "+ipv4.routes", "10.20.0.0/16 10.8.0.1"};
    if (metric != 0)
        settings << "ipv4.route-metric" << QString::number(metric);
    return tunnelModify(settings);
}
const QString kNmRoutesDel = tunnelModify({"-ipv4.routes", "10.20.0.0/16 10.8.0.1", "-ipv4.routes",
                                           "10.10.0.0/16 10.8.0.1"});
// The DNS priority is set to 50 before the servers are added.
const QString kDnsPriority = tunnelModify({"+ipv4.dns-priority", "50"});
QString nmDnsAdd(const QString &secondServer = QStringLiteral("10.0.0.2"))
{
    // The search list puts the search domains first and the domain name last: s1,s2,d1.
    return tunnelModify({"+ipv4.dns", "10.0.0.1", "+ipv4.dns", secondServer, "+ipv4.dns-search", "s1,s2,d1"});
}
const QString kNmDnsDel = tunnelModify({"-ipv4.dns", "10.0.0.1", "-ipv4.dns", "10.0.0.2", "-ipv4.dns-search",
                                        "s1,s2,d1"});

// ip order: link with MTU, address, routes in plan order, then the resolver record.
const QStringList kIpFirst = QStringList{linkUp(1400), kAddressAdd} + ipRoutesAdd() + QStringList{kRegister};
// NetworkManager order: MTU through ip, the connection, its resource routes, the exclusion route
// through ip, DNS priority and servers, and connection up last.
const QStringList kNmFirst{linkMtu(1400), kConnectionAdd, nmRoutesAdd(), exclusionAdd(), kDnsPriority,
                           nmDnsAdd(), kConnectionUp};
// The reverse of kIpFirst: the resolver record goes first and the link goes down last.
const QStringList kIpRemoval = QStringList{kUnregister} + kIpRoutesDel + QStringList{kAddressDel, kLinkDown};
// The connection is brought down first, its DNS and routes are taken off it, the exclusion route
// is removed through ip, and the connection is deleted last.
const QStringList kNmRemoval{kConnectionDown, kNmDnsDel, kNmRoutesDel, kExclusionDel, kConnectionDel};

} // namespace commands

} // namespace

class tst_apply : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstConfiguration_data();
    void firstConfiguration();
    void firstConfigurationFailure_data();
    void firstConfigurationFailure();
    void failedFirstConfigurationIsRemoved_data();
    void failedFirstConfigurationIsRemoved();

    void reconfiguration_data();
    void reconfiguration();
    void reconfigurationFailure_data();
    void reconfigurationFailure();
    void domainWithoutServers();
    void ipv6GuardAcrossReconfiguration_data();
    void ipv6GuardAcrossReconfiguration();

    void deconfigure_data();
    void deconfigure();
    void externalDevice();
    void destructorRemovesConfiguration();

private:
    void configureFully(const QString &tools);
    void verifyRecorded(const tunConfigRequest &request);

    std::unique_ptr<toolRecorder> mTools;
    std::unique_ptr<tunDevice> mDevice;
};

void tst_apply::init()
{
    mTools.reset(new toolRecorder);
    // Fails the test unless ip, nmcli and resolvconf can all be replaced by recorders.
    QVERIFY(mTools->standIns({"ip", "nmcli", "resolvconf"}));
    // No tool is selected until a test or configureFully calls use().
    toolRecorder::useNone();
    mDevice.reset(new tunDevice(QStringLiteral("tun0"), nullptr));
    tunDeviceTestPeer(*mDevice).setNames(QStringLiteral("tun0"));
}

void tst_apply::cleanup()
{
    // The device's destructor removes what it recorded, with the stand-ins the
    // test used.
    mTools->clear();
    mDevice.reset();
    // After the device is gone, the selection returns to no tool.
    toolRecorder::useNone();
    mTools.reset();
    // Leak protection and both guard tables are reached through the class, not through this
    // device, so they are reset here; otherwise the next test would inherit them.
    tunDevice::setIpv6LeakProtection(false);
    tunDeviceTestPeer::ipv6GuardOwners().clear();
    tunDeviceTestPeer::ipv6GuardRoutes().clear();
}

// Applies fullRequest as a first configuration and forgets its commands.
void tst_apply::configureFully(const QString &tools)
{
    mTools->use(tools);
    std::unique_ptr<tunnelResponse> response(tunDeviceTestPeer(*mDevice).apply(fullRequest()));
    QCOMPARE(outcome(response.get()), QStringLiteral("Ok"));
    // Clearing the record leaves calls() holding only what the test's own step runs.
    mTools->clear();
}

// The record holds exactly what the request asked for.
void tst_apply::verifyRecorded(const tunConfigRequest &request)
{
    const tunDeviceTestPeer peer(*mDevice);
    QCOMPARE(peer.tunIp(), request.ip);
    QCOMPARE(peer.mtu(), request.mtu);
    QCOMPARE(peer.routes(), request.routes);
    QCOMPARE(peer.routeMetric(), request.routeMetric);
    // Exactly one installed route per requested route.
    QCOMPARE(peer.installedRoutes().size(), request.routes.size());
    QCOMPARE(peer.dnsServers(), request.dnsServers);
    // A domain or search domains without any DNS server are not applied.
    const bool dnsApplied = !request.dnsServers.isEmpty();
    QCOMPARE(peer.domainName(), dnsApplied ? request.domainName : QString());
    QCOMPARE(peer.searchDomains(), dnsApplied ? request.searchDomains : QStringList());
}

void tst_apply::firstConfiguration_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("input");

    // With resolvconf, the servers, domain and search domains are fed in resolv.conf form as
    // input.
    QTest::newRow("ip and resolvconf") << kIpResolvconf << commands::kIpFirst
                                       << "nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain d1\nsearch s1 s2\n";
    // NetworkManager receives no resolvconf input, because DNS goes onto the connection.
    QTest::newRow("NetworkManager: routes and DNS onto the connection, then up")
        << kNetworkManager << commands::kNmFirst << QString();
}

void tst_apply::firstConfiguration()
{
    QFETCH(QString, tools);
    QFETCH(QStringList, calls);
    QFETCH(QString, input);

    mTools->use(tools);
    std::unique_ptr<tunnelResponse> response(tunDeviceTestPeer(*mDevice).apply(fullRequest()));
    QCOMPARE(outcome(response.get()), QStringLiteral("Ok"));
    QCOMPARE(mTools->calls(), calls);
    QCOMPARE(mTools->resolvconfInput(), input);
    QVERIFY(tunDeviceTestPeer(*mDevice).configured());
    verifyRecorded(fullRequest());
}

void tst_apply::firstConfigurationFailure_data()
{
    using namespace commands;
    QTest::addColumn<QString>("tools");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("addressApplied");

    // Each row gives the failing call pattern, the answer, the calls up to and including the
    // failing one, and whether the address ended up recorded.
    QTest::newRow("ip: address") << kIpResolvconf << "ip addr *" << "Ip configuration failed"
                                 << QStringList{linkUp(1400), kAddressAdd} << false;
    // The failing 10.20 route is the last call recorded, yet the address stays recorded.
    QTest::newRow("ip: second resource route") << kIpResolvconf << "ip route add 10.20.*"
        << "Routes configuration failed" << QStringList{linkUp(1400), kAddressAdd} + ipRoutesAdd() << true;
    // A failed resolvconf -a is followed by a -d for the same record.
    QTest::newRow("resolvconf: registration") << kIpResolvconf << "resolvconf -a *" << "DNS configuration failed"
                                              << kIpFirst + QStringList{kUnregister} << true;
    QTest::newRow("NetworkManager: connection add") << kNetworkManager << "nmcli connection add *"
        << "Ip configuration failed" << QStringList{linkMtu(1400), kConnectionAdd} << false;
    // mid(0, 6) keeps the first six NetworkManager calls; the sixth, nmDnsAdd, is the one that
    // fails.
    QTest::newRow("NetworkManager: DNS servers") << kNetworkManager << "*+ipv4.dns 10.0.0.1*"
        << "DNS configuration failed" << QStringList(kNmFirst.mid(0, 6)) << true;
    // Every call runs and only bringing the connection up fails; the address is recorded
    // nonetheless.
    QTest::newRow("NetworkManager: connection up") << kNetworkManager << "nmcli connection up *"
        << "Interface can't be brought up" << kNmFirst << true;
}

// A failure ends the request at its step, undoes nothing and leaves the
// device unconfigured. The next request, again a first configuration, clears
// what is left before it applies everything.
void tst_apply::firstConfigurationFailure()
{
    QFETCH(QString, tools);
    QFETCH(QString, failWhen);
    QFETCH(QString, answer);
    QFETCH(QStringList, calls);
    QFETCH(bool, addressApplied);

    const tunDeviceTestPeer peer(*mDevice);

    mTools->use(tools);
    mTools->failWhen(failWhen);
    std::unique_ptr<tunnelResponse> failed(peer.apply(fullRequest()));
    QCOMPARE(outcome(failed.get()), answer);
    QCOMPARE(mTools->calls(), calls);
    QVERIFY(!peer.configured());
    // Records whether the address was recorded before the failure.
    QCOMPARE(peer.tunIp(), addressApplied ? fullRequest().ip : tunIP());

    mTools->clear();
    std::unique_ptr<tunnelResponse> retried(peer.apply(fullRequest()));
    QCOMPARE(outcome(retried.get()), QStringLiteral("Ok"));
    // The retry's last calls must equal a whole first configuration, and any earlier calls clear
    // what the failed attempt left. For example, the "ip: address" row left nothing, while the
    // route row left its address, which the retry removes first.
    const QStringList first = tools == kIpResolvconf ? commands::kIpFirst : commands::kNmFirst;
    const QStringList retriedCalls = mTools->calls();
    QCOMPARE(QStringList(retriedCalls.mid(retriedCalls.size() - first.size())), first);
    const QString addressRemoval = tools == kIpResolvconf ? commands::kAddressDel : commands::kConnectionDel;
    // An address or connection removal appears only when the failed attempt had recorded the
    // address.
    QCOMPARE(retriedCalls.contains(addressRemoval), addressApplied);
    QVERIFY(peer.configured());
    verifyRecorded(fullRequest());
}

void tst_apply::failedFirstConfigurationIsRemoved_data()
{
    using namespace commands;
    QTest::addColumn<QString>("tools");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<QStringList>("removal");

    // The 10.20 route failed, so only 10.10 and the exclusion route were installed. They are
    // removed newest first, followed by the address and the link.
    QTest::newRow("ip: the routes added and the address")
        << kIpResolvconf << "ip route add 10.20.*"
        << QStringList{resourceDel("10.10.0.0"), kExclusionDel, kAddressDel, kLinkDown};
    // The first route modify fails; the connection exists but was never up, so removing it is just
    // its deletion.
    QTest::newRow("NetworkManager: the connection, never brought down")
        << kNetworkManager << "*+ipv4.routes*" << QStringList{kConnectionDel};
}

// Without a completed first configuration there is nothing to bring down;
// what the failed request applied is removed all the same.
void tst_apply::failedFirstConfigurationIsRemoved()
{
    QFETCH(QString, tools);
    QFETCH(QString, failWhen);
    QFETCH(QStringList, removal);

    const tunDeviceTestPeer peer(*mDevice);

    mTools->use(tools);
    mTools->failWhen(failWhen);
    std::unique_ptr<tunnelResponse> failed(peer.apply(fullRequest()));
    QCOMPARE(outcome(failed.get()), QStringLiteral("Routes configuration failed"));
    mTools->clear();

    std::unique_ptr<tunnelResponse> response(mDevice->deconfigure(false));
    QCOMPARE(outcome(response.get()), QStringLiteral("Ok"));
    QCOMPARE(mTools->calls(), removal);
    // After removal, neither the address nor any installed route remains in the record.
    QVERIFY(peer.tunIp().address.isNull());
    QVERIFY(peer.installedRoutes().isEmpty());
}

void tst_apply::reconfiguration_data()
{
    using namespace commands;
    QTest::addColumn<QString>("tools");
    QTest::addColumn<tunConfigRequest>("request");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("logged");

    // Debug messages logged per changed group; each row lists its own messages in the order they
    // are logged.
    const QString dns = QStringLiteral("DNS reconfiguration needed");
    const QString routes = QStringLiteral("Route reconfiguration needed");
    const QString interface = QStringLiteral("Interface reconfiguration needed");
    // Only interfaceMetric differs from fullRequest, yet the interface is rebuilt even though no
    // recorded argument shows the metric.
    tunConfigRequest interfaceMetric = fullRequest();
    interfaceMetric.interfaceMetric = 5;
    tunConfigRequest mtuAndDns = withMtu(1300);
    mtuAndDns.dnsServers = addresses({"10.0.0.1", "10.0.0.3"});

    // Nothing changed, so no command runs and no message is logged.
    QTest::newRow("ip: identical") << kIpResolvconf << fullRequest() << QStringList() << QStringList();
    // A DNS change redoes only the resolver record: unregister, then register.
    QTest::newRow("ip: a DNS server") << kIpResolvconf << withDnsServers({"10.0.0.1", "10.0.0.3"})
                                      << QStringList{kUnregister, kRegister} << QStringList{dns};
    // Without servers only the removal runs and nothing new is registered.
    QTest::newRow("ip: DNS servers dropped") << kIpResolvconf << withDnsServers({}) << QStringList{kUnregister}
                                             << QStringList{dns};
    // A new RouteMetric removes all tunnel routes and adds them again at metric 300.
    QTest::newRow("ip: RouteMetric") << kIpResolvconf << withRouteMetric(300) << kIpRoutesDel + ipRoutesAdd("300")
                                     << QStringList{routes};
    // The address going takes the tunnel's routes with it: they are removed
    // first and installed again. The resolver record does not depend on it.
    QTest::newRow("ip: MTU") << kIpResolvconf << withMtu(1300)
        << kIpRoutesDel + QStringList{kAddressDel, kLinkDown, linkUp(1300), kAddressAdd} + ipRoutesAdd()
        << QStringList{routes, interface};
    // Rebuilt like an MTU change, with the MTU still 1400.
    QTest::newRow("ip: InterfaceMetric") << kIpResolvconf << interfaceMetric
        << kIpRoutesDel + QStringList{kAddressDel, kLinkDown, linkUp(1400), kAddressAdd} + ipRoutesAdd()
        << QStringList{routes, interface};
    // With three groups changed, the old settings are removed DNS first, then routes, then the
    // interface, and the new ones are applied in the opposite order.
    QTest::newRow("ip: MTU and a DNS server") << kIpResolvconf << mtuAndDns
        << QStringList{kUnregister} + kIpRoutesDel + QStringList{kAddressDel, kLinkDown, linkUp(1300), kAddressAdd}
               + ipRoutesAdd() + QStringList{kRegister}
        << QStringList{dns, routes, interface};

    QTest::newRow("NetworkManager: identical") << kNetworkManager << fullRequest() << QStringList() << QStringList();
    // The old servers are taken off and reapplied; then the priority and the new servers are set
    // and reapplied again.
    QTest::newRow("NetworkManager: a DNS server, reapplied to the active connection")
        << kNetworkManager << withDnsServers({"10.0.0.1", "10.0.0.3"})
        << QStringList{kNmDnsDel, kReapply, kDnsPriority, nmDnsAdd("10.0.0.3"), kReapply} << QStringList{dns};
    // The exclusion route is handled by ip, so it is deleted before and re-added at metric 300
    // after the connection's routes.
    QTest::newRow("NetworkManager: RouteMetric") << kNetworkManager << withRouteMetric(300)
        << QStringList{kNmRoutesDel, kReapply, kExclusionDel, nmRoutesAdd(300), kReapply, exclusionAdd("300")}
        << QStringList{routes};
    // Deleting the connection takes its routes and DNS with it: both go onto
    // the new connection, which is then brought up. The connection on its way
    // out is not reapplied.
    QTest::newRow("NetworkManager: MTU") << kNetworkManager << withMtu(1300)
        << QStringList{kNmDnsDel,      kNmRoutesDel,  kExclusionDel,  kConnectionDel,
                       linkMtu(1300),  kConnectionAdd, nmRoutesAdd(),  exclusionAdd(),
                       kDnsPriority,   nmDnsAdd(),     kConnectionUp}
        << QStringList{dns, routes, interface};
}

// Only the groups that changed, and what depends on them, are redone; the
// device stays configured and records exactly the new request.
void tst_apply::reconfiguration()
{
    QFETCH(QString, tools);
    QFETCH(tunConfigRequest, request);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, logged);

    configureFully(tools);
    // Each expected debug message is registered before apply; QTest fails the test if one is not
    // logged.
    for (const QString &text : logged)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(text));
    std::unique_ptr<tunnelResponse> response(tunDeviceTestPeer(*mDevice).apply(request));
    QCOMPARE(outcome(response.get()), QStringLiteral("Ok"));
    QCOMPARE(mTools->calls(), calls);
    QVERIFY(tunDeviceTestPeer(*mDevice).configured());
    verifyRecorded(request);
}

void tst_apply::reconfigurationFailure_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<tunConfigRequest>("request");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<QString>("stillFailing");

    // Each row gives the request, the call that fails the first try, its answer, any critical
    // message, and a pattern that still fails on the retry.
    const tunConfigRequest dns = withDnsServers({"10.0.0.1", "10.0.0.3"});
    // Without an active connection NetworkManager refuses to reapply one.
    const QString noActiveConnection = QStringLiteral("nmcli device reapply *");

    // A failed DNS removal also logs its answer as a critical message.
    QTest::newRow("DNS removal") << kIpResolvconf << dns << "resolvconf -d*" << "DNS reconfiguration failed"
                                 << "DNS reconfiguration failed" << QString();
    QTest::newRow("route removal") << kIpResolvconf << withRouteMetric(300) << "ip route del*"
                                   << "Route reconfiguration failed" << "Route reconfiguration failed" << QString();
    // The answer says Ip while the critical log says Interface.
    QTest::newRow("address removal") << kIpResolvconf << withMtu(1300) << "ip addr del*"
                                     << "Ip reconfiguration failed" << "Interface reconfiguration failed" << QString();
    // Failures while adding new settings log nothing critical.
    QTest::newRow("new address") << kIpResolvconf << withMtu(1300) << "ip addr add*" << "Ip reconfiguration failed"
                                 << QString() << QString();
    QTest::newRow("new routes") << kIpResolvconf << withRouteMetric(300) << "ip route add*"
                                << "Routes reconfiguration failed" << QString() << QString();
    QTest::newRow("routes onto the new address") << kIpResolvconf << withMtu(1300) << "ip route add*"
                                                 << "Routes reconfiguration failed" << QString() << QString();
    QTest::newRow("new DNS") << kIpResolvconf << dns << "resolvconf -a*" << "DNS reconfiguration failed" << QString()
                             << QString();
    // Every reapply call fails during the retry, which must still answer Ok.
    QTest::newRow("NetworkManager: new connection") << kNetworkManager << withMtu(1300) << "nmcli connection add *"
                                                    << "Ip reconfiguration failed" << QString() << noActiveConnection;
    QTest::newRow("NetworkManager: DNS onto the new connection")
        << kNetworkManager << withMtu(1300) << "*+ipv4.dns 10.0.0.1*" << "DNS reconfiguration failed" << QString()
        << noActiveConnection;
    QTest::newRow("NetworkManager: new connection up") << kNetworkManager << withMtu(1300)
                                                       << "nmcli connection up *" << "Interface can't be brought up"
                                                       << QString() << noActiveConnection;
}

// A failed reconfiguration leaves the device configured, and its record such
// that the same request, sent again, finds what is missing and applies it.
void tst_apply::reconfigurationFailure()
{
    QFETCH(QString, tools);
    QFETCH(tunConfigRequest, request);
    QFETCH(QString, failWhen);
    QFETCH(QString, answer);
    QFETCH(QString, critical);
    QFETCH(QString, stillFailing);

    const tunDeviceTestPeer peer(*mDevice);

    configureFully(tools);
    mTools->failWhen(failWhen);
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));
    std::unique_ptr<tunnelResponse> failed(peer.apply(request));
    QCOMPARE(outcome(failed.get()), answer);
    // Unlike a failed first configuration, the device stays configured.
    QVERIFY(peer.configured());

    mTools->clear();
    mTools->failWhen(stillFailing);
    std::unique_ptr<tunnelResponse> retried(peer.apply(request));
    QCOMPARE(outcome(retried.get()), QStringLiteral("Ok"));
    // The retry must run at least one command, so the failed attempt left work for it.
    QVERIFY(!mTools->calls().isEmpty());
    verifyRecorded(request);
}

// A domain without any DNS server is never applied, so every later request
// finds the DNS group changed, has nothing to remove and applies nothing.
void tst_apply::domainWithoutServers()
{
    const tunDeviceTestPeer peer(*mDevice);
    mTools->use(kIpResolvconf);
    // Keeps d1, s1 and s2 but drops every server.
    tunConfigRequest request = withDnsServers({});
    std::unique_ptr<tunnelResponse> first(peer.apply(request));
    QCOMPARE(outcome(first.get()), QStringLiteral("Ok"));
    QVERIFY(!mTools->calls().contains(commands::kRegister));
    mTools->clear();

    QTest::ignoreMessage(QtDebugMsg, "DNS reconfiguration needed");
    std::unique_ptr<tunnelResponse> second(peer.apply(request));
    QCOMPARE(outcome(second.get()), QStringLiteral("Ok"));
    QCOMPARE(mTools->calls(), QStringList());
    // The domain was never set, so it stays null rather than merely empty.
    QVERIFY(peer.domainName().isNull());
}

void tst_apply::ipv6GuardAcrossReconfiguration_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<tunConfigRequest>("before");
    QTest::addColumn<tunConfigRequest>("after");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<QStringList>("guardCalls");
    QTest::addColumn<bool>("guarded");

    // The guard is two unreachable IPv6 routes at one metric; ::/1 and 8000::/1 together cover the
    // whole IPv6 address space.
    const auto guard = [](const QString &verb, const QString &metric) {
        return QStringList{call({"ip", "-6", "route", verb, "unreachable", "::/1", "metric", metric}),
                           call({"ip", "-6", "route", verb, "unreachable", "8000::/1", "metric", metric})};
    };
    // Full-tunnel variants that change only the route metric, only the MTU (forcing a new
    // address), or drop the 10.10 resource route at index 1.
    tunConfigRequest fullWithMetric = fullTunnel();
    fullWithMetric.routeMetric = 300;
    tunConfigRequest fullWithMtu = fullTunnel();
    fullWithMtu.mtu = 1300;
    tunConfigRequest fullWithoutResource = fullTunnel();
    fullWithoutResource.routes.removeAt(1);

    QTest::newRow("ip: full tunnel, RouteMetric changes: the guard stays")
        << kIpResolvconf << fullTunnel() << fullWithMetric << QString() << QStringList() << true;
    QTest::newRow("ip: full tunnel, a resource goes: the guard stays")
        << kIpResolvconf << fullTunnel() << fullWithoutResource << QString() << QStringList() << true;
    QTest::newRow("ip: full tunnel, new address: the guard stays")
        << kIpResolvconf << fullTunnel() << fullWithMtu << QString() << QStringList() << true;
    QTest::newRow("NetworkManager: full tunnel, new connection: the guard stays")
        << kNetworkManager << fullTunnel() << fullWithMtu << QString() << QStringList() << true;
    // Dropping the default route removes the guard, 8000::/1 first, at metric 470, the metric it
    // was added with.
    QTest::newRow("ip: full tunnel to split tunnel: the guard goes")
        << kIpResolvconf << fullTunnel() << fullRequest() << QString()
        << QStringList{guard("del", "470").at(1), guard("del", "470").at(0)} << false;
    // Adding the default route adds the guard at the request's route metric, 300.
    QTest::newRow("ip: split tunnel to full tunnel: the guard comes")
        << kIpResolvconf << fullRequest() << fullWithMetric << QString() << guard("add", "300") << true;
    // Even when the new routes fail, the guard remains.
    QTest::newRow("ip: the new routes fail: the guard stays with what is left")
        << kIpResolvconf << fullTunnel() << fullWithMetric << "ip route add *" << QStringList() << true;
}

// With ipv6LeakProtection on, a reconfiguration that keeps the default route
// through the tunnel never removes the guard, so no IPv6 packet can leave
// between the old routes and the new ones. The guard goes with the last
// removal as always.
void tst_apply::ipv6GuardAcrossReconfiguration()
{
    QFETCH(QString, tools);
    QFETCH(tunConfigRequest, before);
    QFETCH(tunConfigRequest, after);
    QFETCH(QString, failWhen);
    QFETCH(QStringList, guardCalls);
    QFETCH(bool, guarded);
    // Picks out the IPv6 calls, which the rows expect to come only from the guard.
    const QRegularExpression ipv6Call(QStringLiteral("^ip\\|-6\\|"));

    tunDevice::setIpv6LeakProtection(true);
    mTools->use(tools);
    std::unique_ptr<tunnelResponse> response(tunDeviceTestPeer(*mDevice).apply(before));
    QCOMPARE(outcome(response.get()), QStringLiteral("Ok"));
    mTools->clear();
    mTools->failWhen(failWhen);

    response.reset(tunDeviceTestPeer(*mDevice).apply(after));
    // The response is Ok exactly when no call was made to fail.
    QCOMPARE(isOk(response.get()), failWhen.isEmpty());
    QCOMPARE(mTools->calls().filter(ipv6Call), guardCalls);
    // The guard table holds two routes exactly when the guard is expected in place.
    QCOMPARE(tunDeviceTestPeer::ipv6GuardRoutes().size(), guarded ? 2 : 0);

    mTools->clear();
    response.reset(mDevice->deconfigure(false));
    // The final removal takes the guard's two routes with it when a guard was in place.
    QCOMPARE(mTools->calls().filter(ipv6Call).size(), guarded ? 2 : 0);
    // Both guard tables end empty, whether or not a guard existed.
    QVERIFY(tunDeviceTestPeer::ipv6GuardOwners().isEmpty());
    QVERIFY(tunDeviceTestPeer::ipv6GuardRoutes().isEmpty());
}

void tst_apply::deconfigure_data()
{
    using namespace commands;
    QTest::addColumn<QString>("tools");
    QTest::addColumn<bool>("configureFirst");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");

    QTest::newRow("ip: everything") << kIpResolvconf << true << QString() << kIpRemoval << QString();
    QTest::newRow("NetworkManager: down first, no reapply") << kNetworkManager << true << QString() << kNmRemoval
                                                            << QString();
    QTest::newRow("never configured") << kNetworkManager << false << QString() << QStringList() << QString();
    // A failing connection down still lets every later removal run, so the calls equal the full
    // removal.
    QTest::newRow("NetworkManager: bringing down fails") << kNetworkManager << true << "nmcli connection down *"
                                                         << kNmRemoval << "Interface can't be brought down";
    QTest::newRow("DNS removal fails") << kIpResolvconf << true << "resolvconf *" << kIpRemoval
                                       << "DNS deconfiguration failed";
    // Only the 10.10 route's removal fails; the routes after it are still removed.
    QTest::newRow("a route removal fails") << kIpResolvconf << true << "ip route del 10.10.*" << kIpRemoval
                                           << "Route deconfiguration failed";
    QTest::newRow("address removal fails") << kIpResolvconf << true << "ip addr del *" << kIpRemoval
                                           << "Interface deconfiguration failed";
}

// Every removal runs whatever the ones before it gave; the device ends up
// unconfigured with nothing recorded.
void tst_apply::deconfigure()
{
    QFETCH(QString, tools);
    QFETCH(bool, configureFirst);
    QFETCH(QString, failWhen);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);

    const tunDeviceTestPeer peer(*mDevice);

    mTools->use(tools);
    if (configureFirst)
        configureFully(tools);
    mTools->failWhen(failWhen);
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    std::unique_ptr<tunnelResponse> response(mDevice->deconfigure(false));
    // Any failed removal turns the answer into the general deconfiguration failure, while the
    // specific message goes to the critical log.
    QCOMPARE(outcome(response.get()), critical.isEmpty() ? QStringLiteral("Ok")
                                                          : QStringLiteral("Tunnel interface deconfiguration failed"));
    QCOMPARE(mTools->calls(), calls);
    QVERIFY(!peer.configured());
    QVERIFY(peer.tunIp().address.isNull());
    QVERIFY(peer.installedRoutes().isEmpty());
    QVERIFY(peer.dnsServers().isEmpty());
    // tun0 has no connection mapping afterwards, including in the rows where it never had one.
    QVERIFY(!tunDeviceTestPeer::connections().contains(QStringLiteral("tun0")));
}

// An interface that another party set up is left entirely to it.
void tst_apply::externalDevice()
{
    const tunDeviceTestPeer peer(*mDevice);
    mTools->use(kNetworkManager);
    peer.setExternalDeviceName(QStringLiteral("tun0"));
    // configure is given a ConfigureTun command and answers Ok for the external device.
    tunnelCommand command(tunnelCommand::ConfigureTun);
    std::unique_ptr<tunnelResponse> configured(mDevice->configure(&command));
    QCOMPARE(outcome(configured.get()), QStringLiteral("Ok"));

    // Servers are written into the record directly so the check below can show that deconfigure
    // leaves it untouched.
    peer.dnsServers() = addresses({"10.0.0.1"});
    std::unique_ptr<tunnelResponse> deconfigured(mDevice->deconfigure(false));
    QCOMPARE(outcome(deconfigured.get()), QStringLiteral("Ok"));
    // Neither configure nor deconfigure ran any tool.
    QCOMPARE(mTools->calls(), QStringList());
    QCOMPARE(peer.dnsServers(), addresses({"10.0.0.1"}));
}

// A device that goes away (CloseTun, a disconnect, the service stopping)
// takes its configuration with it.
void tst_apply::destructorRemovesConfiguration()
{
    configureFully(kIpResolvconf);
    // Destroying the device, with no deconfigure call, runs exactly the ip removal sequence.
    mDevice.reset();
    QCOMPARE(mTools->calls(), commands::kIpRemoval);
}

QTEST_GUILESS_MAIN(tst_apply)
#include "tst_apply.moc"
