// The IPv6 leak guard of the service binary (settings key ipv6LeakProtection)
// on a dual-stack machine: the uplink is a veth pair whose far end lives in a
// namespace of its own, with an on-link prefix, a link-local address and a
// global address beyond the uplink's IPv6 default route. A TCP connect to a
// closed port there is refused when the packet gets through and fails at once
// when the guard stops it (an IPv6 unreachable route answers "No route to
// host", EHOSTUNREACH). A packet socket on the uplink counts what actually
// leaves the machine.

#include "servicefixture.h"

#include <QHash>

#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using namespace serviceFixture;

namespace {

const QString kStateFile = QStringLiteral("/run/orbisclient/OrbisClientTunService.state");
const QString kSettings = QStringLiteral("/tmp/ipv6-guard.ini");
// Beyond the uplink's IPv6 default route.
const char kFarGlobal[] = "2001:db8:99::1";
// On the uplink's own prefix.
const char kOnLink[] = "2001:db8:77::1";
const char kLinkLocal[] = "fe80::77:1";
const char kUplinkAddress[] = "2001:db8:77::2";
const QStringList kGuardRoutes = {"unreachable 8000::/1 dev lo metric 470 pref medium",
                                  "unreachable ::/1 dev lo metric 470 pref medium"};
const QString kDisableIpv6 = QStringLiteral("/proc/sys/net/ipv6/conf/all/disable_ipv6");
const QByteArray kNotInstalled = "IPv6 leak protection not installed";
// What a test application sends towards kFarGlobal in one round.
constexpr int kDatagrams = 20;
constexpr int kConnects = 5;

in6_addr ipv6Address(const char *text)
{
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return address;
}

// Counts the IPv6 packets the machine sends out of an interface, by
// destination: a packet socket for every protocol sees every frame on its
// way out, whatever sent it (one for a single protocol sees only incoming
// ones).
class outgoingIpv6Counter
{
public:
    explicit outgoingIpv6Counter(const char *interface)
        : mFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)))
    {
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = int(if_nametoindex(interface));
        if (mFd >= 0 && ::bind(mFd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~outgoingIpv6Counter()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    outgoingIpv6Counter(const outgoingIpv6Counter &) = delete;
    outgoingIpv6Counter &operator=(const outgoingIpv6Counter &) = delete;

    bool isValid() const { return mFd >= 0; }

    // The packets sent to the address since the counter was made.
    int sentTo(const char *destination)
    {
        readAll();
        const in6_addr address = ipv6Address(destination);
        return mSent.value(QByteArray(reinterpret_cast<const char *>(&address), sizeof address));
    }

private:
    void readAll()
    {
        // The IPv6 header: destination address at byte 24.
        char packet[128];
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        ssize_t size;
        while ((size = ::recvfrom(mFd, packet, sizeof packet, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &length))
               >= 0) {
            if (from.sll_pkttype == PACKET_OUTGOING && from.sll_protocol == htons(ETH_P_IPV6) && size >= 40)
                ++mSent[QByteArray(packet + 24, 16)];
            length = sizeof from;
        }
    }

    int mFd;
    QHash<QByteArray, int> mSent;
};

// The outcome of one round of traffic towards an address: the errno of every
// UDP datagram sent (0 when it went) and of every TCP connect, and whether
// the counter saw the closing marker.
struct trafficOutcome
{
    QList<int> datagrams;
    QList<int> connects;
    bool counted = false;
};

int udpSendError(int fd, const char *address)
{
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(9);
    target.sin6_addr = ipv6Address(address);
    static const char kPayload[] = "orbis leak probe";
    const ssize_t sent =
        ::sendto(fd, kPayload, sizeof kPayload, 0, reinterpret_cast<const sockaddr *>(&target), sizeof target);
    return sent < 0 ? errno : 0;
}

// The errno of a TCP connect to a closed port of the address (0 when it was
// accepted), reached through the uplink when the address is link-local.
int connectError(const char *address)
{
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(9);
    if (inet_pton(AF_INET6, address, &target.sin6_addr) != 1)
        return -1;
    if (IN6_IS_ADDR_LINKLOCAL(&target.sin6_addr))
        target.sin6_scope_id = if_nametoindex("uplink0");
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// kDatagrams UDP datagrams and kConnects TCP connects to the address, then
// one datagram to the on-link gateway, which shares the uplink's queue with
// them: once the counter saw that one, everything before it has left.
trafficOutcome sendTraffic(const char *address, outgoingIpv6Counter &counter)
{
    trafficOutcome outcome;
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < kDatagrams; ++i)
        outcome.datagrams.append(udpSendError(fd, address));
    for (int i = 0; i < kConnects; ++i)
        outcome.connects.append(connectError(address));
    const int markers = counter.sentTo(kOnLink);
    udpSendError(fd, kOnLink);
    ::close(fd);
    outcome.counted = QTest::qWaitFor([&] { return counter.sentTo(kOnLink) > markers; }, kWaitMs);
    return outcome;
}

// `ip -6 monitor route` for the life of the object: the changes to IPv6
// unreachable routes (the guard's) that the kernel announces.
class unreachableRouteMonitor
{
public:
    unreachableRouteMonitor() { mProcess.start(kernelNet::ipProgram(), {"-6", "monitor", "route"}); }
    ~unreachableRouteMonitor()
    {
        mProcess.kill();
        mProcess.waitForFinished(kWaitMs);
    }

    // The changes announced since the last call. A route of the monitor's own,
    // added and deleted until the monitor reports it, tells that every change
    // made before has been reported.
    QStringList takeChanges()
    {
        const QString marker = QStringLiteral("unreachable 2001:db8:5555::/48");
        const QString markerGone = QStringLiteral("Deleted ") + marker;
        bool reported = mOutput.contains(markerGone);
        for (int attempt = 0; attempt < 60 && !reported; ++attempt) {
            runIp({"-6", "route", "add", "unreachable", "2001:db8:5555::/48"});
            runIp({"-6", "route", "del", "unreachable", "2001:db8:5555::/48"});
            reported = QTest::qWaitFor(
                [&] {
                    mOutput += QString::fromUtf8(mProcess.readAllStandardOutput());
                    return mOutput.contains(markerGone);
                },
                500);
        }
        if (!reported)
            return {QStringLiteral("the monitor reports nothing")};
        QStringList changes;
        for (const QString &line : mOutput.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("unreachable ")) && !line.contains(marker))
                changes.append(line.simplified());
        }
        mOutput.clear();
        return changes;
    }

private:
    QProcess mProcess;
    QString mOutput;
};

