/*
 * Checks how a tunnel device reads a ConfigureTun request: which parameter sets are refused and
 * with what text, which values reach the tunConfigRequest, and how resources and exclusions become
 * a route plan against a route-table snapshot. Most tests call readRequest directly through
 * tunDeviceTestPeer, and a few go through configure() to see the tunnelResponse a client gets.
 * Exclusions that no resource covers stay pending on the device between requests, so each test
 * function gets a fresh device in init(). planningMatchesPlainPlanning compares the device's
 * planning with planReference on random and large requests, one device per row.
 */
#include "netconffixture.h"
#include "planningcases.h"
#include "referenceplan.h"
#include "tunnelresponse.h"

#include <QRandomGenerator>

#include <memory>

// Lets QTest columns hold planningCase values, and also the QVector of them used by
// planningMatchesPlainPlanning.
Q_DECLARE_METATYPE(planningCases::planningCase)

using namespace netconfFixture;

namespace {

// Device name that the expected route lines end with, as in "(tun0)"; it is also handed to
// planReference so both plans name the same device.
const char kDevice[] = "tun0";

// A snapshot in the /proc/net/route format: the default route via 192.168.1.1
// on eth0, its own network on-link, and 198.51.100.0/24 via 192.168.2.1 on eth1.
const char kSnapshot[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "eth1\t006433C6\t0102A8C0\t0003\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";

// An invalid value in changes removes the key.
QVariantMap withChanges(QVariantMap parameters, const QVariantMap &changes)
{
    // Applies each change over the base parameters, so a row only lists what it alters. For
    // example, {"MTU", QVariant()} drops MTU, and that is how the "absent" rows are built.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isValid())
            parameters.insert(it.key(), it.value());
        else
            parameters.remove(it.key());
    }
    return parameters;
}

QVariantMap resource(const QString &network, const QString &netmask)
{
    // Builds a resource entry as the nested map readRequest expects, holding both the Network and
    // Netmask keys.
    return {{tunnelParameters::Network, network}, {tunnelParameters::Netmask, netmask}};
}

QString routeLine(const tunRoute &route)
{
    QString line = route.network.toString() + QLatin1Char('/') + route.netmask.toString()
                 + QLatin1String(" -> ") + route.gateway.toString();
    if (!route.device.isEmpty())
        line += QLatin1String(" (") + route.device + QLatin1Char(')');
    return line;
}

QStringList routeLines(const QList<tunRoute> &routes)
{
    QStringList lines;
    for (const tunRoute &route : routes)
        lines.append(routeLine(route));
    return lines;
}

QStringList addressTexts(const QSet<QHostAddress> &addresses)
{
    QStringList texts;
    for (const QHostAddress &address : addresses)
        texts.append(address.toString());
    texts.sort();
    return texts;
}

void expectPlan(const QStringList &lines)
{
    // The device logs a headline with the route count and then one line per route.
    // QTest::ignoreMessage both hides these and requires them, so a missing or extra line fails
    // the test. Even an empty plan expects "Planned to configure 0 routes ...".
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable(QStringLiteral("Planned to configure %1 routes for resources and exceptions:")
                                        .arg(lines.size())));
    for (const QString &line : lines)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(line));
}

// Debug messages raised while it lives, kept from the test log (large
// plans would flood it).
class debugCapture
{
public:
    // Clears the shared list and installs capture as the message handler. The previous handler is
    // kept so the destructor can put it back.
    debugCapture()
    {
        lines().clear();
        mPrevious = qInstallMessageHandler(&capture);
    }
    ~debugCapture() { qInstallMessageHandler(mPrevious); }
    QStringList messages() const { return lines(); }

private:
    // A plain function pointer is installed as the handler, so the captured text cannot live in
    // the object. It lives in this function-local static instead, and every debugCapture instance
    // shares it.
    static QStringList &lines()
    {
        static QStringList captured;
        return captured;
    }
    static void capture(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        // Only debug messages are kept; messages of any other type are not stored.
        if (type == QtDebugMsg)
            lines() << text;
    }
    QtMessageHandler mPrevious;
};

