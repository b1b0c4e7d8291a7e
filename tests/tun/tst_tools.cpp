// The command lines given to ip, nmcli and resolvconf: exactly as built, and
// accepted by the real tools with the effect the service relies on (real TUN
// interface, real NetworkManager on a private bus, real resolvconf).

#include "iptool.h"
#include "kernelnet.h"
#include "nmclitool.h"
#include "realtools.h"
#include "resolvconftool.h"
#include "tundevice.h"

#include <QFile>
#include <QStandardPaths>
#include <QtTest>

#include <unistd.h>

namespace {

// These three paths are only built into command lines and compared, never run; the real-tool cases
// use mIp, mNmcli and mResolvconf instead.
const QString kIp = QStringLiteral("/opt/iproute2/ip");
const QString kNmcli = QStringLiteral("/opt/nm/nmcli");
const QString kResolvconf = QStringLiteral("/opt/resolvconf/resolvconf");
// Holds spaces and parentheses, yet must stay one argument in every command line below.
const QString kConnection = QStringLiteral("Orbis VPN Tunnel (tun0)");
const QHostAddress kGateway(QStringLiteral("10.8.0.1"));

// Gives an empty string when the file cannot be opened, so a contains() check then fails instead
// of raising an error.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What ip reports for the tunnel, as "ip -o" lines.
QString ipShow(const QStringList &args)
{
    // The success of runProgram is not checked; a failed run leaves whatever output it produced,
    // often none, so the caller's match fails.
    QString output;
    realTools::runProgram(kernelNet::ipPath(), QStringList{"-o"} + args, &output);
    return output;
}

// Only IPv4 routes whose device is tun0, one per line because of -o.
QString routesOfTun0()
{
    return ipShow({"-4", "route", "show", "dev", "tun0"});
}

} // namespace

// Table cases pin each command line built by ipTool, nmcliTool and resolvconfTool; the remaining
// cases run those lines with the real programs and read the result back from the kernel,
// NetworkManager or the resolver files.
class tst_tools : public QObject
{
    Q_OBJECT

private:
    void openTun0();
    void startNetworkManagerWithTunnel();

    // -1 while no TUN descriptor is held; cleanup closes any other value.
    int mTun0 = -1;
    // Tells cleanup whether NetworkManager must be stopped.
    bool mNetworkManagerStarted = false;
    // The installed tools the real-tool cases run.
    QString mIp;
    QString mNmcli;
    QString mResolvconf;

private slots:
    void initTestCase();
    void cleanup();

    void commandLines_data();
    void commandLines();
    void batchLines_data();
    void batchLines();

    void ipOnRealInterface();
    void nmcliTunnelConnectionLifecycle();
    void nmcliRoutesAndDefaultGateway();
    void nmcliDns();
    void resolvconfRecord();
};

// The real-tool cases change interfaces, routes and resolver files.
void tst_tools::initTestCase()
{
    QVERIFY2(qgetenv("ORBIS_IN_NAMESPACE") == "1", "run me through tests/support/in-namespace.sh");
}

// Runs after every case, failed ones too; it closes tun0's descriptor and stops NetworkManager
// only when this case began them, and clears the tool paths so no case uses another's.
void tst_tools::cleanup()
{
    if (mTun0 >= 0)
        ::close(mTun0);
    mTun0 = -1;
    if (mNetworkManagerStarted) {
        QString error;
        QVERIFY2(realTools::stopNetworkManager(error), qPrintable(error));
        mNetworkManagerStarted = false;
    }
    mIp.clear();
    mNmcli.clear();
    mResolvconf.clear();
}

// A failed QVERIFY here returns only from this helper, which is why each caller checks
// QTest::currentTestFailed() before going on.
void tst_tools::openTun0()
{
    mIp = QStandardPaths::findExecutable(QStringLiteral("ip"));
    QVERIFY2(!mIp.isEmpty(), "ip is not installed");
    // Held open in mTun0 for the rest of the case.
    mTun0 = kernelNet::openTunInterface(QStringLiteral("tun0"));
    QVERIFY2(mTun0 >= 0, "cannot open the TUN interface tun0");
}