QList<int> repeated(int error, int count)
{
    return QVector<int>(count, error).toList();
}

// Every IPv6 route of type unreachable as ip shows it, sorted.
QStringList unreachableRoutes()
{
    QStringList routes;
    for (const QString &line : kernelNet::ipLines({"-6", "route", "show", "type", "unreachable"}))
        routes.append(line.simplified());
    routes.sort();
    return routes;
}

QVariantMap fullTunnelRequest()
{
    return {{"ClientAddress", "10.8.0.6"},
            {"Netmask", "255.255.255.0"},
            {"GatewayAddress", "10.8.0.1"},
            {"MTU", 1400u},
            {"Resource0", resource("0.0.0.0", "0.0.0.0")}};
}

QVariantMap splitTunnelRequest()
{
    return changed(fullTunnelRequest(), {{"Resource0", resource("10.10.0.0", "255.255.0.0")}});
}

bool writeSettings(const QByteArray &text)
{
    QFile file(kSettings);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// The settings the package installs, with the log file moved into this
// test's private /tmp.
QByteArray packagedSettings()
{
    QFile packaged(QStringLiteral(ORBIS_TEST_DATA_DIR "/../../packaging/service.ini"));
    if (!packaged.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text;
    for (const QByteArray &line : packaged.readAll().split('\n'))
        text += (line.startsWith("logFile=") ? QByteArray("logFile=/tmp/orbis-guard-service.log") : line) + '\n';
    return text;
}

// The uplink's IPv6 address and default route (switching IPv6 off and on
// again takes them away).
bool addUplinkIpv6()
{
    return runIp({"addr", "add", QString(kUplinkAddress) + "/64", "dev", "uplink0", "nodad"})
        && runIp({"-6", "route", "add", "default", "via", kOnLink, "dev", "uplink0"});
}

bool setIpv6Disabled(bool disabled)
{
    QFile setting(kDisableIpv6);
    return setting.open(QIODevice::WriteOnly) && setting.write(disabled ? "1" : "0") == 1;
}

int linesWith(const QByteArray &text, const QByteArray &part)
{
    int count = 0;
    for (const QByteArray &line : text.split('\n'))
        count += line.contains(part) ? 1 : 0;
    return count;
}

} // namespace

class tst_ipv6guard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fullTunnelBlocksIpv6UntilRemoved();
    void splitTunnelInstallsNoGuard();
    void settingOffInstallsNoGuard();
    void killedRunsGuardRemovedAtRestart();
    void noIpv6PacketLeavesTheUplink_data();
    void noIpv6PacketLeavesTheUplink();
    void twoFullTunnelsShareTheGuard();
    void guardNotInstalled_data();
    void guardNotInstalled();
    void reconfigurationKeepsTheGuard();

private:
    void startService(bool protection);
    void startServiceWith(const QByteArray &settings);
    void verifyIpv6Reaches();

    std::unique_ptr<serviceProcess> mService;
    toolRecorder mTools;
};

