/*
 * Checks how a TUN device applies and removes its IPv4 address, MTU and link state. Most tests
 * drive tunDevice against recording replacements for ip and nmcli, then compare three things: the
 * recorded command lines, the critical messages logged, and the device's own record read through
 * tunDeviceTestPeer. Each data-driven test picks a tool set with use() and a failing call with
 * failWhen() before calling the device, so the rows cover every tool combination and point of
 * failure. init builds a fresh recorder and a device named tun0 for each test function, and
 * cleanup empties the device's record before destroying it. kernelAddressAndLink uses the real ip
 * in a private network namespace and compares the kernel's tables before and after.
 */
#include "netconffixture.h"

#include <memory>

using namespace netconfFixture;

namespace {

// Expected as a critical message when configuring is impossible. The rows for nmcli alone and for
// no tool both expect it, because configuring also needs ip when nmcli is present.
const char kNoToolToConfigure[] = "nmlci and iproute2 wasn't found. Tunnel interface wasn't created/configured.";

} // namespace

// Lets tunIP serve as a QTest data column and a QFETCH type in deconfigureIp_data.
Q_DECLARE_METATYPE(tunIP)

class tst_address : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void configureIp_data();
    void configureIp();
    void deconfigureIp_data();
    void deconfigureIp();
    void linkState_data();
    void linkState();

    void kernelAddressAndLink();

private:
    // Rebuilt by init for every test function and torn down by cleanup after the device.
    std::unique_ptr<toolRecorder> mRecorder;
    std::unique_ptr<tunDevice> mDevice;
};

void tst_address::init()
{
    mRecorder.reset(new toolRecorder);
    // Fails the test unless both ip and nmcli can be replaced by recorders.
    QVERIFY(mRecorder->standIns({"ip", "nmcli"}));
    // No tool is selected until a test calls use(), so each row chooses its own tool set.
    toolRecorder::useNone();
    mDevice.reset(new tunDevice(QStringLiteral("tun0"), nullptr));
    // Gives the device the interface name tun0, which every expected command line below names.
    tunDeviceTestPeer(*mDevice).setNames(QStringLiteral("tun0"));
}

void tst_address::cleanup()
{
    // Nothing recorded by a test may reach a real tool on the way out.
    tunDeviceTestPeer(*mDevice).tunIp() = tunIP();
    // The installed routes are dropped as well, so the destructor finds nothing of this test's to
    // remove.
    tunDeviceTestPeer(*mDevice).installedRoutes().clear();
    // The switch to the real ip comes only after the record was emptied above, because destroying
    // the device next may run removal commands.
    useRealIp();
    // The device goes before the recorder its commands went through.
    mDevice.reset();
    mRecorder.reset();
}

