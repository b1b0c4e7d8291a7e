// Handing DNS settings to NetworkManager or resolvconf and taking them back:
// the exact command lines and resolver text against recording stand-ins, and
// the record the real resolvconf keeps.

#include "netconffixture.h"
#include "realtools.h"

#include <memory>

using namespace netconfFixture;

namespace {

const char kNoDnsTool[] = "Nor nmcli, nor resolvconf wasn't found. DNS options unconfigured.";
const char kPriorityFailed[] = "Unable to setup tunnel DNS servers priority with network manager. Proceed without it.";

const QStringList kServers{"10.0.0.1", "10.0.0.2"};
const QStringList kSearch{"s1", "s2"};

QString resolvconfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(missing)");
    return QString::fromUtf8(file.readAll());
}

} // namespace

class tst_dns : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void configureDNSes_data();
    void configureDNSes();
    void deconfigureDNSes_data();
    void deconfigureDNSes();

    void realResolvconf();

private:
    void recordSettings();

    std::unique_ptr<toolRecorder> mTools;
    std::unique_ptr<tunDevice> mDevice;
};

void tst_dns::init()
{
    mTools.reset(new toolRecorder);
    QVERIFY(mTools->standIns({"ip", "nmcli", "resolvconf"}));
    toolRecorder::useNone();
    mDevice.reset(new tunDevice(QStringLiteral("tun0"), nullptr));
    tunDeviceTestPeer(*mDevice).setNames(QStringLiteral("tun0"));
}

void tst_dns::cleanup()
{
    // The device's destructor removes what it recorded: only ever with stand-ins.
    mTools->use(QStringLiteral("nmcli+ip+resolvconf"));
    tunDeviceTestPeer(*mDevice).configured() = false;
    mDevice.reset();
    toolRecorder::useNone();
    mTools.reset();
}

void tst_dns::recordSettings()
{
    const tunDeviceTestPeer peer(*mDevice);
    peer.dnsServers() = addresses(kServers);
    peer.domainName() = QStringLiteral("d1");
    peer.searchDomains() = kSearch;
}

void tst_dns::configureDNSes_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QStringList>("search");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("critical");

    const QString all = QStringLiteral("nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain d1\nsearch s1 s2\n");
    const QString register_ = call({"resolvconf", "-a", "tun0.orbis"});
    const QString priority = tunnelModify({"+ipv4.dns-priority", "50"});
    const QStringList serverSettings{"+ipv4.dns", "10.0.0.1", "+ipv4.dns", "10.0.0.2"};
    const QString servers = tunnelModify(serverSettings);
    const QString serversAndDomains = tunnelModify(serverSettings + QStringList{"+ipv4.dns-search", "s1,s2,d1"});
    const QString reapply = call({"nmcli", "device", "reapply", "tun0"});

    QTest::newRow("resolvconf: nameservers, domain, search") << "ip+resolvconf" << false << "d1" << kSearch
        << QString() << true << QStringList{register_} << all << QString();
    QTest::newRow("resolvconf: nameservers only") << "ip+resolvconf" << false << QString() << QStringList()
        << QString() << true << QStringList{register_} << "nameserver 10.0.0.1\nnameserver 10.0.0.2\n" << QString();
    QTest::newRow("resolvconf: domain without search") << "ip+resolvconf" << false << "d1" << QStringList()
        << QString() << true << QStringList{register_} << "nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain d1\n"
        << QString();
    QTest::newRow("resolvconf: no reapply on an active tunnel") << "ip+resolvconf" << true << "d1" << kSearch
        << QString() << true << QStringList{register_} << all << QString();
    QTest::newRow("resolvconf: failed registration is taken back") << "ip+resolvconf" << false << "d1" << kSearch
        << "resolvconf -a*" << false << QStringList{register_, call({"resolvconf", "-d", "tun0.orbis"})} << all
        << QString();

    QTest::newRow("NetworkManager: priority, then servers and domain list") << "nmcli+ip" << false << "d1"
        << kSearch << QString() << true << QStringList{priority, serversAndDomains} << QString() << QString();
    QTest::newRow("NetworkManager: servers only") << "nmcli+ip" << false << QString() << QStringList()
        << QString() << true << QStringList{priority, servers} << QString() << QString();
    QTest::newRow("NetworkManager: domain without search") << "nmcli+ip" << false << "d1" << QStringList()
        << QString() << true
        << QStringList{priority, tunnelModify(serverSettings + QStringList{"+ipv4.dns-search", "d1"})}
        << QString() << QString();
    QTest::newRow("NetworkManager: preferred over resolvconf") << "nmcli+ip+resolvconf" << false << "d1"
        << kSearch << QString() << true << QStringList{priority, serversAndDomains} << QString() << QString();
    QTest::newRow("NetworkManager: priority fails, goes on") << "nmcli+ip" << false << "d1" << kSearch
        << "*dns-priority*" << true << QStringList{priority, serversAndDomains} << QString() << kPriorityFailed;
    QTest::newRow("NetworkManager: servers fail") << "nmcli+ip" << false << "d1" << kSearch
        << "*+ipv4.dns 10.0.0.1*" << false << QStringList{priority, serversAndDomains} << QString() << QString();
    QTest::newRow("NetworkManager: active tunnel reapplied") << "nmcli+ip" << true << "d1" << kSearch
        << QString() << true << QStringList{priority, serversAndDomains, reapply} << QString() << QString();
    QTest::newRow("NetworkManager: reapply fails") << "nmcli+ip" << true << "d1" << kSearch
        << "nmcli device reapply*" << false << QStringList{priority, serversAndDomains, reapply} << QString()
        << QString();

    QTest::newRow("no tool: still recorded") << "ip" << false << "d1" << kSearch << QString() << true
        << QStringList() << QString() << kNoDnsTool;
}