void tst_ipv6guard::initTestCase()
{
    QVERIFY2(qgetenv("ORBIS_IN_NAMESPACE") == "1", "run me through tests/support/in-namespace.sh");
    QVERIFY(keepOriginal("ip", "/usr/bin/ip"));
    // No NetworkManager runs on the namespace's private bus: nmcli finds none
    // and the service takes ip.
    QVERIFY(addFakeUplink());
    QVERIFY(runIp({"netns", "add", "far"}));
    QVERIFY(runIp({"link", "set", "uplinkpeer", "netns", "far"}));
    QVERIFY(runIp({"-n", "far", "link", "set", "lo", "up"}));
    QVERIFY(runIp({"-n", "far", "addr", "add", "192.168.77.1/24", "dev", "uplinkpeer"}));
    QVERIFY(runIp({"-n", "far", "addr", "add", QString(kOnLink) + "/64", "dev", "uplinkpeer", "nodad"}));
    QVERIFY(runIp({"-n", "far", "addr", "add", QString(kLinkLocal) + "/64", "dev", "uplinkpeer", "nodad"}));
    QVERIFY(runIp({"-n", "far", "addr", "add", QString(kFarGlobal) + "/128", "dev", "lo"}));
    QVERIFY(runIp({"-n", "far", "link", "set", "uplinkpeer", "up"}));
    QVERIFY(addUplinkIpv6());
    QVERIFY(writeSettings("ipv6LeakProtection=true\n"));
}

void tst_ipv6guard::init()
{
    if (!kernelNet::ipOutput({"-6", "addr", "show", "dev", "uplink0"}).contains(kUplinkAddress)) {
        QVERIFY(setIpv6Disabled(false));
        QVERIFY(addUplinkIpv6());
    }
    // The far end answers once neighbour discovery has run.
    QVERIFY(QTest::qWaitFor([] { return connectError(kFarGlobal) == ECONNREFUSED; }, kWaitMs));
    verifyIpv6Reaches();
}

