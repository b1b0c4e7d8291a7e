// Routes through the tunnel handed to ip -batch (settings key ipRouteBatch):
// the lines are exactly the commands one ip process per route would get, in
// the same order, and against the real ip the kernel and the device's record
// end as they do with one process per route, on success and on failure.

#include "logrecorder.h"
#include "netconffixture.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <memory>

using namespace netconfFixture;

namespace {

const QString kExclusion = QStringLiteral("192.0.2.5/255.255.255.255 via 192.168.1.1 dev eth0");
const QString kDefault = QStringLiteral("0.0.0.0/0.0.0.0 via 10.8.0.1");

// "10.a.b.0/255.255.255.0 via 10.8.0.1" for i = a * 256 + b, starting at first.
QStringList numberedRoutes(int count, int first = 0)
{
    QStringList texts;
    for (int i = first; i < first + count; ++i)
        texts.append(QStringLiteral("10.%1.%2.0/255.255.255.0 via 10.8.0.1").arg(i / 256).arg(i % 256));
    return texts;
}

// The routes through the tunnel of "ip -4 route show" lines.
QStringList tunnelRoutesOnly(const QStringList &kernelLines)
{
    QStringList lines;
    for (const QString &line : kernelLines) {
        if (line.contains(QLatin1String(" dev tun0")) && line.contains(QLatin1String(" via ")))
            lines.append(line);
    }
    return lines;
}

} // namespace

class tst_routes_batch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void linesAreThePerRouteCommands_data();
    void linesAreThePerRouteCommands();
    void chunksKeepARouteTogether();
    void nameThatALineCannotCarry();
    void networkManagerKeepsItsCommands();
    void exitWithoutANamedLine();

    void kernelTableEqualsPerRoutePath();
    void clashStopsAtTheSameRoute_data();
    void clashStopsAtTheSameRoute();
    void removalGoesOnPastARouteGoneByHand_data();
    void removalGoesOnPastARouteGoneByHand();

private:
    // A stand-in ip that records its calls and keeps what each batch reads
    // for batchInputs().
    void useRecordingIp(const QByteArray &extraAnswer = QByteArray());
    QStringList batchInputs() const;
    void openRealTun0();

    std::unique_ptr<toolRecorder> mRecorder;
    std::unique_ptr<tunDevice> mDevice;
    QTemporaryDir mInputDirectory;
};

// A thousand routes through one ip process each would log two thousand
// debug lines; the checks here look at critical lines only.
void tst_routes_batch::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
}

void tst_routes_batch::init()
{
    mRecorder.reset(new toolRecorder);
    toolRecorder::useNone();
    tunDevice::setIpRouteBatch(false);
    QFile::remove(mInputDirectory.filePath(QStringLiteral("batch")));
    mDevice.reset(new tunDevice(QStringLiteral("tun0"), nullptr));
    tunDeviceTestPeer(*mDevice).setNames(QStringLiteral("tun0"));
    QCOMPARE(tunDeviceTestPeer(*mDevice).defaultRouteMetric(), 470);
}

void tst_routes_batch::cleanup()
{
    tunDevice::setIpRouteBatch(false);
    // Nothing recorded by a test may reach a real tool on the way out.
    tunDeviceTestPeer(*mDevice).installedRoutes().clear();
    tunDeviceTestPeer(*mDevice).tunIp() = tunIP();
    useRealIp();
    mDevice.reset();
    mRecorder.reset();
}

void tst_routes_batch::useRecordingIp(const QByteArray &extraAnswer)
{
    const QByteArray input = mInputDirectory.filePath(QStringLiteral("batch")).toLocal8Bit();
    QVERIFY(mRecorder->standIn(QStringLiteral("ip"),
                               "case \" $* \" in *' -batch '*) cat >>'" + input + "'; echo -- >>'" + input
                                   + "' ;; esac\n" + extraAnswer + "exit 0\n"));
    mRecorder->use(QStringLiteral("ip"));
}