// Random requests over a few overlapping networks, so that duplicates,
// containment both ways, the tunnel's own network, host bits and exclusions
// inside and outside resources all come up often.
planningCases::planningCase randomCase(quint32 seed)
{
    // A fixed seed makes each row reproduce the same request. The request gets 0 to 39 resources
    // and 0 to 29 exclusions.
    QRandomGenerator random(seed);
    const quint32 bases[] = {0x00000000u, 0x0A000000u, 0x0A010000u, 0x0A010200u, 0x0A080000u,
                             0xAC100000u, 0xAC1F0000u, 0xC0A80100u};
    const int prefixes[] = {0, 8, 12, 16, 23, 24, 30, 31, 32};
    planningCases::planningCase request;
    request.name = QStringLiteral("random %1").arg(seed);
    const int resources = random.bounded(40);
    for (int i = 0; i < resources; ++i) {
        // In one case out of four, an offset of 0 to 1023 is added to the base. This gives host
        // bits and neighbouring networks near the others.
        const quint32 network = bases[random.bounded(8)] + (random.bounded(4) == 0 ? random.bounded(1024) : 0);
        // In one case out of three, the prefix is any length from 0 to 32; otherwise it is taken
        // from the listed prefixes.
        const int prefix = random.bounded(3) == 0 ? random.bounded(33) : prefixes[random.bounded(9)];
        request.resources << planningCases::network(network, prefix);
    }
    const int exclusions = random.bounded(30);
    for (int i = 0; i < exclusions; ++i)
        request.exclusions << planningCases::address(bases[random.bounded(8)] + random.bounded(512));
    return request;
}

QList<QPair<QHostAddress, QHostAddress>> resourcePairs(const QStringList &resources)
{
    QList<QPair<QHostAddress, QHostAddress>> pairs;
    for (const QString &text : resources)
        pairs << qMakePair(QHostAddress(text.section('/', 0, 0)), QHostAddress(text.section('/', 1, 1)));
    return pairs;
}

} // namespace

class tst_request : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void validation_data();
    void validation();
    void carriedValues_data();
    void carriedValues();
    void externalDeviceAnswersOkWithoutReading();
    void reconfigurationIsLogged();

    void planning_data();
    void planning();
    void exclusionWaitsForLaterRequest();
    void failedRequestKeepsExclusionChanges();
    void listsAreBounded_data();
    void listsAreBounded();
    void pendingExclusionsAreBounded();
    void planningMatchesPlainPlanning_data();
    void planningMatchesPlainPlanning();

private:
    std::unique_ptr<tunDevice> mDevice;
};

void tst_request::initTestCase()
{
    // With ip known and nothing configured, tearing a device down runs nothing.
    useRealIp();
    // An empty path would mean ip was not found, and then teardown could not be relied on to run
    // nothing.
    QVERIFY(!tunDeviceTestPeer::ipPath().isEmpty());
}

void tst_request::init()
{
    // Each test gets a new device, so no pending exclusions carry over from one test function to
    // the next. The route table is read from kSnapshot, not from the host.
    mDevice.reset(new tunDevice(QString::fromLatin1(kDevice), nullptr));
    tunDeviceTestPeer(*mDevice).useRouteTable(kSnapshot);
}

void tst_request::cleanup()
{
    mDevice.reset();
}