// NetworkManager with the tunnel's connection on tun0, created and activated
// through the service's own command lines.
void tst_tools::startNetworkManagerWithTunnel()
{
    // NetworkManager starts before tun0 exists; the connection is added only once the interface is
    // held.
    QString error;
    QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
    mNetworkManagerStarted = true;
    openTun0();
    if (QTest::currentTestFailed())
        return;
    mNmcli = QStandardPaths::findExecutable(QStringLiteral("nmcli"));
    QVERIFY(tunDevice::execCmd(nmcliTool::addTunConnection(mNmcli, "tun0", kConnection, "10.8.0.6/24"), nullptr));
}

// The golden table: the one place where every builder's exact command line is
// pinned, argument by argument. The configuration tests check which commands
// run and in what order; a change to a line shows here first.
void tst_tools::commandLines_data()
{
    // Two servers and two routes, so each builder shows how it repeats its option once per item.
    const QList<QHostAddress> servers{QHostAddress("10.0.0.1"), QHostAddress("10.0.0.2")};
    const QStringList routes{"10.1.0.0/16 10.8.0.1", "192.0.2.5/32 192.168.1.1"};
    QTest::addColumn<QStringList>("built");
    QTest::addColumn<QStringList>("expected");

    // A last argument of false gives no trailing "up"; true appends it, as the next row shows.
    QTest::newRow("ip set mtu") << ipTool::setMtu(kIp, "tun0", 1400, false)
                                << QStringList{kIp, "link", "set", "dev", "tun0", "mtu", "1400"};
    QTest::newRow("ip set mtu and up") << ipTool::setMtu(kIp, "tun3", 65535, true)
                                       << QStringList{kIp, "link", "set", "dev", "tun3", "mtu", "65535", "up"};
    QTest::newRow("ip link down") << ipTool::setLinkDown(kIp, "tun0")
                                  << QStringList{kIp, "link", "set", "dev", "tun0", "down"};
    QTest::newRow("ip addr add") << ipTool::addAddress(kIp, "tun0", "10.8.0.5/24")
                                 << QStringList{kIp, "addr", "add", "dev", "tun0", "local", "10.8.0.5/24"};
    QTest::newRow("ip addr del") << ipTool::deleteAddress(kIp, "tun0", "10.8.0.5/32")
                                 << QStringList{kIp, "addr", "del", "dev", "tun0", "local", "10.8.0.5/32"};
    // The gateway is printed as a plain address and the metric as a decimal argument at the end.
    QTest::newRow("ip route add") << ipTool::addRoute(kIp, "10.0.0.0/255.0.0.0", kGateway, "tun0", 470)
                                  << QStringList{kIp,       "route", "add", "10.0.0.0/255.0.0.0", "via", "10.8.0.1",
                                                 "dev",     "tun0",  "metric", "470"};
    // A metric of 0 is still written out, unlike nmcli's route metric below.
    QTest::newRow("ip route add, default half") << ipTool::addRoute(kIp, "128.0.0.0/1", kGateway, "tun0", 0)
                                                << QStringList{kIp,   "route", "add", "128.0.0.0/1", "via",
                                                               "10.8.0.1", "dev", "tun0", "metric", "0"};
    // Deletion names no metric; ipOnRealInterface shows that the kernel still finds the route.
    QTest::newRow("ip route del") << ipTool::deleteRoute(kIp, "192.0.2.5/255.255.255.255", QHostAddress("192.168.1.1"),
                                                         "eth0")
                                  << QStringList{kIp,       "route", "del", "192.0.2.5/255.255.255.255", "via",
                                                 "192.168.1.1", "dev", "eth0"};
    // IPv6 unreachable routes take -6 before the command and name no device or gateway.
    QTest::newRow("ip -6 unreachable add") << ipTool::addUnreachableRoute(kIp, "::/1", 470)
                                           << QStringList{kIp, "-6", "route", "add", "unreachable", "::/1",
                                                          "metric", "470"};
    QTest::newRow("ip -6 unreachable del") << ipTool::deleteUnreachableRoute(kIp, "8000::/1", 50)
                                           << QStringList{kIp, "-6", "route", "del", "unreachable", "8000::/1",
                                                          "metric", "50"};
    // Both read their commands from standard input; removing adds -force, so one failing line does
    // not stop the rest.
    QTest::newRow("ip route batch, adding") << ipTool::routeBatch(kIp, false) << QStringList{kIp, "-batch", "-"};
    QTest::newRow("ip route batch, removing") << ipTool::routeBatch(kIp, true)
                                              << QStringList{kIp, "-force", "-batch", "-"};

    QTest::newRow("nmcli networking") << nmcliTool::networking(kNmcli) << QStringList{kNmcli, "networking"};
    QTest::newRow("nmcli version") << nmcliTool::version(kNmcli) << QStringList{kNmcli, "-v"};
    // Terse output of name and device, which nmcli prints as "name:device" lines, as
    // nmcliTunnelConnectionLifecycle compares.
    QTest::newRow("nmcli active connections")
        << nmcliTool::activeConnections(kNmcli)
        << QStringList{kNmcli, "-t", "-f", "NAME,DEVICE", "con", "show", "--active"};
    QTest::newRow("nmcli delete") << nmcliTool::deleteConnection(kNmcli, kConnection)
                                  << QStringList{kNmcli, "connection", "del", kConnection};
    // An unsaved tun profile without packet information headers, with its IPv4 address given at
    // creation.
    QTest::newRow("nmcli add tun connection")
        << nmcliTool::addTunConnection(kNmcli, "tun0", kConnection, "10.8.0.5/24")
        << QStringList{kNmcli, "connection", "add", "save", "no", "type", "tun", "ifname", "tun0", "con-name",
                       kConnection, "mode", "tun", "pi", "no", "ip4", "10.8.0.5/24"};
    QTest::newRow("nmcli up") << nmcliTool::connectionUp(kNmcli, kConnection)
                              << QStringList{kNmcli, "connection", "up", kConnection};
    QTest::newRow("nmcli down") << nmcliTool::connectionDown(kNmcli, kConnection)
                                << QStringList{kNmcli, "connection", "down", kConnection};
    // The priority is always 50, whatever the connection.
    QTest::newRow("nmcli dns priority")
        << nmcliTool::setDnsPriority(kNmcli, kConnection)
        << QStringList{kNmcli, "connection", "modify", kConnection, "+ipv4.dns-priority", "50"};
    // One "+ipv4.dns" pair per server in the given order, then the search domains passed through
    // as one comma-separated argument.
    QTest::newRow("nmcli add dns with domains")
        << nmcliTool::addDns(kNmcli, kConnection, servers, "s1,s2,example.com")
        << QStringList{kNmcli,      "connection", "modify",          kConnection,         "+ipv4.dns", "10.0.0.1",
                       "+ipv4.dns", "10.0.0.2",   "+ipv4.dns-search", "s1,s2,example.com"};
    // An empty domain string leaves out the dns-search pair altogether.
    QTest::newRow("nmcli add dns without domains")
        << nmcliTool::addDns(kNmcli, kConnection, {QHostAddress("10.0.0.1")}, QString())
        << QStringList{kNmcli, "connection", "modify", kConnection, "+ipv4.dns", "10.0.0.1"};
    // Removal mirrors addition, with "-" in place of "+".
    QTest::newRow("nmcli remove dns with domains")
        << nmcliTool::removeDns(kNmcli, kConnection, servers, "s1")
        << QStringList{kNmcli,      "connection", "modify",          kConnection, "-ipv4.dns", "10.0.0.1",
                       "-ipv4.dns", "10.0.0.2",   "-ipv4.dns-search", "s1"};
    QTest::newRow("nmcli remove dns without domains")
        << nmcliTool::removeDns(kNmcli, kConnection, {QHostAddress("10.0.0.1")}, QString())
        << QStringList{kNmcli, "connection", "modify", kConnection, "-ipv4.dns", "10.0.0.1"};
    // A nonzero metric adds an ipv4.route-metric pair after the routes; with 0, as in the next
    // row, none is written.
    QTest::newRow("nmcli add routes with metric")
        << nmcliTool::addRoutes(kNmcli, kConnection, routes, 300)
        << QStringList{kNmcli,         "connection",          "modify",        kConnection,
                       "+ipv4.routes", routes[0],             "+ipv4.routes",  routes[1],
                       "ipv4.route-metric", "300"};
    QTest::newRow("nmcli add routes without metric")
        << nmcliTool::addRoutes(kNmcli, "Wired connection 1", {routes[1]}, 0)
        << QStringList{kNmcli, "connection", "modify", "Wired connection 1", "+ipv4.routes", routes[1]};
    QTest::newRow("nmcli remove routes")
        << nmcliTool::removeRoutes(kNmcli, kConnection, routes)
        << QStringList{kNmcli, "connection", "modify", kConnection, "-ipv4.routes", routes[0], "-ipv4.routes", routes[1]};
    // Setting the gateway also sets the route metric to 50; clearing passes an empty string for
    // each of the two.
    QTest::newRow("nmcli set default gateway")
        << nmcliTool::setDefaultGateway(kNmcli, kConnection, kGateway)
        << QStringList{kNmcli, "connection", "modify", kConnection, "ipv4.route-metric", "50", "ipv4.gateway", "10.8.0.1"};
    QTest::newRow("nmcli clear default gateway")
        << nmcliTool::clearDefaultGateway(kNmcli, kConnection)
        << QStringList{kNmcli, "connection", "modify", kConnection, "ipv4.route-metric", "", "ipv4.gateway", ""};
    QTest::newRow("nmcli reapply") << nmcliTool::reapply(kNmcli, "eth0")
                                   << QStringList{kNmcli, "device", "reapply", "eth0"};

    // The record name is the device with ".orbis" appended, for adding and deleting alike.
    QTest::newRow("resolvconf add") << resolvconfTool::addRecord(kResolvconf, "tun0")
                                    << QStringList{kResolvconf, "-a", "tun0.orbis"};
    QTest::newRow("resolvconf delete") << resolvconfTool::deleteRecord(kResolvconf, "tun12")
                                       << QStringList{kResolvconf, "-d", "tun12.orbis"};
}