void tst_ipv6guard::cleanup()
{
    if (mService) {
        QVERIFY(mService->stop());
        if (QTest::currentTestFailed())
            qWarning().noquote() << "Service output:\n" << mService->output();
        mService.reset();
    }
    mTools.restore("ip");
    mTools.clear();
    QCOMPARE(unreachableRoutes(), QStringList());
    QCOMPARE(kernelRoutes(), uplinkRoutes());
    QVERIFY(!QFile::exists(kStateFile));
}

void tst_ipv6guard::startService(bool protection)
{
    startServiceWith(protection ? "ipv6LeakProtection=true\n" : "ipv6LeakProtection=false\n");
}

void tst_ipv6guard::startServiceWith(const QByteArray &settings)
{
    QVERIFY(writeSettings(settings));
    mService.reset(new serviceProcess);
    QVERIFY(mService->start({QStringLiteral("-vvv"), QStringLiteral("-c"), kSettings}));
}

void tst_ipv6guard::verifyIpv6Reaches()
{
    QVERIFY(runIp({"-6", "route", "get", kFarGlobal}));
    QCOMPARE(connectError(kFarGlobal), ECONNREFUSED);
    QCOMPARE(connectError(kOnLink), ECONNREFUSED);
    QCOMPARE(connectError(kLinkLocal), ECONNREFUSED);
}

void tst_ipv6guard::fullTunnelBlocksIpv6UntilRemoved()
{
    startService(true);
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));

    QCOMPARE(unreachableRoutes(), kGuardRoutes);
    QVERIFY(!runIp({"-6", "route", "get", kFarGlobal}));
    QCOMPARE(connectError(kFarGlobal), EHOSTUNREACH);
    QCOMPARE(connectError(kOnLink), ECONNREFUSED);
    QCOMPARE(connectError(kLinkLocal), ECONNREFUSED);
    QVERIFY(readText(kStateFile).contains("unreachable-route"));

    // A reconfiguration to a split tunnel takes the guard away.
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, splitTunnelRequest())), QStringLiteral("Ok"));
    QCOMPARE(unreachableRoutes(), QStringList());
    verifyIpv6Reaches();

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));
    QCOMPARE(connectError(kFarGlobal), EHOSTUNREACH);
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun, {})), QStringLiteral("Ok"));
    QCOMPARE(unreachableRoutes(), QStringList());
    verifyIpv6Reaches();
}

void tst_ipv6guard::splitTunnelInstallsNoGuard()
{
    startService(true);
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, splitTunnelRequest())), QStringLiteral("Ok"));
    QCOMPARE(unreachableRoutes(), QStringList());
    verifyIpv6Reaches();
}

void tst_ipv6guard::settingOffInstallsNoGuard()
{
    startService(false);
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));
    QCOMPARE(unreachableRoutes(), QStringList());
    verifyIpv6Reaches();
}

void tst_ipv6guard::killedRunsGuardRemovedAtRestart()
{
    startService(true);
    {
        TunnelClient client;
        QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
        QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));
        QCOMPARE(unreachableRoutes(), kGuardRoutes);
        mService->send(SIGKILL);
        QVERIFY(mService->process().waitForFinished(kWaitMs));
    }
    // The kernel took the tunnel with the process; the guard stays behind.
    QCOMPARE(unreachableRoutes(), kGuardRoutes);
    QCOMPARE(connectError(kFarGlobal), EHOSTUNREACH);

    startService(true);
    QVERIFY(mService->waitForOutput("left by an earlier run"));
    QCOMPARE(unreachableRoutes(), QStringList());
    verifyIpv6Reaches();
}

void tst_ipv6guard::noIpv6PacketLeavesTheUplink_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("guarded");

    QTest::newRow("packaged settings") << packagedSettings() << true;
    // The same traffic leaves when nothing guards it: the count sees it.
    QTest::newRow("protection off") << QByteArray("ipRouteBatch=true\nipv6LeakProtection=false\n") << false;
}