void tst_request::validation_data()
{
    // Each row holds the changes to the base parameters, the ErrorInfo text expected when the
    // request is refused (empty when it is accepted), and a critical message to expect (empty for
    // none).
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("critical");

    // The client address, netmask and gateway share one message, so the rows only show that each
    // field is checked, not which one failed.
    const QString addresses = QStringLiteral("Supplied client address, netmask or gateway address is incorrect");
    const QString exclusion = QStringLiteral("Supplied exclusion address is incorrect");
    const QString mtu = QStringLiteral("Supplied MTU value is incorrect");
    const QString resources = QStringLiteral("Supplied resource network/netmask values incorrect");
    const QVariant absent;
    const QVariant okResource = resource(QStringLiteral("10.0.0.0"), QStringLiteral("255.0.0.0"));

    QTest::newRow("complete") << QVariantMap() << QString() << QString();

    // Each of these three addresses must be present, valid and plain IPv4. The IPv4-mapped IPv6
    // form is refused as well.
    QTest::newRow("client address absent") << QVariantMap{{"ClientAddress", absent}} << addresses << QString();
    QTest::newRow("client address out of range") << QVariantMap{{"ClientAddress", "10.8.0.256"}} << addresses << QString();
    QTest::newRow("client address IPv6") << QVariantMap{{"ClientAddress", "fd00::6"}} << addresses << QString();
    QTest::newRow("client address IPv4-mapped IPv6") << QVariantMap{{"ClientAddress", "::ffff:10.8.0.6"}} << addresses << QString();
    QTest::newRow("netmask absent") << QVariantMap{{"Netmask", absent}} << addresses << QString();
    QTest::newRow("netmask IPv6") << QVariantMap{{"Netmask", "ffff:ffff:ffff:ffff::"}} << addresses << QString();
    QTest::newRow("gateway absent") << QVariantMap{{"GatewayAddress", absent}} << addresses << QString();
    QTest::newRow("gateway text") << QVariantMap{{"GatewayAddress", "gateway"}} << addresses << QString();
    QTest::newRow("gateway IPv6") << QVariantMap{{"GatewayAddress", "fd00::1"}} << addresses << QString();

    QTest::newRow("exclusion text") << QVariantMap{{"ExcludeAddress0", "server"}} << exclusion << QString();
    // ExcludeAddress0 is valid, so this row shows that the entry at index 1 is read and refused.
    QTest::newRow("exclusion IPv6") << QVariantMap{{"ExcludeAddress0", "192.0.2.5"}, {"ExcludeAddress1", "2001:db8::5"}}
                                    << exclusion << QString();
    // Indexed entries are read from 0 until the first missing index. With index 1 absent, "server"
    // at index 2 is never looked at and the request passes. The same holds for resources, DNS
    // servers and search domains below.
    QTest::newRow("exclusion after a gap is never read")
        << QVariantMap{{"ExcludeAddress0", "192.0.2.5"}, {"ExcludeAddress2", "server"}} << QString() << QString();

    // MTU must be within 68..65535. An absent value or a non-numeric text reads as 0, which shows
    // in the critical "Bad MTU (0)", while the digits "1500" are accepted.
    QTest::newRow("MTU absent") << QVariantMap{{"MTU", absent}} << mtu << QStringLiteral("Bad MTU (0)");
    QTest::newRow("MTU 0") << QVariantMap{{"MTU", 0u}} << mtu << QStringLiteral("Bad MTU (0)");
    QTest::newRow("MTU 67") << QVariantMap{{"MTU", 67u}} << mtu << QStringLiteral("Bad MTU (67)");
    QTest::newRow("MTU 68") << QVariantMap{{"MTU", 68u}} << QString() << QString();
    QTest::newRow("MTU 65535") << QVariantMap{{"MTU", 65535u}} << QString() << QString();
    QTest::newRow("MTU 65536") << QVariantMap{{"MTU", 65536u}} << mtu << QStringLiteral("Bad MTU (65536)");
    QTest::newRow("MTU as digits") << QVariantMap{{"MTU", "1500"}} << QString() << QString();
    QTest::newRow("MTU as word") << QVariantMap{{"MTU", "large"}} << mtu << QStringLiteral("Bad MTU (0)");
    // Both MTU and Resource0 are bad here, and the MTU text is the one reported, which pins down
    // the order of the checks.
    QTest::newRow("MTU checked before resources")
        << QVariantMap{{"MTU", 67u}, {"Resource0", "nonsense"}} << mtu << QStringLiteral("Bad MTU (67)");

    // A resource has to be a map holding both keys, with an IPv4 network and a contiguous IPv4
    // netmask.
    QTest::newRow("resource no map") << QVariantMap{{"Resource0", "10.0.0.0/255.0.0.0"}} << resources << QString();
    QTest::newRow("resource without netmask")
        << QVariantMap{{"Resource0", QVariantMap{{"Network", "10.0.0.0"}}}} << resources << QString();
    QTest::newRow("resource network IPv6")
        << QVariantMap{{"Resource0", resource("fd00::", "255.0.0.0")}} << resources << QString();
    QTest::newRow("resource netmask not contiguous")
        << QVariantMap{{"Resource0", resource("10.0.0.0", "255.0.255.0")}} << resources << QString();
    QTest::newRow("resource netmask IPv6")
        << QVariantMap{{"Resource0", resource("10.0.0.0", "ffff::")}} << resources << QString();
    QTest::newRow("second resource bad")
        << QVariantMap{{"Resource0", okResource}, {"Resource1", resource("10.0.0.0", "mask")}} << resources << QString();
    QTest::newRow("resource after a gap is never read")
        << QVariantMap{{"Resource0", okResource}, {"Resource2", "nonsense"}} << QString() << QString();

    QTest::newRow("DNS server 1 bad")
        << QVariantMap{{"Dns0", "10.8.0.53"}, {"Dns1", "10.8.0.300"}} << QStringLiteral("Dns address 1 invalid") << QString();
    QTest::newRow("DNS server 0 IPv6") << QVariantMap{{"Dns0", "fd00::53"}} << QStringLiteral("Dns address 0 invalid") << QString();
    QTest::newRow("DNS server after a gap is never read")
        << QVariantMap{{"Dns0", "10.8.0.53"}, {"Dns2", "nonsense"}} << QString() << QString();

    const QString searchDomain0 = QStringLiteral("Search domain 0 invalid");
    const QString searchDomain1 = QStringLiteral("Search domain 1 invalid");
    QTest::newRow("search domain map") << QVariantMap{{"SearchDomain0", QVariantMap{{"a", "b"}}}} << searchDomain0 << QString();
    // An empty search domain is accepted. Commas, spaces, tabs, line breaks and control characters
    // are refused, since each could split the domain list or the resolver text it ends up in.
    QTest::newRow("search domain empty") << QVariantMap{{"SearchDomain0", ""}} << QString() << QString();
    QTest::newRow("search domain adding a resolver line")
        << QVariantMap{{"SearchDomain0", "corp.example"}, {"SearchDomain1", "corp\nnameserver 203.0.113.66"}}
        << searchDomain1 << QString();
    QTest::newRow("search domain with comma") << QVariantMap{{"SearchDomain0", "a.example,b.example"}} << searchDomain0 << QString();
    QTest::newRow("search domain with space") << QVariantMap{{"SearchDomain0", "a.example b.example"}} << searchDomain0 << QString();
    QTest::newRow("search domain with tab") << QVariantMap{{"SearchDomain0", "a.example\tb"}} << searchDomain0 << QString();
    QTest::newRow("search domain with control character")
        << QVariantMap{{"SearchDomain0", QStringLiteral("a.example") + QChar(0x7f)}} << searchDomain0 << QString();
    QTest::newRow("search domain after a gap is never read")
        << QVariantMap{{"SearchDomain0", "corp.example"}, {"SearchDomain2", QVariantMap()}} << QString() << QString();

    const QString domainName = QStringLiteral("Domain name invalid");
    QTest::newRow("domain name") << QVariantMap{{"DomainName", "corp.example"}} << QString() << QString();
    QTest::newRow("domain name empty") << QVariantMap{{"DomainName", ""}} << QString() << QString();
    // The domain name follows the same character rules as search domains, and carriage return is
    // refused too.
    QTest::newRow("domain name adding a resolver line")
        << QVariantMap{{"DomainName", "corp.example\nnameserver 203.0.113.66"}} << domainName << QString();
    QTest::newRow("domain name with comma") << QVariantMap{{"DomainName", "a.example,b.example"}} << domainName << QString();
    QTest::newRow("domain name with carriage return") << QVariantMap{{"DomainName", "corp.example\r"}} << domainName << QString();
}

