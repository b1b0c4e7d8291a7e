// A session as a user of the service runs it, with real third-party parts.
// A second network namespace ("far") plays the other end: reached over a
// veth uplink through a gateway, it holds the UDP tunnel end (socat, UDP to
// TUN), dnsmasq answering web.far.test and an HTTP server (busybox httpd)
// behind them. Here the service (real ip, real resolvconf) and
// `orbis-tunctl up` carry the tunnel: the name resolves through the
// tunnel's DNS, a file comes back intact, a full-tunnel configuration keeps
// the UDP transport on the uplink, and once `up` ends the routing tables and
// the resolver configuration are exactly as before.
//
//   this namespace                              far
//   uplink0 192.168.77.2/24  ---- veth ----     uplinkpeer 192.168.77.1/24
//   default via 192.168.77.1 metric 100         lo: 203.0.113.1 (UDP peer),
//   tun0 10.8.0.6/24  <-- UDP 5555 -->              10.99.0.53 (dnsmasq),
//                                                   10.99.0.80 (httpd)
//                                               tunfar 10.8.0.1/24 (socat)

#include "ctlfixture.h"
#include "kernelnet.h"
#include "realtools.h"
#include "serviceprocess.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

constexpr int kWaitMs = 30000;
const QString kPeer = QStringLiteral("203.0.113.1");
const QString kPeerPort = QStringLiteral("5555");
const QString kDnsServer = QStringLiteral("10.99.0.53");
const QString kWebServer = QStringLiteral("10.99.0.80");
const QString kWebName = QStringLiteral("web.far.test");
const QString kResolverFile = QStringLiteral("/etc/resolv.conf");
const QString kResolverRecords = QStringLiteral("/run/resolvconf/interface");

// A program started by the test, ended with SIGTERM (then SIGKILL) when the
// object goes. Its output is kept for the test's diagnostics.
class helperProcess
{
public:
    explicit helperProcess(const QStringList &command)
    {
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mProcess.start(command.first(), command.mid(1));
    }

    ~helperProcess()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        mProcess.terminate();
        if (!mProcess.waitForFinished(kWaitMs)) {
            mProcess.kill();
            mProcess.waitForFinished(kWaitMs);
        }
    }

    bool isRunning() { return mProcess.waitForStarted(kWaitMs) && mProcess.state() == QProcess::Running; }

    QString output()
    {
        mOutput += QString::fromLocal8Bit(mProcess.readAll());
        return mOutput;
    }

private:
    QProcess mProcess;
    QString mOutput;
};

QStringList inFar(const QStringList &command)
{
    return QStringList{kernelNet::ipProgram(), "netns", "exec", "far"} + command;
}

bool runIpInFar(const QStringList &arguments)
{
    return kernelNet::runIp(QStringList{"-n", "far"} + arguments);
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("(missing)");
}

// Everything a tunnel may change in routing and name resolution.
QStringList networkState()
{
    return kernelNet::ipLines({"-4", "route", "show", "table", "all"})
         + kernelNet::ipLines({"-6", "route", "show", "table", "all"}) + kernelNet::ipLines({"-4", "rule", "show"})
         + kernelNet::ipLines({"-6", "rule", "show"}) + kernelNet::ipLines({"-o", "link", "show"})
         + QStringList{readText(kResolverFile)} + QDir(kResolverRecords).entryList(QDir::Files);
}

// The first address getent finds for the name, or "" when it resolves to nothing.
QString resolve(const QString &name)
{
    QString output;
    if (!realTools::runProgram("getent", {"ahostsv4", name}, &output))
        return QString();
    return output.section(QLatin1Char(' '), 0, 0).trimmed();
}

// The path the kernel takes to the address: "via <gateway> dev <device>" or "dev <device>".
QString routeTo(const QString &address)
{
    const QString line = kernelNet::ipOutput({"-4", "route", "get", address}).split(QLatin1Char('\n')).first();
    const int start = line.indexOf(QRegularExpression("\\b(via|dev) "));
    return line.mid(start).section(QStringLiteral(" src "), 0, 0).trimmed();
}

qint64 receivedBytes(const QString &device)
{
    const QString json = kernelNet::ipOutput({"-s", "-j", "link", "show", "dev", device});
    const QJsonArray links = QJsonDocument::fromJson(json.toUtf8()).array();
    if (links.isEmpty())
        return -1;
    const QJsonObject received = links.first().toObject().value("stats64").toObject().value("rx").toObject();
    return received.value("bytes").toVariant().toLongLong();
}