void tst_tools::commandLines()
{
    QFETCH(QStringList, built);
    QFETCH(QStringList, expected);
    // Comparing whole QStringLists catches the order, count and spelling of every argument.
    QCOMPARE(built, expected);
}

void tst_tools::batchLines_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QString>("line");

    // A fitting command's line is the command without its program, here everything after kIp.
    QTest::newRow("route add") << ipTool::addRoute(kIp, "10.0.0.0/255.0.0.0", kGateway, "tun0", 470) << true
                               << "route add 10.0.0.0/255.0.0.0 via 10.8.0.1 dev tun0 metric 470";
    QTest::newRow("route del") << ipTool::deleteRoute(kIp, "0.0.0.0/1", kGateway, "tun0") << true
                               << "route del 0.0.0.0/1 via 10.8.0.1 dev tun0";
    // ip's batch reader splits at white space, ends a line at '#', takes a
    // leading quote as quoting and a trailing backslash as a continuation.
    for (const char *device : {"tun 0", "tun#0", "tun\"0", "'tun0", "tun0\\", "tun\t0", ""})
        QTest::newRow(qPrintable(QStringLiteral("device [%1]").arg(QLatin1String(device))))
            << ipTool::addRoute(kIp, "10.0.0.0/255.0.0.0", kGateway, QLatin1String(device), 470) << false
            << QString();
}