// A rejected request is answered Failed with its text and never applied; an
// accepted one reads through.
void tst_request::validation()
{
    QFETCH(QVariantMap, changes);
    QFETCH(QString, failure);
    QFETCH(QString, critical);

    const QVariantMap parameters = withChanges(requestParameters(), changes);
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    // Accepted rows only call readRequest, so nothing is configured. Refused rows go through
    // configure() to check the Failed response and its ErrorInfo text end to end.
    if (failure.isEmpty()) {
        tunConfigRequest request;
        QString reason;
        QVERIFY2(tunDeviceTestPeer(*mDevice).readRequest(parameters, request, reason), qPrintable(reason));
        return;
    }
    tunnelCommand command(tunnelCommand::ConfigureTun);
    command.mParameters = parameters;
    std::unique_ptr<tunnelResponse> response(mDevice->configure(&command));
    QVERIFY(response);
    QCOMPARE(response->mType, qint8(tunnelResponse::Failed));
    QCOMPARE(response->mParameters.value(tunnelParameters::ErrorInfo).toString(), failure);
}

void tst_request::carriedValues_data()
{
    // Columns hold the values readRequest is expected to carry into the request for the given
    // changes.
    QTest::addColumn<QVariantMap>("changes");
    QTest::addColumn<bool>("overridePrimaryInterface");
    QTest::addColumn<unsigned>("interfaceMetric");
    QTest::addColumn<unsigned>("routeMetric");
    QTest::addColumn<QStringList>("dnsServers");
    QTest::addColumn<QString>("domainName");
    QTest::addColumn<QStringList>("searchDomains");

    QTest::newRow("defaults") << QVariantMap() << true << 0u << 0u << QStringList() << QString() << QStringList();
    QTest::newRow("override off") << QVariantMap{{"OverridePrimaryInterface", false}} << false << 0u << 0u
                                  << QStringList() << QString() << QStringList();
    // Metrics keep only their low 16 bits. RouteMetric 65537 becomes 65537 − 65536 = 1, and
    // InterfaceMetric given as the text "70000" becomes 70000 − 65536 = 4464.
    QTest::newRow("metrics keep their low 16 bits")
        << QVariantMap{{"RouteMetric", 65537u}, {"InterfaceMetric", "70000"}} << true << 4464u << 1u << QStringList()
        << QString() << QStringList();
    // Dns3 comes after the gap at index 2, so it is not read and only two servers come through.
    QTest::newRow("DNS in index order")
        << QVariantMap{{"Dns0", "10.8.0.53"}, {"Dns1", "10.8.0.54"}, {"Dns3", "10.8.0.55"}, {"DomainName", "corp.example"},
                       {"SearchDomain0", "a.example"}, {"SearchDomain1", "b.example"}}
        << true << 0u << 0u << QStringList{"10.8.0.53", "10.8.0.54"} << QStringLiteral("corp.example")
        << QStringList{"a.example", "b.example"};
}