QStringList upOptions(const QStringList &routing)
{
    return QStringList{"--address", "10.8.0.6", "--netmask", "24", "--gateway", "10.8.0.1"} + routing
         + QStringList{"--exclude", kPeer, "--dns", kDnsServer, "--search", "far.test"}
         + QStringList{"--peer", kPeer + ":" + kPeerPort};
}

} // namespace

class tst_session : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void splitTunnel();
    void fullTunnel();

private:
    bool buildNetworks();
    void fetchIntact();

    QTemporaryDir mWebRoot;
    QByteArray mPayload;
    QStringList mStateBefore;
    std::unique_ptr<serviceProcess> mService;
    std::unique_ptr<helperProcess> mDnsServer;
    std::unique_ptr<helperProcess> mHttpServer;
    std::unique_ptr<helperProcess> mTunnelEnd;
};

void tst_session::initTestCase()
{
    for (const char *tool : {"socat", "dnsmasq", "busybox", "getent"})
        QVERIFY2(!QStandardPaths::findExecutable(tool, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing: scripts/run-tests.sh installs it").arg(tool)));
    QString error;
    QVERIFY2(realTools::installResolvconf(error), qPrintable(error));
    // The sandbox laid a private overlay over /usr: without nmcli the
    // service uses ip and resolvconf. Removing it anywhere else would take
    // the machine's own nmcli, so the overlay is checked first.
    const QStorageInfo usr(QStringLiteral("/usr"));
    QVERIFY2(usr.rootPath() == QLatin1String("/usr") && usr.fileSystemType() == "overlay",
             "/usr is not the sandbox's private overlay");
    for (const char *path : {"/usr/bin/nmcli", "/usr/sbin/nmcli"})
        QFile::remove(QString::fromLatin1(path));
    // The resolver file as resolvconf writes it with no record: what a
    // machine has before any tunnel.
    QVERIFY(realTools::runProgram("/usr/sbin/resolvconf", {"-u"}));
    QVERIFY(buildNetworks());

    mPayload.resize(300 * 1024);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(mPayload.data()), mPayload.size() / 4);
    QFile payload(mWebRoot.filePath("payload.bin"));
    QVERIFY(mWebRoot.isValid() && payload.open(QIODevice::WriteOnly) && payload.write(mPayload) == mPayload.size());
    payload.close();

    mHttpServer.reset(
        new helperProcess(inFar({"busybox", "httpd", "-f", "-p", kWebServer + ":80", "-h", mWebRoot.path()})));
    mDnsServer.reset(new helperProcess(inFar({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                              "--no-hosts", "--bind-interfaces", "--listen-address=" + kDnsServer,
                                              "--host-record=" + kWebName + "," + kWebServer, "--local=/far.test/",
                                              "--log-queries", "--log-facility=-"})));
    QVERIFY(mHttpServer->isRunning() && mDnsServer->isRunning());

    mService.reset(new serviceProcess);
    QVERIFY(mService->start({"-vvvv"}));
    mStateBefore = networkState();
    QVERIFY2(mStateBefore.contains("default via 192.168.77.1 dev uplink0 metric 100"),
             qPrintable(mStateBefore.join('\n')));
    QCOMPARE(resolve(kWebName), QString());
}

// The uplink reaches the far namespace through a gateway, as a real uplink
// reaches the VPN server; IPv6 stays off on it so that its addresses do not
// come and go during the test.
bool tst_session::buildNetworks()
{
    if (!kernelNet::runIp({"netns", "add", "far"})
        || !kernelNet::runIp({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplinkpeer", "netns", "far"})
        || !kernelNet::disableIPv6("uplink0") || !kernelNet::runIp({"addr", "add", "192.168.77.2/24", "dev", "uplink0"})
        || !kernelNet::runIp({"link", "set", "uplink0", "up"})
        || !kernelNet::runIp({"route", "add", "default", "via", "192.168.77.1", "dev", "uplink0", "metric", "100"}))
        return false;
    if (!runIpInFar({"link", "set", "lo", "up"}) || !runIpInFar({"addr", "add", "192.168.77.1/24", "dev", "uplinkpeer"})
        || !runIpInFar({"link", "set", "uplinkpeer", "up"}))
        return false;
    for (const QString &address : {kPeer, kDnsServer, kWebServer}) {
        if (!runIpInFar({"addr", "add", address + "/32", "dev", "lo"}))
            return false;
    }
    return true;
}

// socat takes the first peer that sends to it for the rest of its life, so
// every session gets a fresh one.
void tst_session::init()
{
    mTunnelEnd.reset(new helperProcess(inFar({"socat", "-d", "-d", "UDP-LISTEN:" + kPeerPort + ",bind=" + kPeer,
                                              "TUN:10.8.0.1/24,tun-name=tunfar,tun-type=tun,iff-no-pi,iff-up"})));
    QVERIFY(mTunnelEnd->isRunning());
    QVERIFY(QTest::qWaitFor([this] { return mTunnelEnd->output().contains("listening on UDP"); }, kWaitMs));
}

void tst_session::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "socat:\n" << mTunnelEnd->output() << "\ndnsmasq:\n" << mDnsServer->output()
                             << "\nhttpd:\n" << mHttpServer->output() << "\nservice:\n" << mService->output();
    }
    mTunnelEnd.reset();
}

void tst_session::cleanupTestCase()
{
    if (mService)
        QVERIFY(mService->stop());
    mDnsServer.reset();
    mHttpServer.reset();
}

// An HTTP GET by name through the tunnel, with a real client.
void tst_session::fetchIntact()
{
    const QString target = QDir::temp().filePath("fetched.bin");
    QFile::remove(target);
    QString output;
    QVERIFY2(realTools::runProgram("busybox", {"wget", "-O", target, "http://" + kWebName + "/payload.bin"}, &output),
             qPrintable(output));
    QFile fetched(target);
    QVERIFY(fetched.open(QIODevice::ReadOnly));
    QVERIFY(fetched.readAll() == mPayload);
}

void tst_session::splitTunnel()
{
    upProcess up;
    QVERIFY2(up.start(upOptions({"--route", "10.99.0.0/24"})), qPrintable(up.all()));
    QVERIFY(kernelNet::ipLines({"-4", "route", "show"}).contains("10.99.0.0/24 via 10.8.0.1 dev tun0 metric 470"));

    // The name resolves through the tunnel's DNS (also by its search
    // domain), and the DNS server saw the tunnel's address asking.
    QVERIFY2(readText(kResolverFile).contains("nameserver " + kDnsServer + "\n"), qPrintable(readText(kResolverFile)));
    QCOMPARE(resolve(kWebName), kWebServer);
    QCOMPARE(resolve("web"), kWebServer);
    const QString query = "query[A] " + kWebName + " from 10.8.0.6";
    QVERIFY2(QTest::qWaitFor([&] { return mDnsServer->output().contains(query); }, kWaitMs),
             qPrintable(mDnsServer->output()));
    fetchIntact();
    QCOMPARE(routeTo(kPeer), QString("via 192.168.77.1 dev uplink0"));

    QVERIFY2(up.stop(SIGINT), qPrintable(up.all()));
    QCOMPARE(networkState(), mStateBefore);
    QCOMPARE(resolve(kWebName), QString());
}

// Everything goes through the tunnel except the tunnel's own datagrams,
// which the exclusion keeps on the uplink.
void tst_session::fullTunnel()
{
    upProcess up;
    QVERIFY2(up.start(upOptions({"--route", "0.0.0.0/0"})), qPrintable(up.all()));
    const QStringList routes = kernelNet::ipLines({"-4", "route", "show"});
    const QStringList fullTunnelRoutes{"0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470",
                                       "128.0.0.0/1 via 10.8.0.1 dev tun0 metric 470",
                                       kPeer + " via 192.168.77.1 dev uplink0 metric 470"};
    for (const QString &route : fullTunnelRoutes)
        QVERIFY2(routes.contains(route), qPrintable(route + " missing in:\n" + routes.join('\n')));
    QCOMPARE(routeTo("198.51.100.7"), QString("via 10.8.0.1 dev tun0"));
    QCOMPARE(routeTo(kPeer), QString("via 192.168.77.1 dev uplink0"));

    const qint64 uplinkBefore = receivedBytes("uplink0");
    QCOMPARE(resolve(kWebName), kWebServer);
    fetchIntact();
    QVERIFY(uplinkBefore >= 0 && receivedBytes("uplink0") - uplinkBefore > mPayload.size());

    QVERIFY2(up.stop(SIGTERM), qPrintable(up.all()));
    QCOMPARE(networkState(), mStateBefore);
}

QTEST_GUILESS_MAIN(tst_session)
#include "tst_session.moc"