// The lines of every batch so far, one list per batch.
QStringList tst_routes_batch::batchInputs() const
{
    QFile file(mInputDirectory.filePath(QStringLiteral("batch")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList batches = QString::fromUtf8(file.readAll()).split(QStringLiteral("--\n"), Qt::SkipEmptyParts);
    for (QString &batch : batches)
        batch.chop(1);
    return batches;
}

void tst_routes_batch::openRealTun0()
{
    useRealIp();
    QVERIFY(openTun(*mDevice, QStringLiteral("tun0")));
    tunIP ip{QHostAddress("10.8.0.6"), QHostAddress("255.255.255.0"), QHostAddress("10.8.0.1")};
    QVERIFY(mDevice->configureIp(ip, 1400, 0, true));
}

void tst_routes_batch::linesAreThePerRouteCommands_data()
{
    QTest::addColumn<QStringList>("routes");
    QTest::addColumn<unsigned>("metric");

    QTest::newRow("default route as two halves, metric given")
        << QStringList{kDefault, "10.0.0.0/255.0.0.0 via 10.8.0.1"} << 300u;
    QTest::newRow("exclusions keep their own commands between the tunnel's runs")
        << QStringList{"10.0.0.0/255.0.0.0 via 10.8.0.1", kExclusion, kDefault,
                       "172.16.0.0/255.240.0.0 via 10.8.0.1", "192.0.2.6/255.255.255.255 via 192.168.1.1 dev eth0"}
        << 0u;
    QTest::newRow("netmask with a gap goes unchanged") << QStringList{"10.0.0.0/255.0.255.0 via 10.8.0.1"} << 0u;
}

// With the key off the per-route command lines are pinned by tst_routes;
// with it on, the same commands arrive as batch lines, in the same order,
// and exclusions run on their own exactly where they ran before. Adding
// goes without -force, removal with it.
void tst_routes_batch::linesAreThePerRouteCommands()
{
    QFETCH(QStringList, routes);
    QFETCH(unsigned, metric);
    const tunDeviceTestPeer peer(*mDevice);
    useRecordingIp();
    const QList<tunRoute> planned = netconfFixture::routes(routes);

    QList<tunRoute> perRoutePlan = planned;
    QVERIFY(mDevice->configureRoutes(perRoutePlan, static_cast<unsigned short>(metric)));
    const QList<tunRoute> perRouteInstalled = peer.installedRoutes();
    const QStringList perRouteAdd = mRecorder->calls();
    mRecorder->clearCalls();
    QVERIFY(mDevice->deconfigureRoutes());
    const QStringList perRouteRemove = mRecorder->calls();
    mRecorder->clearCalls();

    tunDevice::setIpRouteBatch(true);
    QList<tunRoute> batchPlan = planned;
    QVERIFY(mDevice->configureRoutes(batchPlan, static_cast<unsigned short>(metric)));
    QCOMPARE(peer.installedRoutes(), perRouteInstalled);
    QCOMPARE(peer.routes(), planned);
    const QStringList batchAdd = mRecorder->calls();
    mRecorder->clearCalls();
    QVERIFY(mDevice->deconfigureRoutes());
    QVERIFY(peer.installedRoutes().isEmpty());
    const QStringList batchRemove = mRecorder->calls();

    // Each batch call stands where its run of tunnel commands stood.
    const QStringList inputs = batchInputs();
    int input = 0;
    for (const auto &pair : {qMakePair(perRouteAdd, batchAdd), qMakePair(perRouteRemove, batchRemove)}) {
        QStringList rebuilt;
        for (const QString &call : pair.second) {
            if (call == QLatin1String("ip|-batch|-") || call == QLatin1String("ip|-force|-batch|-")) {
                QVERIFY(input < inputs.size());
                for (const QString &line : inputs.at(input++).split(QLatin1Char('\n')))
                    rebuilt.append(QStringLiteral("ip|") + line.split(QLatin1Char(' ')).join(QLatin1Char('|')));
            } else {
                QVERIFY2(call.contains(QLatin1String("|dev|eth0")), qPrintable(call));
                rebuilt.append(call);
            }
        }
        QCOMPARE(rebuilt, pair.first);
    }
    QCOMPARE(input, inputs.size());
    QVERIFY(batchAdd.contains(QStringLiteral("ip|-batch|-")));
    QVERIFY(!batchAdd.contains(QStringLiteral("ip|-force|-batch|-")));
    QVERIFY(batchRemove.contains(QStringLiteral("ip|-force|-batch|-")));
    QVERIFY(!batchRemove.contains(QStringLiteral("ip|-batch|-")));
}

// A batch takes at most 256 lines and never splits a default route's two
// halves between two processes.
void tst_routes_batch::chunksKeepARouteTogether()
{
    useRecordingIp();
    tunDevice::setIpRouteBatch(true);
    QList<tunRoute> planned = netconfFixture::routes(numberedRoutes(255) + QStringList{kDefault}
                                                     + numberedRoutes(344, 255));

    QVERIFY(mDevice->configureRoutes(planned, 0));
    QCOMPARE(mRecorder->calls(), (QStringList{"ip|-batch|-", "ip|-batch|-", "ip|-batch|-"}));
    const QStringList inputs = batchInputs();
    QCOMPARE(inputs.size(), 3);
    QCOMPARE(inputs.at(0).count(QLatin1Char('\n')) + 1, 255);
    QCOMPARE(inputs.at(1).count(QLatin1Char('\n')) + 1, 256);
    QCOMPARE(inputs.at(2).count(QLatin1Char('\n')) + 1, 90);
    QVERIFY(inputs.at(1).startsWith(QLatin1String("route add 0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470\n"
                                                  "route add 128.0.0.0/1 via 10.8.0.1 dev tun0 metric 470\n")));
    QCOMPARE(tunDeviceTestPeer(*mDevice).installedRoutes().size(), 600);
}

// ip's batch reader cuts a line at '#': a tunnel named so keeps one command
// per route rather than losing part of a command.
void tst_routes_batch::nameThatALineCannotCarry()
{
    useRecordingIp();
    tunDevice::setIpRouteBatch(true);
    tunDeviceTestPeer(*mDevice).setNames(QStringLiteral("tun#1"));
    QList<tunRoute> planned = netconfFixture::routes({"10.0.0.0/255.0.0.0 via 10.8.0.1"});

    QVERIFY(mDevice->configureRoutes(planned, 0));
    QCOMPARE(mRecorder->calls(),
             QStringList{"ip|route|add|10.0.0.0/255.0.0.0|via|10.8.0.1|dev|tun#1|metric|470"});
    QVERIFY(batchInputs().isEmpty());
}

// Under NetworkManager the tunnel's routes are properties of its connection
// whatever the key says, and the exclusion taken by ip keeps its command.
void tst_routes_batch::networkManagerKeepsItsCommands()
{
    QVERIFY(mRecorder->standIns({"ip", "nmcli"}));
    QStringList calls[2];
    for (const bool batch : {false, true}) {
        mRecorder->use(QStringLiteral("nmcli+ip"));
        tunDeviceTestPeer::connections().insert(QStringLiteral("tun0"), QString::fromLatin1(kConnection));
        tunDevice::setIpRouteBatch(batch);
        mRecorder->clearCalls();
        QList<tunRoute> planned = netconfFixture::routes(numberedRoutes(3) + QStringList{kExclusion, kDefault});
        QVERIFY(mDevice->configureRoutes(planned, 0));
        QVERIFY(mDevice->deconfigureRoutes());
        calls[batch] = mRecorder->calls();
    }
    QCOMPARE(calls[1], calls[0]);
    QCOMPARE(calls[1].filter(QStringLiteral("ip|")),
             (QStringList{"ip|route|add|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|470",
                          "ip|route|del|192.0.2.5/255.255.255.255|via|192.168.1.1|dev|eth0|metric|470"}));
}

// An ip that adds two of the lines and then dies names no failed line: the
// kernel's table decides what is recorded, so that removal finds exactly
// what went in.
void tst_routes_batch::exitWithoutANamedLine()
{
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    openRealTun0();
    const QByteArray realIp = kernelNet::ipPath().toLocal8Bit();
    useRecordingIp("head -n 3 '" + mInputDirectory.filePath(QStringLiteral("batch")).toLocal8Bit() + "' | '"
                   + realIp + "' -batch -\nkill -SEGV $$\n");
    tunDevice::setIpRouteBatch(true);
    const QStringList texts = numberedRoutes(2);
    QList<tunRoute> planned =
        netconfFixture::routes(texts + QStringList{kDefault, "10.9.0.0/255.255.0.0 via 10.8.0.1"});

    logRecorder log;
    QVERIFY(!mDevice->configureRoutes(planned, 0));
    QCOMPARE(log.messagesStartingWith(QStringLiteral("ip batch ended without naming a failed line")).size(), 1);
    // The first half of the default route went in as well, untracked, as
    // when its second command fails on its own.
    QCOMPARE(routeTexts(tunDeviceTestPeer(*mDevice).installedRoutes()), (QStringList{texts.at(1), texts.at(0)}));

    tunDeviceTestPeer::ipPath() = kernelNet::ipPath();
    QVERIFY(mDevice->deconfigureRoutes());
    QCOMPARE(tunnelRoutesOnly(ipLines({"-4", "route", "show"})),
             QStringList{"0.0.0.0/1 via 10.8.0.1 dev tun0 metric 470"});
    QVERIFY(mDevice->deconfigureIp());
}

// 1000 routes with a default route and an exclusion: the same kernel table
// (destination, gateway, metric, device) and the same record on both paths,
// and nothing of it left after removal.
void tst_routes_batch::kernelTableEqualsPerRoutePath()
{
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    if (!ipOutput({"-o", "link", "show"}).contains(QLatin1String(": uplink0@")))
        QVERIFY(addFakeUplink());
    openRealTun0();
    const tunDeviceTestPeer peer(*mDevice);
    const QStringList tablesBefore = ipLines({"-4", "route", "show", "table", "all"});
    const QList<tunRoute> planned = netconfFixture::routes(
        QStringList{"192.0.2.5/255.255.255.255 via 192.168.77.1 dev uplink0", kDefault} + numberedRoutes(1000));

    QStringList tables[2];
    QList<tunRoute> installed[2];
    for (const bool batch : {false, true}) {
        tunDevice::setIpRouteBatch(batch);
        QList<tunRoute> plan = planned;
        QVERIFY(mDevice->configureRoutes(plan, 0));
        tables[batch] = ipLines({"-4", "route", "show", "table", "all"});
        installed[batch] = peer.installedRoutes();
        QVERIFY(mDevice->deconfigureRoutes());
        QCOMPARE(ipLines({"-4", "route", "show", "table", "all"}), tablesBefore);
    }
    QCOMPARE(tables[1].size(), tablesBefore.size() + 1003);
    QVERIFY(tables[1].contains(QStringLiteral("10.3.231.0/24 via 10.8.0.1 dev tun0 metric 470")));
    QVERIFY(tables[1].contains(QStringLiteral("128.0.0.0/1 via 10.8.0.1 dev tun0 metric 470")));
    QCOMPARE(tables[1], tables[0]);
    QCOMPARE(installed[1], installed[0]);
    QVERIFY(mDevice->deconfigureIp());
}

void tst_routes_batch::clashStopsAtTheSameRoute_data()
{
    QTest::addColumn<bool>("batch");
    QTest::newRow("one ip per route") << false;
    QTest::newRow("ip -batch") << true;
}

// A route already in the kernel clashes with resource 500 of 1000: the
// answer is the same Failed, the 500 routes before it are installed and
// recorded next to the untouched foreign one, and DeconfigureTun removes them.
void tst_routes_batch::clashStopsAtTheSameRoute()
{
    QFETCH(bool, batch);
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    useRealIp();
    tunDevice::setIpRouteBatch(batch);
    QVERIFY(openTun(*mDevice, QStringLiteral("tun0")));
    QVERIFY(kernelNet::bringUp(QStringLiteral("tun0"), QStringLiteral("10.99.0.1/32")));
    QVERIFY(kernelNet::runIp({"route", "add", "10.1.244.0/24", "dev", "tun0", "metric", "470"}));

    QStringList resources;
    for (const QString &text : numberedRoutes(1000))
        resources.append(text.section(QLatin1Char(' '), 0, 0));
    tunnelCommand command(tunnelCommand::ConfigureTun);
    command.mParameters = requestParameters(resources);
    logRecorder log;
    std::unique_ptr<tunnelResponse> configured(mDevice->configure(&command));

    QCOMPARE(outcome(configured.get()), QStringLiteral("Routes configuration failed"));
    // Planning names the tunnel as the device of a resource's route.
    QStringList firstFiveHundred;
    for (const QString &text : numberedRoutes(500))
        firstFiveHundred.prepend(text + QStringLiteral(" dev tun0"));
    QCOMPARE(routeTexts(tunDeviceTestPeer(*mDevice).installedRoutes()), firstFiveHundred);
    QCOMPARE(ipLines({"-4", "route", "show", "10.1.244.0/24"}),
             QStringList{"10.1.244.0/24 dev tun0 scope link metric 470"});
    const QStringList installed = tunnelRoutesOnly(ipLines({"-4", "route", "show"}));
    QCOMPARE(installed.size(), 500);
    QVERIFY(installed.contains(QStringLiteral("10.1.243.0/24 via 10.8.0.1 dev tun0 metric 470")));
    if (batch)
        QCOMPARE(log.messagesStartingWith(QStringLiteral("ip batch line ")),
                 QStringList{"ip batch line 245 failed: route add 10.1.244.0/255.255.255.0 via 10.8.0.1 dev tun0 "
                             "metric 470"});

    std::unique_ptr<tunnelResponse> deconfigured(mDevice->deconfigure(false));
    QCOMPARE(outcome(deconfigured.get()), QStringLiteral("Ok"));
    QVERIFY(tunnelRoutesOnly(ipLines({"-4", "route", "show"})).isEmpty());
}

void tst_routes_batch::removalGoesOnPastARouteGoneByHand_data()
{
    QTest::addColumn<bool>("batch");
    QTest::addColumn<QString>("critical");
    QTest::newRow("one ip per route") << false << "Executed command:";
    QTest::newRow("ip -batch") << true
                               << "ip batch line 200 failed: route del 10.0.100.0/255.255.255.0 via 10.8.0.1 dev tun0";
}

// Route 100 of 300 was removed by hand: removal notes that failure, removes
// the other 299 (over two batches) and forgets them all.
void tst_routes_batch::removalGoesOnPastARouteGoneByHand()
{
    QFETCH(bool, batch);
    QFETCH(QString, critical);
    if (!inPrivateNamespace())
        QFAIL("changes the kernel's tables: run inside tests/support/in-namespace.sh");
    openRealTun0();
    tunDevice::setIpRouteBatch(batch);
    QList<tunRoute> planned = netconfFixture::routes(numberedRoutes(300));
    QVERIFY(mDevice->configureRoutes(planned, 0));
    QVERIFY(kernelNet::runIp({"route", "del", "10.0.100.0/24", "dev", "tun0"}));

    logRecorder log;
    QVERIFY(!mDevice->deconfigureRoutes());

    const QStringList failures = log.messagesStartingWith(critical);
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().contains(QLatin1String("10.0.100.0/255.255.255.0")), qPrintable(failures.first()));
    QVERIFY(tunnelRoutesOnly(ipLines({"-4", "route", "show"})).isEmpty());
    QVERIFY(tunDeviceTestPeer(*mDevice).installedRoutes().isEmpty());
    QVERIFY(tunDeviceTestPeer(*mDevice).routes().isEmpty());
    QVERIFY(mDevice->deconfigureIp());
}

QTEST_GUILESS_MAIN(tst_routes_batch)
#include "tst_routes_batch.moc"