void tst_address::configureIp_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<QString>("netmask");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<bool>("connectionMapped");

    const QString add = QStringLiteral("nmcli|connection|add|save|no|type|tun|ifname|tun0|con-name|") + kConnection
                      + QStringLiteral("|mode|tun|pi|no|ip4|10.8.0.5/24");

    QTest::newRow("ip: MTU with link up, then address")
        << "ip" << "255.255.255.0" << QString() << true
        << QStringList{"ip|link|set|dev|tun0|mtu|1400|up", "ip|addr|add|dev|tun0|local|10.8.0.5/24"} << QString() << false;
    QTest::newRow("ip: host netmask")
        << "ip" << "255.255.255.255" << QString() << true
        << QStringList{"ip|link|set|dev|tun0|mtu|1400|up", "ip|addr|add|dev|tun0|local|10.8.0.5/32"} << QString() << false;
    // The failed link command is still recorded, and no address command follows it.
    QTest::newRow("ip: link fails, stops")
        << "ip" << "255.255.255.0" << "ip link *" << false << QStringList{"ip|link|set|dev|tun0|mtu|1400|up"}
        << QString() << false;
    QTest::newRow("ip: address fails")
        << "ip" << "255.255.255.0" << "ip addr *" << false
        << QStringList{"ip|link|set|dev|tun0|mtu|1400|up", "ip|addr|add|dev|tun0|local|10.8.0.5/24"} << QString() << false;
    QTest::newRow("ip: netmask with a gap")
        << "ip" << "255.0.255.0" << QString() << false << QStringList()
        << "Bad interface address or netmask (10.8.0.5/255.0.255.0)" << false;
    // With nmcli and ip, ip only sets the MTU without bringing the link up. The address goes into
    // a new nmcli connection that is mapped to tun0 in connections().
    QTest::newRow("NetworkManager: MTU without link up, then the connection")
        << "nmcli+ip" << "255.255.255.0" << QString() << true << QStringList{"ip|link|set|dev|tun0|mtu|1400", add}
        << QString() << true;
    // connectionMapped is true here: the mapping to tun0 remains although the add failed, while
    // the device's own record stays empty.
    QTest::newRow("NetworkManager: connection add fails, entry stays")
        << "nmcli+ip" << "255.255.255.0" << "nmcli connection add *" << false
        << QStringList{"ip|link|set|dev|tun0|mtu|1400", add} << QString() << true;
    QTest::newRow("NetworkManager: MTU fails")
        << "nmcli+ip" << "255.255.255.0" << "ip link *" << false << QStringList{"ip|link|set|dev|tun0|mtu|1400"}
        << QString() << false;
    // nmcli alone is refused before any command runs.
    QTest::newRow("NetworkManager without ip") << "nmcli" << "255.255.255.0" << QString() << false << QStringList()
                                               << kNoToolToConfigure << false;
    QTest::newRow("no tool") << "none" << "255.255.255.0" << QString() << false << QStringList()
                             << kNoToolToConfigure << false;
}

// The record changes only when every command succeeded.
void tst_address::configureIp()
{
    QFETCH(QString, tools);
    QFETCH(QString, netmask);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);
    QFETCH(bool, connectionMapped);

    // The peer gives read and write access to the device's private record, which is checked after
    // the call.
    const tunDeviceTestPeer peer(*mDevice);

    mRecorder->use(tools);
    // Rows with an empty pattern succeed on every call.
    mRecorder->failWhen(failWhen);
    // QTest fails a test whose expected message never arrives, so this also checks that the
    // critical text is logged.
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    tunIP ip{QHostAddress("10.8.0.5"), QHostAddress(netmask), QHostAddress("10.8.0.1")};
    // The arguments are the address record, MTU 1400, interface metric 7 and false. The success
    // branch reads the last one back as overridePrimaryInterface.
    QCOMPARE(mDevice->configureIp(ip, 1400, 7, false), result);
    QCOMPARE(mRecorder->calls(), calls);
    // value() yields an empty QString when tun0 is not mapped, so a single comparison covers both
    // the mapped and the absent case.
    QCOMPARE(tunDeviceTestPeer::connections().value(QStringLiteral("tun0")),
             connectionMapped ? QString::fromLatin1(kConnection) : QString());
    if (result) {
        QCOMPARE(peer.tunIp(), ip);
        QCOMPARE(peer.mtu(), static_cast<unsigned short>(1400));
        QCOMPARE(peer.interfaceMetric(), static_cast<unsigned short>(7));
        QCOMPARE(peer.overridePrimaryInterface(), false);
    } else {
        // On failure neither address nor MTU is recorded, even when some commands already ran.
        QVERIFY(peer.tunIp().address.isNull());
        QCOMPARE(peer.mtu(), static_cast<unsigned short>(0));
    }
}