// A batch line is the per-route command without the program, or nothing
// where ip would read the line differently.
void tst_tools::batchLines()
{
    QFETCH(QStringList, command);
    QFETCH(bool, fits);
    QFETCH(QString, line);
    QString built;
    // built stays empty when the command does not fit, which the empty expected strings check.
    QCOMPARE(ipTool::batchLine(command, built), fits);
    QCOMPARE(built, line);
}

// Every ip command line on a held TUN interface, checked in the kernel.
void tst_tools::ipOnRealInterface()
{
    openTun0();
    if (QTest::currentTestFailed())
        return;
    // setMtu with true sets the MTU and brings the link up in one command.
    QVERIFY(tunDevice::execCmd(ipTool::setMtu(mIp, "tun0", 1400, true), nullptr));
    QVERIFY(ipShow({"link", "show", "dev", "tun0"}).contains(QLatin1String("mtu 1400")));
    // ",UP" matches the flag inside ip's angle-bracket flag list.
    QVERIFY(ipShow({"link", "show", "dev", "tun0"}).contains(QLatin1String(",UP")));
    QVERIFY(tunDevice::execCmd(ipTool::addAddress(mIp, "tun0", "10.8.0.5/24"), nullptr));
    QVERIFY(ipShow({"-4", "addr", "show", "dev", "tun0"}).contains(QLatin1String("inet 10.8.0.5/24")));

    QVERIFY(tunDevice::execCmd(ipTool::addRoute(mIp, "10.20.0.0/255.255.0.0", kGateway, "tun0", 470), nullptr));
    // The two /1 halves together cover the whole IPv4 space.
    QVERIFY(tunDevice::execCmd(ipTool::addRoute(mIp, "0.0.0.0/1", kGateway, "tun0", 470), nullptr));
    QVERIFY(tunDevice::execCmd(ipTool::addRoute(mIp, "128.0.0.0/1", kGateway, "tun0", 470), nullptr));
    const QString routes = routesOfTun0();
    for (const char *route : {"10.20.0.0/16 via 10.8.0.1 metric 470", "0.0.0.0/1 via 10.8.0.1 metric 470",
                              "128.0.0.0/1 via 10.8.0.1 metric 470"})
        QVERIFY2(routes.contains(QLatin1String(route)), qPrintable(routes));

    // Removal names no metric and still finds the route.
    QVERIFY(tunDevice::execCmd(ipTool::deleteRoute(mIp, "10.20.0.0/255.255.0.0", kGateway, "tun0"), nullptr));
    QVERIFY(tunDevice::execCmd(ipTool::deleteRoute(mIp, "0.0.0.0/1", kGateway, "tun0"), nullptr));
    QVERIFY(tunDevice::execCmd(ipTool::deleteRoute(mIp, "128.0.0.0/1", kGateway, "tun0"), nullptr));
    // No "via" left means all three gateway routes are gone; the interface's own subnet route
    // names no gateway.
    QVERIFY2(!routesOfTun0().contains(QLatin1String("via")), qPrintable(routesOfTun0()));

    QVERIFY(tunDevice::execCmd(ipTool::deleteAddress(mIp, "tun0", "10.8.0.5/24"), nullptr));
    QVERIFY(!ipShow({"-4", "addr", "show", "dev", "tun0"}).contains(QLatin1String("10.8.0.5")));
    // Down, then an MTU set without "up" must leave the link down, as checked below.
    QVERIFY(tunDevice::execCmd(ipTool::setLinkDown(mIp, "tun0"), nullptr));
    QVERIFY(!ipShow({"link", "show", "dev", "tun0"}).contains(QLatin1String(",UP")));
    QVERIFY(tunDevice::execCmd(ipTool::setMtu(mIp, "tun0", 1300, false), nullptr));
    QVERIFY(ipShow({"link", "show", "dev", "tun0"}).contains(QLatin1String("mtu 1300")));
    QVERIFY(!ipShow({"link", "show", "dev", "tun0"}).contains(QLatin1String(",UP")));

    // The IPv6 guard's routes need no device; removal names the metric, so
    // only the guard's own route of that metric goes.
    QVERIFY(tunDevice::execCmd(ipTool::addUnreachableRoute(mIp, "::/1", 470), nullptr));
    QVERIFY(tunDevice::execCmd(ipTool::addUnreachableRoute(mIp, "8000::/1", 470), nullptr));
    QVERIFY(tunDevice::execCmd(ipTool::addUnreachableRoute(mIp, "8000::/1", 50), nullptr));
    // Unreachable routes sit on lo; the two 8000::/1 routes differ only in metric, and the lower
    // metric is listed first.
    QCOMPARE(ipShow({"-6", "route", "show", "type", "unreachable"}),
             QStringLiteral("unreachable ::/1 dev lo metric 470 pref medium\n"
                            "unreachable 8000::/1 dev lo metric 50 pref medium\n"
                            "unreachable 8000::/1 dev lo metric 470 pref medium\n"));
    // Only the metric-470 route of 8000::/1 goes; the metric-50 one stays, as the next comparison
    // shows.
    QVERIFY(tunDevice::execCmd(ipTool::deleteUnreachableRoute(mIp, "8000::/1", 470), nullptr));
    QVERIFY(tunDevice::execCmd(ipTool::deleteUnreachableRoute(mIp, "::/1", 470), nullptr));
    QCOMPARE(ipShow({"-6", "route", "show", "type", "unreachable"}),
             QStringLiteral("unreachable 8000::/1 dev lo metric 50 pref medium\n"));
    QVERIFY(tunDevice::execCmd(ipTool::deleteUnreachableRoute(mIp, "8000::/1", 50), nullptr));
    // Nothing unreachable is left, so ip prints nothing.
    QCOMPARE(ipShow({"-6", "route", "show", "type", "unreachable"}), QString());
}