// A whole full-tunnel session: during it a test application's UDP and TCP
// traffic to a global IPv6 address puts no packet on the uplink; after
// DeconfigureTun every packet of the same traffic leaves again.
void tst_ipv6guard::noIpv6PacketLeavesTheUplink()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, guarded);
    QCOMPARE(settings.contains("\nipv6LeakProtection=true\n"), guarded);
    QVERIFY(settings.contains("ipRouteBatch=true\n"));

    startServiceWith(settings);
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));
    QVERIFY(kernelRoutes().contains("0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470"));

    outgoingIpv6Counter during("uplink0");
    QVERIFY(during.isValid());
    const trafficOutcome blocked = sendTraffic(kFarGlobal, during);
    QVERIFY(blocked.counted);
    QCOMPARE(during.sentTo(kFarGlobal), guarded ? 0 : kDatagrams + kConnects);
    QCOMPARE(blocked.datagrams, repeated(guarded ? EHOSTUNREACH : 0, kDatagrams));
    QCOMPARE(blocked.connects, repeated(guarded ? EHOSTUNREACH : ECONNREFUSED, kConnects));

    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun, {})), QStringLiteral("Ok"));
    outgoingIpv6Counter after("uplink0");
    QVERIFY(after.isValid());
    const trafficOutcome passed = sendTraffic(kFarGlobal, after);
    QVERIFY(passed.counted);
    QCOMPARE(after.sentTo(kFarGlobal), kDatagrams + kConnects);
    QCOMPARE(passed.datagrams, repeated(0, kDatagrams));
    QCOMPARE(passed.connects, repeated(ECONNREFUSED, kConnects));
}

// The guard stays while either full tunnel is there: the DeconfigureTun of
// the first leaves it, the disconnect of the second takes it.
void tst_ipv6guard::twoFullTunnelsShareTheGuard()
{
    startService(true);
    TunnelClient first;
    auto second = std::make_unique<TunnelClient>();
    QCOMPARE(connectAndOpen(first), QStringLiteral("tun0"));
    QCOMPARE(connectAndOpen(*second), QStringLiteral("tun1"));
    QCOMPARE(outcome(first.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));
    const QVariantMap otherTunnel = changed(fullTunnelRequest(), {{"ClientAddress", "10.9.0.6"},
                                                                 {"GatewayAddress", "10.9.0.1"}});
    QCOMPARE(outcome(second->command(TunnelClient::ConfigureTun, otherTunnel)), QStringLiteral("Ok"));
    QCOMPARE(unreachableRoutes(), kGuardRoutes);

    QCOMPARE(outcome(first.command(TunnelClient::DeconfigureTun, {})), QStringLiteral("Ok"));
    QVERIFY(!kernelRoutes().contains("0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470"));
    QCOMPARE(unreachableRoutes(), kGuardRoutes);
    QCOMPARE(connectError(kFarGlobal), EHOSTUNREACH);

    // The service removes what the second tunnel left once it sees the
    // disconnect, the guard first and the routes after it.
    second.reset();
    QTRY_COMPARE_WITH_TIMEOUT(unreachableRoutes(), QStringList(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(kernelRoutes(), uplinkRoutes(), kWaitMs);
    verifyIpv6Reaches();
}

void tst_ipv6guard::guardNotInstalled_data()
{
    QTest::addColumn<bool>("ipv6Disabled");
    QTest::addColumn<QString>("failingIp");
    QTest::addColumn<QStringList>("guardCalls");

    const QString first = call({"ip", "-6", "route", "add", "unreachable", "::/1", "metric", "470"});
    const QString second = call({"ip", "-6", "route", "add", "unreachable", "8000::/1", "metric", "470"});
    const QString firstTakenBack = call({"ip", "-6", "route", "del", "unreachable", "::/1", "metric", "470"});
    QTest::newRow("IPv6 switched off") << true << QString() << QStringList();
    QTest::newRow("ip -6 fails") << false << "ip -6 *" << QStringList{first};
    QTest::newRow("ip -6 fails on the second route")
        << false << "ip -6 route add unreachable 8000::/1 *" << QStringList{first, second, firstTakenBack};
}

// Where the guard cannot go in: one warning, the full tunnel is configured
// all the same and answered Ok, nothing of the guard is left or recorded.
void tst_ipv6guard::guardNotInstalled()
{
    QFETCH(bool, ipv6Disabled);
    QFETCH(QString, failingIp);
    QFETCH(QStringList, guardCalls);

    QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip"));
    mTools.failWhen(failingIp);
    if (ipv6Disabled)
        QVERIFY(setIpv6Disabled(true));
    startService(true);
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));

    QCOMPARE(linesWith(mService->output(), kNotInstalled), 1);
    QStringList ipv6Calls = mTools.calls().filter(QRegularExpression("^ip\\|-6\\|"));
    QCOMPARE(ipv6Calls, guardCalls);
    QVERIFY(kernelRoutes().contains("0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470"));
    QVERIFY(kernelRoutes().contains("128.0.0.0/1 via 10.8.0.1 dev tun0 metric 470"));
    QCOMPARE(unreachableRoutes(), QStringList());
    QVERIFY(!readText(kStateFile).contains("unreachable-route"));

    mTools.clearCalls();
    QCOMPARE(outcome(client.command(TunnelClient::DeconfigureTun, {})), QStringLiteral("Ok"));
    QCOMPARE(mTools.calls().filter(QRegularExpression("^ip\\|-6\\|")), QStringList());
    QCOMPARE(kernelRoutes(), uplinkRoutes());
    QCOMPARE(linesWith(mService->output(), kNotInstalled), 1);
}