void tst_address::deconfigureIp_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<tunIP>("recorded");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");
    QTest::addColumn<bool>("recordKept");

    const tunIP applied{QHostAddress("10.8.0.5"), QHostAddress("255.255.255.0"), QHostAddress("10.8.0.1")};
    const tunIP gapMask{QHostAddress("10.8.0.5"), QHostAddress("255.0.255.0"), QHostAddress("10.8.0.1")};
    const QStringList ipCalls{"ip|addr|del|dev|tun0|local|10.8.0.5/24", "ip|link|set|dev|tun0|down"};
    const QStringList nmCalls{QStringLiteral("nmcli|connection|del|") + kConnection};

    // An empty record leaves nothing to remove: the call succeeds and runs no command.
    QTest::newRow("nothing recorded") << "nmcli+ip" << tunIP() << QString() << true << QStringList() << QString() << false;
    QTest::newRow("ip") << "ip" << applied << QString() << true << ipCalls << QString() << false;
    // Both ip calls run and are recorded, yet the result is false.
    QTest::newRow("ip: address removal fails, link still goes down")
        << "ip" << applied << "ip addr *" << false << ipCalls << QString() << false;
    QTest::newRow("ip: link down fails") << "ip" << applied << "ip link *" << false << ipCalls << QString() << false;
    // With nmcli selected, only the connection delete runs, whether or not ip is also present.
    QTest::newRow("NetworkManager") << "nmcli+ip" << applied << QString() << true << nmCalls << QString() << false;
    QTest::newRow("NetworkManager without ip") << "nmcli" << applied << QString() << true << nmCalls << QString() << false;
    QTest::newRow("NetworkManager: delete fails") << "nmcli+ip" << applied << "nmcli *" << false << nmCalls << QString()
                                                  << false;
    // Nothing ran, so recordKept is true and the record survives for a later attempt.
    QTest::newRow("no tool") << "none" << applied << QString() << false << QStringList()
                             << "nmlci and iproute2 wasn't found. Tunnel interface wasn't deconfigured." << true;
    // The bad mask is caught before any tool runs, so the record is kept.
    QTest::newRow("netmask with a gap") << "ip" << gapMask << QString() << false << QStringList()
                                        << "Bad interface address or netmask (10.8.0.5/255.0.255.0)" << true;
}

// Once a tool ran, the record is forgotten whatever it answered.
void tst_address::deconfigureIp()
{
    QFETCH(QString, tools);
    QFETCH(tunIP, recorded);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);
    QFETCH(bool, recordKept);

    mRecorder->use(tools);
    // tun0 and an unrelated eth0 are both mapped, so the checks below can show that only tun0's
    // entry is dropped.
    tunDeviceTestPeer::connections().insert(QStringLiteral("tun0"), QString::fromLatin1(kConnection));
    tunDeviceTestPeer::connections().insert(QStringLiteral("eth0"), QStringLiteral("Wired connection 1"));
    tunDeviceTestPeer(*mDevice).tunIp() = recorded;
    mRecorder->failWhen(failWhen);
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    QCOMPARE(mDevice->deconfigureIp(), result);
    QCOMPARE(mRecorder->calls(), calls);
    QCOMPARE(tunDeviceTestPeer(*mDevice).tunIp(), recordKept ? recorded : tunIP());
    // tun0's mapping goes only when a tool ran and nmcli was selected. For example,
    // "NetworkManager: delete fails" drops it, while "ip" and "no tool" keep it.
    const bool toolRan = !calls.isEmpty();
    QCOMPARE(tunDeviceTestPeer::connections().contains(QStringLiteral("tun0")),
             !(toolRan && tools.contains(QLatin1String("nmcli"))));
    // eth0 belongs to another interface and must survive.
    QVERIFY(tunDeviceTestPeer::connections().contains(QStringLiteral("eth0")));
}