void tst_request::carriedValues()
{
    QFETCH(QVariantMap, changes);
    QFETCH(bool, overridePrimaryInterface);
    QFETCH(unsigned, interfaceMetric);
    QFETCH(unsigned, routeMetric);
    QFETCH(QStringList, dnsServers);
    QFETCH(QString, domainName);
    QFETCH(QStringList, searchDomains);

    tunConfigRequest request;
    QString failure;
    QVERIFY2(tunDeviceTestPeer(*mDevice).readRequest(withChanges(requestParameters(), changes), request, failure),
             qPrintable(failure));
    // These values come from the base requestParameters() and are the same in every row.
    QCOMPARE(request.ip.address, QHostAddress("10.8.0.6"));
    QCOMPARE(request.ip.netmask, QHostAddress("255.255.255.0"));
    QCOMPARE(request.ip.gateway, QHostAddress("10.8.0.1"));
    QCOMPARE(request.mtu, static_cast<unsigned short>(1400));
    QCOMPARE(request.overridePrimaryInterface, overridePrimaryInterface);
    QCOMPARE(unsigned(request.interfaceMetric), interfaceMetric);
    QCOMPARE(unsigned(request.routeMetric), routeMetric);
    QStringList servers;
    for (const QHostAddress &server : request.dnsServers)
        servers.append(server.toString());
    QCOMPARE(servers, dnsServers);
    QCOMPARE(request.domainName, domainName);
    // QCOMPARE of QStrings treats null and empty alike, so this line also checks that no
    // DomainName leaves the field null rather than empty.
    QCOMPARE(request.domainName.isNull(), domainName.isNull());
    QCOMPARE(request.searchDomains, searchDomains);
}

void tst_request::externalDeviceAnswersOkWithoutReading()
{
    // Once an external device name is set, configure() answers Ok. The command carries no
    // parameters at all, which would fail validation if they were read, so the Ok shows that
    // nothing is read.
    tunDeviceTestPeer(*mDevice).setExternalDeviceName(QStringLiteral("vpn7"));
    QTest::ignoreMessage(QtDebugMsg, "External tun name set. Let external party do all configuration");
    tunnelCommand command(tunnelCommand::ConfigureTun);
    std::unique_ptr<tunnelResponse> response(mDevice->configure(&command));
    QCOMPARE(response->mType, qint8(tunnelResponse::Ok));
    QVERIFY(response->mParameters.isEmpty());
    QVERIFY(command.mParameters.isEmpty());
}

void tst_request::reconfigurationIsLogged()
{
    // With configured set, configure() logs the reconfiguration message but still validates. The
    // missing gateway then makes it Failed.
    tunDeviceTestPeer(*mDevice).configured() = true;
    QTest::ignoreMessage(QtDebugMsg,
                         "Interface already configured. Trying reconfiguration for changed par configured tunnel interface");
    tunnelCommand command(tunnelCommand::ConfigureTun);
    command.mParameters = withChanges(requestParameters(), {{"GatewayAddress", QVariant()}});
    std::unique_ptr<tunnelResponse> response(mDevice->configure(&command));
    QCOMPARE(response->mType, qint8(tunnelResponse::Failed));
}