void tst_tools::nmcliTunnelConnectionLifecycle()
{
    startNetworkManagerWithTunnel();
    if (QTest::currentTestFailed())
        return;
    // The MTU is set before activation; the check after it shows that activation keeps 1400.
    QVERIFY(tunDevice::execCmd(ipTool::setMtu(mIp, "tun0", 1400, false), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::connectionUp(mNmcli, kConnection), nullptr));

    QString output;
    // Each call replaces output, so every check reads only its own command's output.
    QVERIFY(tunDevice::execCmdWithInputOutput(nmcliTool::networking(mNmcli), QString(), output, nullptr));
    QVERIFY(output.startsWith(QLatin1String("enabled")));
    QVERIFY(tunDevice::execCmdWithInputOutput(nmcliTool::version(mNmcli), QString(), output, nullptr));
    // Any three-part numeric version is accepted.
    QVERIFY2(output.contains(QRegularExpression("version \\d+\\.\\d+\\.\\d+")), qPrintable(output));
    QVERIFY(tunDevice::execCmdWithInputOutput(nmcliTool::activeConnections(mNmcli), QString(), output, nullptr));
    // Exactly one active connection: the tunnel on tun0.
    QCOMPARE(output, kConnection + QStringLiteral(":tun0\n"));
    QVERIFY(ipShow({"-4", "addr", "show", "dev", "tun0"}).contains(QLatin1String("inet 10.8.0.6/24")));
    QVERIFY(ipShow({"link", "show", "dev", "tun0"}).contains(QLatin1String("mtu 1400")));

    QVERIFY(tunDevice::execCmd(nmcliTool::connectionDown(mNmcli, kConnection), nullptr));
    QVERIFY(tunDevice::execCmdWithInputOutput(nmcliTool::activeConnections(mNmcli), QString(), output, nullptr));
    // Once down, nmcli lists no active connection at all.
    QCOMPARE(output, QString());
    QVERIFY(tunDevice::execCmd(nmcliTool::deleteConnection(mNmcli, kConnection), nullptr));
    // The profile was never saved, so after deletion no connection of any kind is listed.
    QVERIFY(realTools::runProgram(mNmcli, {"-t", "-f", "NAME", "connection", "show"}, &output));
    QCOMPARE(output, QString());
    // The interface stays with its holder, without the connection's address.
    QVERIFY(!ipShow({"-4", "addr", "show", "dev", "tun0"}).contains(QLatin1String("10.8.0.6")));
}