// A reconfiguration that keeps the full tunnel (other routes, a new address)
// leaves the guard's routes in the kernel untouched: the kernel announces no
// change to them, so at no moment could IPv6 leave. Going to a split tunnel
// does remove them, and the monitor sees that.
void tst_ipv6guard::reconfigurationKeepsTheGuard()
{
    startService(true);
    TunnelClient client;
    QCOMPARE(connectAndOpen(client), QStringLiteral("tun0"));
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, fullTunnelRequest())), QStringLiteral("Ok"));
    unreachableRouteMonitor monitor;
    QCOMPARE(monitor.takeChanges(), QStringList());

    const QVariantMap otherRoutes = changed(fullTunnelRequest(), {{"Resource1", resource("10.10.0.0", "255.255.0.0")},
                                                                 {"RouteMetric", 300u}});
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, otherRoutes)), QStringLiteral("Ok"));
    QVERIFY(kernelRoutes().contains("0.0.0.0/1 via 10.8.0.1 dev tun0 metric 300"));
    const QVariantMap newAddress = changed(otherRoutes, {{"ClientAddress", "10.8.0.7"}, {"MTU", 1300u}});
    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, newAddress)), QStringLiteral("Ok"));
    QCOMPARE(kernelAddresses("tun0"), QStringList{"10.8.0.7/24"});
    QCOMPARE(monitor.takeChanges(), QStringList());
    QCOMPARE(unreachableRoutes(), kGuardRoutes);
    QCOMPARE(connectError(kFarGlobal), EHOSTUNREACH);

    QCOMPARE(outcome(client.command(TunnelClient::ConfigureTun, splitTunnelRequest())), QStringLiteral("Ok"));
    QCOMPARE(monitor.takeChanges(), (QStringList{"Deleted unreachable 8000::/1 dev lo metric 470 pref medium",
                                          "Deleted unreachable ::/1 dev lo metric 470 pref medium"}));
    verifyIpv6Reaches();
}

QTEST_GUILESS_MAIN(tst_ipv6guard)
#include "tst_ipv6guard.moc"