void tst_request::planning_data()
{
    // skipLines are the debug messages for resources that get dropped. plan is the expected route
    // lines in order, and pending is the sorted exclusions left uncovered.
    QTest::addColumn<QStringList>("resources");
    QTest::addColumn<QStringList>("exclusions");
    QTest::addColumn<QStringList>("skipLines");
    QTest::addColumn<QStringList>("plan");
    QTest::addColumn<QStringList>("pending");

    // A later resource inside an earlier one is skipped.
    QTest::newRow("contained")
        << QStringList{"10.0.0.0/255.0.0.0", "10.1.0.0/255.255.0.0"} << QStringList()
        << QStringList{"Network resource 10.1.0.0/255.255.0.0 contained by already present resource subnet "
                       "10.0.0.0/255.0.0.0, skip this resource"}
        << QStringList{"10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"} << QStringList();
    // A later, wider resource removes each earlier one it contains and then takes its own place at
    // the end.
    QTest::newRow("contains")
        << QStringList{"10.1.0.0/255.255.0.0", "10.0.0.0/255.0.0.0"} << QStringList()
        << QStringList{"Network resource 10.0.0.0/255.0.0.0 contains previously added resource subnet "
                       "10.1.0.0/255.255.0.0, removing previous resource"}
        << QStringList{"10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"} << QStringList();
    QTest::newRow("contains several, keeps the others in order")
        << QStringList{"10.1.0.0/255.255.0.0", "172.16.0.0/255.240.0.0", "10.2.0.0/255.255.0.0", "10.0.0.0/255.0.0.0"}
        << QStringList()
        << QStringList{"Network resource 10.0.0.0/255.0.0.0 contains previously added resource subnet "
                       "10.1.0.0/255.255.0.0, removing previous resource",
                       "Network resource 10.0.0.0/255.0.0.0 contains previously added resource subnet "
                       "10.2.0.0/255.255.0.0, removing previous resource"}
        << QStringList{"172.16.0.0/255.240.0.0 -> 10.8.0.1 (tun0)", "10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"}
        << QStringList();
    QTest::newRow("duplicate")
        << QStringList{"10.0.0.0/255.0.0.0", "10.0.0.0/255.0.0.0"} << QStringList()
        << QStringList{"Duplicate resource network supplied, skip this resource 10.0.0.0/255.0.0.0"}
        << QStringList{"10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"} << QStringList();
    // These differ only in host bits, so they count as neither duplicates nor containment and both
    // routes are kept.
    QTest::newRow("same mask, other host bits")
        << QStringList{"10.0.0.1/255.0.0.0", "10.0.0.0/255.0.0.0"} << QStringList() << QStringList()
        << QStringList{"10.0.0.1/255.0.0.0 -> 10.8.0.1 (tun0)", "10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"}
        << QStringList();
    QTest::newRow("tunnel's own network")
        << QStringList{"10.8.0.0/255.255.255.0", "10.8.0.77/255.255.255.0", "10.8.0.0/255.255.0.0"} << QStringList()
        << QStringList{"Resource network 10.8.0.0/255.255.255.0 match network of tunnel adapter itself, skipping it",
                       "Resource network 10.8.0.77/255.255.255.0 match network of tunnel adapter itself, skipping it"}
        << QStringList{"10.8.0.0/255.255.0.0 -> 10.8.0.1 (tun0)"} << QStringList();
    // A covered exclusion becomes a host route through the snapshot route that reaches it. It goes
    // before the resource routes and is no longer pending.
    QTest::newRow("exclusion from a default route")
        << QStringList{"0.0.0.0/0.0.0.0"} << QStringList{"192.0.2.5"} << QStringList()
        << QStringList{"192.0.2.5/255.255.255.255 -> 192.168.1.1 (eth0)", "0.0.0.0/0.0.0.0 -> 10.8.0.1 (tun0)"}
        << QStringList();
    QTest::newRow("exclusion route first, whichever resource covers it")
        << QStringList{"10.0.0.0/255.0.0.0", "198.51.100.0/255.255.255.0"} << QStringList{"198.51.100.7"}
        << QStringList()
        << QStringList{"198.51.100.7/255.255.255.255 -> 192.168.2.1 (eth1)", "10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)",
                       "198.51.100.0/255.255.255.0 -> 10.8.0.1 (tun0)"}
        << QStringList();
    // The exclusion is settled when the first resource covers it. The wider resource that later
    // replaces that one does not add a second exclusion route.
    QTest::newRow("exclusion matched once, wider resource leaves it alone")
        << QStringList{"198.51.100.0/255.255.255.0", "0.0.0.0/0.0.0.0"} << QStringList{"198.51.100.7"}
        << QStringList{"Network resource 0.0.0.0/0.0.0.0 contains previously added resource subnet "
                       "198.51.100.0/255.255.255.0, removing previous resource"}
        << QStringList{"198.51.100.7/255.255.255.255 -> 192.168.2.1 (eth1)", "0.0.0.0/0.0.0.0 -> 10.8.0.1 (tun0)"}
        << QStringList();
    QTest::newRow("exclusion without gateway in the snapshot")
        << QStringList{"192.168.0.0/255.255.0.0"} << QStringList{"192.168.1.77"} << QStringList()
        << QStringList{"192.168.0.0/255.255.0.0 -> 10.8.0.1 (tun0)"} << QStringList();
    // Exclusions that no resource covers produce no route and stay pending.
    QTest::newRow("exclusion outside every resource")
        << QStringList{"10.0.0.0/255.0.0.0"} << QStringList{"203.0.113.9", "192.0.2.5"} << QStringList()
        << QStringList{"10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"} << QStringList{"192.0.2.5", "203.0.113.9"};
    QTest::newRow("no resources") << QStringList() << QStringList{"192.0.2.5"} << QStringList() << QStringList()
                                  << QStringList{"192.0.2.5"};
}

