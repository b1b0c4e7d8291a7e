// The IPv6 leak guard of the service binary (settings key ipv6LeakProtection)
// on a dual-stack machine: the uplink is a veth pair whose far end lives in a
// namespace of its own, with an on-link prefix, a link-local address and a
// global address beyond the uplink's IPv6 default route. A TCP connect to a
// closed port there is refused when the packet gets through and fails at once
// when the guard stops it (an IPv6 unreachable route answers "No route to
// host", EHOSTUNREACH).

#include "servicefixture.h"

#include <memory>

#include <arpa/inet.h>
#include <cerrno>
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
const QStringList kGuardRoutes = {"unreachable 8000::/1 dev lo metric 470 pref medium",
                                  "unreachable ::/1 dev lo metric 470 pref medium"};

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

private:
    void startService(bool protection);
    void verifyIpv6Reaches();

    std::unique_ptr<serviceProcess> mService;
};

void tst_ipv6guard::initTestCase()
{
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
    QVERIFY(runIp({"addr", "add", "2001:db8:77::2/64", "dev", "uplink0", "nodad"}));
    QVERIFY(runIp({"-6", "route", "add", "default", "via", kOnLink, "dev", "uplink0"}));
    QVERIFY(writeSettings("ipv6LeakProtection=true\n"));
}

void tst_ipv6guard::init()
{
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
    QCOMPARE(unreachableRoutes(), QStringList());
    QCOMPARE(kernelRoutes(), uplinkRoutes());
    QVERIFY(!QFile::exists(kStateFile));
}

void tst_ipv6guard::startService(bool protection)
{
    QVERIFY(writeSettings(protection ? "ipv6LeakProtection=true\n" : "ipv6LeakProtection=false\n"));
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

QTEST_GUILESS_MAIN(tst_ipv6guard)
#include "tst_ipv6guard.moc"