void tst_tools::nmcliRoutesAndDefaultGateway()
{
    startNetworkManagerWithTunnel();
    if (QTest::currentTestFailed())
        return;
    const QStringList routes{"10.30.0.0/16 10.8.0.1", "10.40.0.0/24 10.8.0.1"};
    // Routes are added to the inactive profile with metric 300 and take effect at activation.
    QVERIFY(tunDevice::execCmd(nmcliTool::addRoutes(mNmcli, kConnection, routes, 300), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::connectionUp(mNmcli, kConnection), nullptr));
    // NetworkManager installs routes asynchronously, so the check polls for up to 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(routesOfTun0().contains(QLatin1String("10.40.0.0/24 via 10.8.0.1")), 20000);
    QVERIFY2(routesOfTun0().contains(QLatin1String("10.30.0.0/16 via 10.8.0.1 proto static metric 300")),
             qPrintable(routesOfTun0()));

    // The default gateway moves every route of the connection to metric 50.
    QVERIFY(tunDevice::execCmd(nmcliTool::setDefaultGateway(mNmcli, kConnection, kGateway), nullptr));
    // A modify changes only the profile, and reapply applies it to the active device on tun0;
    // every later modify is followed by one.
    QVERIFY(tunDevice::execCmd(nmcliTool::reapply(mNmcli, "tun0"), nullptr));
    QTRY_VERIFY_WITH_TIMEOUT(routesOfTun0().contains(QLatin1String("default via 10.8.0.1 proto static metric 50")),
                             20000);
    QVERIFY2(routesOfTun0().contains(QLatin1String("10.30.0.0/16 via 10.8.0.1 proto static metric 50")),
             qPrintable(routesOfTun0()));

    QVERIFY(tunDevice::execCmd(nmcliTool::removeRoutes(mNmcli, kConnection, routes), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::clearDefaultGateway(mNmcli, kConnection), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::reapply(mNmcli, "tun0"), nullptr));
    // Removing the routes and clearing the gateway leaves tun0 with no gateway route.
    QTRY_VERIFY_WITH_TIMEOUT(!routesOfTun0().contains(QLatin1String("via")), 20000);
}