void tst_request::planning()
{
    QFETCH(QStringList, resources);
    QFETCH(QStringList, exclusions);
    QFETCH(QStringList, skipLines);
    QFETCH(QStringList, plan);
    QFETCH(QStringList, pending);

    for (const QString &line : skipLines)
        QTest::ignoreMessage(QtDebugMsg, qPrintable(line));
    expectPlan(plan);

    tunConfigRequest request;
    QString failure;
    QVERIFY2(tunDeviceTestPeer(*mDevice).readRequest(requestParameters(resources, exclusions), request, failure),
             qPrintable(failure));
    QCOMPARE(routeLines(request.routes), plan);
    // Pending exclusions are read from the device, since they are kept there and not in the
    // request.
    QCOMPARE(addressTexts(tunDeviceTestPeer(*mDevice).excludeAddresses()), pending);
}

// An exclusion that no resource covered is examined again by every later
// request, whether or not that one lists it.
void tst_request::exclusionWaitsForLaterRequest()
{
    const tunDeviceTestPeer peer(*mDevice);
    tunConfigRequest first;
    QString failure;
    expectPlan({"10.0.0.0/255.0.0.0 -> 10.8.0.1 (tun0)"});
    QVERIFY(peer.readRequest(requestParameters({"10.0.0.0/255.0.0.0"}, {"203.0.113.9"}), first, failure));

    tunConfigRequest second;
    const QStringList plan{"203.0.113.9/255.255.255.255 -> 192.168.1.1 (eth0)", "0.0.0.0/0.0.0.0 -> 10.8.0.1 (tun0)"};
    expectPlan(plan);
    // The second request lists no exclusions, yet its default route covers the pending one. That
    // produces a route via eth0 and empties the pending set.
    QVERIFY(peer.readRequest(requestParameters({"0.0.0.0/0.0.0.0"}, {}), second, failure));
    QCOMPARE(routeLines(second.routes), plan);
    QVERIFY(peer.excludeAddresses().isEmpty());
}

// A failing request keeps what it did to the pending exclusions: those read
// before a bad one are added, those covered before a bad resource are settled.
void tst_request::failedRequestKeepsExclusionChanges()
{
    const tunDeviceTestPeer peer(*mDevice);
    QVariantMap parameters = requestParameters({}, {"192.0.2.5"});
    parameters.insert("ExcludeAddress1", "server");
    tunConfigRequest request;
    QString failure;
    QVERIFY(!peer.readRequest(parameters, request, failure));
    QCOMPARE(failure, QStringLiteral("Supplied exclusion address is incorrect"));
    QCOMPARE(addressTexts(peer.excludeAddresses()), QStringList{"192.0.2.5"});

    parameters = requestParameters({"192.0.2.0/255.255.255.0", "10.0.0.0/255.0.0.0"}, {"203.0.113.9"});
    parameters.insert("Resource2", resource("10.0.0.0", "nonsense"));
    QVERIFY(!peer.readRequest(parameters, request, failure));
    QCOMPARE(failure, QStringLiteral("Supplied resource network/netmask values incorrect"));
    QCOMPARE(addressTexts(peer.excludeAddresses()), QStringList{"203.0.113.9"});
}

// One entry more than the bound in any indexed list is refused before anything
// is read, so it leaves no pending exclusion behind either.
void tst_request::listsAreBounded_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("exclusions") << "ExcludeAddress%1" << QVariant("192.0.2.5");
    QTest::newRow("resources") << "Resource%1" << QVariant(resource("10.0.0.0", "255.0.0.0"));
    QTest::newRow("DNS servers") << "Dns%1" << QVariant("10.0.0.1");
    QTest::newRow("search domains") << "SearchDomain%1" << QVariant("example.org");
}

void tst_request::listsAreBounded()
{
    QFETCH(QString, pattern);
    QFETCH(QVariant, value);
    const tunDeviceTestPeer peer(*mDevice);
    QVariantMap parameters = requestParameters({}, {});
    // Indices 0 through 8192 make 8193 entries, one more than the 8192 allowed.
    for (int index = 0; index <= 8192; ++index)
        parameters.insert(pattern.arg(index), value);

    tunConfigRequest request;
    QString failure;
    QVERIFY(!peer.readRequest(parameters, request, failure));
    QCOMPARE(failure, QStringLiteral("Supplied request has too many entries"));
    // The count is refused before reading starts, so not even ExcludeAddress0 becomes pending.
    QVERIFY(peer.excludeAddresses().isEmpty());
}