void tst_address::linkState_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");

    // Expected when going up is impossible: both nmcli alone and no tool at all produce it.
    const QString cantGoUp = QStringLiteral("nmlci wasn't found. Tunnel interface can't go up.");
    const QString upCall = QStringLiteral("nmcli|connection|up|") + kConnection;
    const QString downCall = QStringLiteral("nmcli|connection|down|") + kConnection;

    // With ip alone, bringUp and bringDown run no command and return true.
    QTest::newRow("ip: up needs nothing") << "ip" << true << QString() << true << QStringList() << QString();
    QTest::newRow("ip: down needs nothing") << "ip" << false << QString() << true << QStringList() << QString();
    QTest::newRow("NetworkManager: up") << "nmcli+ip" << true << QString() << true << QStringList{upCall} << QString();
    QTest::newRow("NetworkManager: up fails") << "nmcli+ip" << true << "nmcli *" << false << QStringList{upCall}
                                              << QString();
    QTest::newRow("NetworkManager: down") << "nmcli+ip" << false << QString() << true << QStringList{downCall}
                                          << QString();
    // Going up with nmcli alone fails without a call, while going down works with nmcli alone.
    QTest::newRow("NetworkManager without ip: up") << "nmcli" << true << QString() << false << QStringList() << cantGoUp;
    QTest::newRow("NetworkManager without ip: down") << "nmcli" << false << QString() << true << QStringList{downCall}
                                                     << QString();
    QTest::newRow("no tool: up") << "none" << true << QString() << false << QStringList() << cantGoUp;
    // Without any tool, going down fails too and logs its own message.
    QTest::newRow("no tool: down") << "none" << false << QString() << false << QStringList()
                                   << "nmlci wasn't found. Tunnel interface can't go down.";
}

void tst_address::linkState()
{
    QFETCH(QString, tools);
    QFETCH(bool, up);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);

    mRecorder->use(tools);
    mRecorder->failWhen(failWhen);
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    // Only one of the two methods runs per row, chosen by the up column.
    QCOMPARE(up ? mDevice->bringUp() : mDevice->bringDown(), result);
    QCOMPARE(mRecorder->calls(), calls);
}

// With the real ip on a real TUN interface of this namespace: the address,
// MTU and link state arrive, and removing them leaves the tables as before.
void tst_address::kernelAddressAndLink()
{
    // QFAIL rather than a skip, so a run outside the namespace is reported, not silently passed.
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    // From here on, ip calls go to the real binary instead of the recorder that init installed.
    useRealIp();
    // The tables are captured after tun0 exists, so the comparisons below see only what the
    // configuration itself changed.
    QVERIFY(openTun(*mDevice, QStringLiteral("tun0")));
    const QStringList addressesBefore = ipLines({"-4", "-o", "addr", "show"});
    const QStringList routesBefore = ipLines({"-4", "route", "show", "table", "all"});

    tunIP ip{QHostAddress("10.8.0.5"), QHostAddress("255.255.255.0"), QHostAddress("10.8.0.1")};
    QVERIFY(mDevice->configureIp(ip, 1400, 0, true));
    QVERIFY(mDevice->bringUp());
    const QString address = ipOutput({"-4", "-o", "addr", "show", "dev", "tun0"});
    QVERIFY2(address.contains(QLatin1String("inet 10.8.0.5/24 ")), qPrintable(address));
    const QString link = ipOutput({"-o", "link", "show", "dev", "tun0"});
    QVERIFY2(link.contains(QLatin1String(" mtu 1400 ")), qPrintable(link));
    // ",UP" matches the UP flag inside the flag list of ip's one-line output, which also carries
    // LOWER_UP and others.
    QVERIFY2(link.contains(QLatin1String(",UP")), qPrintable(link));
    // "proto kernel" marks the connected route that the kernel adds on its own for a /24 address;
    // no device command installs it.
    QVERIFY(ipLines({"-4", "route", "show"}).contains(
        QStringLiteral("10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.5")));

    QVERIFY(mDevice->deconfigureIp());
    // Removal must restore both the address list and every routing table exactly as they were
    // captured.
    QCOMPARE(ipLines({"-4", "-o", "addr", "show"}), addressesBefore);
    QCOMPARE(ipLines({"-4", "route", "show", "table", "all"}), routesBefore);
    // After removal the link no longer carries the UP flag.
    QVERIFY(!ipOutput({"-o", "link", "show", "dev", "tun0"}).contains(QLatin1String(",UP")));
}

// Supplies main() with a QCoreApplication, since these tests need no GUI.
QTEST_GUILESS_MAIN(tst_address)
#include "tst_address.moc"