void tst_tools::nmcliDns()
{
    startNetworkManagerWithTunnel();
    if (QTest::currentTestFailed())
        return;
    const QList<QHostAddress> servers{QHostAddress("10.0.0.1")};
    // The priority is set before activation, along with the servers and search domains.
    QVERIFY(tunDevice::execCmd(nmcliTool::setDnsPriority(mNmcli, kConnection), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::addDns(mNmcli, kConnection, servers, "s1,s2"), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::connectionUp(mNmcli, kConnection), nullptr));
    // NetworkManager writes resolv.conf itself here, which may take a moment.
    QTRY_VERIFY_WITH_TIMEOUT(readFile("/etc/resolv.conf").contains(QLatin1String("nameserver 10.0.0.1")), 20000);
    // The comma-separated domains appear space-separated on the search line.
    QVERIFY2(readFile("/etc/resolv.conf").contains(QLatin1String("search s1 s2")), qPrintable(readFile("/etc/resolv.conf")));

    QVERIFY(tunDevice::execCmd(nmcliTool::removeDns(mNmcli, kConnection, servers, "s1,s2"), nullptr));
    QVERIFY(tunDevice::execCmd(nmcliTool::reapply(mNmcli, "tun0"), nullptr));
    QTRY_VERIFY_WITH_TIMEOUT(!readFile("/etc/resolv.conf").contains(QLatin1String("10.0.0.1")), 20000);
    // The search domains are gone too.
    QVERIFY(!readFile("/etc/resolv.conf").contains(QLatin1String("s1")));
}

void tst_tools::resolvconfRecord()
{
    QString error;
    // The error text explains a failed installation.
    QVERIFY2(realTools::installResolvconf(error), qPrintable(error));
    mResolvconf = QStandardPaths::findExecutable(QStringLiteral("resolvconf"));
    // The installed program must be found at this path.
    QCOMPARE(mResolvconf, QStringLiteral("/usr/sbin/resolvconf"));
    const QString record = QStringLiteral("nameserver 10.0.0.1\ndomain d1\nsearch s1 s2\n");

    // The record is fed to resolvconf on standard input.
    QVERIFY(tunDevice::execCmdWithInput(resolvconfTool::addRecord(mResolvconf, "tun0"), record, nullptr));
    // Stored verbatim under the record name.
    QCOMPARE(readFile("/run/resolvconf/interface/tun0.orbis"), record);
    QVERIFY2(readFile("/etc/resolv.conf").contains(QLatin1String("nameserver 10.0.0.1")),
             qPrintable(readFile("/etc/resolv.conf")));

    QVERIFY(tunDevice::execCmd(resolvconfTool::deleteRecord(mResolvconf, "tun0"), nullptr));
    // Deleting removes the record file and its server from resolv.conf.
    QVERIFY(!QFile::exists("/run/resolvconf/interface/tun0.orbis"));
    QVERIFY(!readFile("/etc/resolv.conf").contains(QLatin1String("10.0.0.1")));
}

QTEST_GUILESS_MAIN(tst_tools)
#include "tst_tools.moc"