// Exclusions no resource covers stay pending from one request to the next:
// their number is bounded too, while addresses already pending still pass.
void tst_request::pendingExclusionsAreBounded()
{
    const tunDeviceTestPeer peer(*mDevice);
    QStringList exclusions;
    for (int index = 0; index < 8192; ++index)
        exclusions.append(QHostAddress(0xC0000000u + quint32(index)).toString());
    tunConfigRequest request;
    QString failure;
    expectPlan({});
    // The first request leaves entries 0..4999 pending. The second adds 4000..8191, which is 4192
    // entries, 1000 of them already pending, for 5000 + 3192 = 8192 in all. With no resources,
    // each plan is empty.
    QVERIFY2(peer.readRequest(requestParameters({}, exclusions.mid(0, 5000)), request, failure), qPrintable(failure));
    expectPlan({});
    QVERIFY2(peer.readRequest(requestParameters({}, exclusions.mid(4000)), request, failure), qPrintable(failure));
    QCOMPARE(peer.excludeAddresses().size(), 8192);

    // With 8192 pending, a new address is refused. No plan message is expected because the request
    // fails.
    QVERIFY(!peer.readRequest(requestParameters({}, {"203.0.113.9"}), request, failure));
    QCOMPARE(failure, QStringLiteral("Supplied request has too many entries"));
    expectPlan({});
    // An address already pending does not grow the set, so it is accepted at the bound.
    QVERIFY2(peer.readRequest(requestParameters({}, {exclusions.first()}), request, failure), qPrintable(failure));
    QCOMPARE(peer.excludeAddresses().size(), 8192);
}

// The indexed planning gives the routes, messages and pending exclusions of
// the plain quadratic planning: on random requests (several in a row on one
// device, so exclusions stay pending between them) and on the largest
// requests, shaped for each costly path (the benchmark's cases).
void tst_request::planningMatchesPlainPlanning_data()
{
    QTest::addColumn<QVector<planningCases::planningCase>>("requests");
    // Each row runs three random requests in a row on one device, with seeds 3s, 3s + 1 and 3s +
    // 2, so no seed repeats across rows.
    for (quint32 seed = 1; seed <= 60; ++seed)
        QTest::newRow(qPrintable(QStringLiteral("random %1").arg(seed)))
            << QVector<planningCases::planningCase>{randomCase(seed * 3), randomCase(seed * 3 + 1),
                                                    randomCase(seed * 3 + 2)};
    for (const planningCases::planningCase &large : planningCases::largeCases())
        QTest::newRow(qPrintable(large.name)) << QVector<planningCases::planningCase>{large};
}

void tst_request::planningMatchesPlainPlanning()
{
    QFETCH(QVector<planningCases::planningCase>, requests);
    const tunDeviceTestPeer peer(*mDevice);
    // Both the device and the reference read the same snapshot text, so their gateways agree.
    peer.useRouteTable(planningCases::kSnapshot);
    const routeTable snapshot(QByteArray(planningCases::kSnapshot));
    const tunIP ip{QHostAddress("10.8.0.6"), QHostAddress("255.255.255.0"), QHostAddress("10.8.0.1")};

    for (const planningCases::planningCase &request : requests) {
        // The exclusions go first in a request of their own, so that the
        // order in which the device keeps them is known to the reference.
        tunConfigRequest planned;
        QString failure;
        {
            // Hides the logs of the exclusions-only request. The block ends this capture before
            // the second one starts, because both share the same static list.
            const debugCapture quiet;
            QVERIFY2(peer.readRequest(planningCases::parameters({request.name, {}, request.exclusions}), planned,
                                      failure),
                     qPrintable(failure));
        }
        // Pending exclusions include what earlier requests in the row left behind. They are taken
        // in the device's own order and passed to the reference.
        const QList<QHostAddress> pending = peer.excludeAddresses().values();
        const referencePlan expected = planReference(resourcePairs(request.resources), pending, snapshot, ip,
                                                     QString::fromLatin1(kDevice));

        // This capture records every debug message of the resource request. They must equal the
        // reference's messages exactly, skip lines and plan lines included.
        const debugCapture capture;
        QVERIFY2(peer.readRequest(planningCases::parameters({request.name, request.resources, {}}), planned, failure),
                 qPrintable(failure));
        QCOMPARE(routeLines(planned.routes), routeLines(expected.routes));
        QCOMPARE(capture.messages(), expected.messages);
        QCOMPARE(addressTexts(peer.excludeAddresses()), addressTexts(QSet<QHostAddress>(expected.pending.begin(),
                                                                                         expected.pending.end())));
    }
}

QTEST_GUILESS_MAIN(tst_request)
#include "tst_request.moc"