// The settings are recorded only when they were applied (or no tool exists).
void tst_dns::configureDNSes()
{
    QFETCH(QString, tools);
    QFETCH(bool, configured);
    QFETCH(QString, domain);
    QFETCH(QStringList, search);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, input);
    QFETCH(QString, critical);

    const tunDeviceTestPeer peer(*mDevice);

    mTools->use(tools);
    mTools->failWhen(failWhen);
    peer.configured() = configured;
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    QCOMPARE(mDevice->configureDNSes(addresses(kServers), true, domain, search), result);
    QCOMPARE(mTools->calls(), calls);
    QCOMPARE(mTools->resolvconfInput(), input);
    QCOMPARE(peer.dnsServers(), result ? addresses(kServers) : QList<QHostAddress>());
    QCOMPARE(peer.domainName(), result ? domain : QString());
    QCOMPARE(peer.searchDomains(), result ? search : QStringList());
}

void tst_dns::deconfigureDNSes_data()
{
    QTest::addColumn<QString>("tools");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("failWhen");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("critical");

    const QString remove = call({"resolvconf", "-d", "tun0.orbis"});
    const QString removeSettings =
        tunnelModify({"-ipv4.dns", "10.0.0.1", "-ipv4.dns", "10.0.0.2", "-ipv4.dns-search", "s1,s2,d1"});
    const QString reapply = call({"nmcli", "device", "reapply", "tun0"});

    QTest::newRow("nothing recorded") << "nmcli+ip+resolvconf" << true << false << QString() << true
                                      << QStringList() << QString();
    QTest::newRow("resolvconf") << "ip+resolvconf" << false << true << QString() << true << QStringList{remove}
                                << QString();
    QTest::newRow("resolvconf: deletion fails, forgotten all the same")
        << "ip+resolvconf" << false << true << "resolvconf *" << false << QStringList{remove} << QString();
    QTest::newRow("NetworkManager: the same servers and domain list") << "nmcli+ip+resolvconf" << false << true
        << QString() << true << QStringList{removeSettings} << QString();
    QTest::newRow("NetworkManager: active tunnel reapplied") << "nmcli+ip" << true << true << QString() << true
        << QStringList{removeSettings, reapply} << QString();
    QTest::newRow("NetworkManager: removal fails, forgotten all the same")
        << "nmcli+ip" << true << true << "nmcli connection modify*" << false << QStringList{removeSettings}
        << QString();
    QTest::newRow("no tool") << "ip" << false << true << QString() << true << QStringList() << kNoDnsTool;
}

void tst_dns::deconfigureDNSes()
{
    QFETCH(QString, tools);
    QFETCH(bool, configured);
    QFETCH(bool, recorded);
    QFETCH(QString, failWhen);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    QFETCH(QString, critical);

    const tunDeviceTestPeer peer(*mDevice);

    mTools->use(tools);
    mTools->failWhen(failWhen);
    peer.configured() = configured;
    if (recorded)
        recordSettings();
    if (!critical.isEmpty())
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(critical));

    QCOMPARE(mDevice->deconfigureDNSes(), result);
    QCOMPARE(mTools->calls(), calls);
    QVERIFY(peer.dnsServers().isEmpty());
    QVERIFY(peer.domainName().isNull());
    QVERIFY(peer.searchDomains().isEmpty());
}

// The real resolvconf keeps exactly the text it was given under the record's
// name, builds the resolver configuration from it and forgets it again.
void tst_dns::realResolvconf()
{
    QString error;
    QVERIFY2(realTools::installResolvconf(error), qPrintable(error));
    toolRecorder::useNone();
    tunDeviceTestPeer::resolvconfPath() = QStringLiteral("/usr/sbin/resolvconf");
    const QString record = QStringLiteral("/run/resolvconf/interface/tun0.orbis");

    QVERIFY(mDevice->configureDNSes(addresses(kServers), true, QStringLiteral("d1"), kSearch));
    QCOMPARE(resolvconfFile(record), QStringLiteral("nameserver 10.0.0.1\nnameserver 10.0.0.2\ndomain d1\nsearch s1 s2\n"));
    const QString resolver = resolvconfFile(QStringLiteral("/etc/resolv.conf"));
    QVERIFY2(resolver.contains(QLatin1String("nameserver 10.0.0.1\nnameserver 10.0.0.2\n")), qPrintable(resolver));
    QVERIFY2(resolver.contains(QLatin1String("search d1 s1 s2\n")), qPrintable(resolver));

    QVERIFY(mDevice->deconfigureDNSes());
    QVERIFY(!QFile::exists(record));
    const QString emptied = resolvconfFile(QStringLiteral("/etc/resolv.conf"));
    QVERIFY2(!emptied.contains(QLatin1String("10.0.0.1")), qPrintable(emptied));
}

QTEST_GUILESS_MAIN(tst_dns)
#include "tst_dns.moc"
