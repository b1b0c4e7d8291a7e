// orbis-tunctl check against the real service binary: it passes against a
// working service (with ip alone and with the real NetworkManager), it relays
// real echo requests that the kernel answers, and every failure (no service,
// a Failed answer, no echo reply) ends in status 1 with the reason and
// without leaving a tunnel behind.

#include "ctlfixture.h"
#include "kernelnet.h"
#include "realtools.h"
#include "serviceprocess.h"

#include <QtTest>

#include <memory>

namespace {

QStringList tunInterfaces()
{
    QStringList names;
    // With -o, each line of ip's output has the form "5: tun0: <...>". Field 1 is "tun0:", and the
    // part before the colon gives the name.
    for (const QString &line : kernelNet::ipLines({"-o", "link", "show"})) {
        const QString name = line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char(':'), 0, 0);
        if (name.startsWith(QLatin1String("tun")))
            names.append(name);
    }
    return names;
}

QStringList routesAndAddresses()
{
    // Takes IPv4 routes from every table plus every IPv4 address. Tests compare this list before
    // and after a run to show the tool left no route or address behind.
    return kernelNet::ipLines({"-4", "route", "show", "table", "all"})
         + kernelNet::ipLines({"-4", "-o", "addr", "show"});
}

bool writeSetting(const QString &path, const QByteArray &value)
{
    QFile file(path);
    // Returns false if the file cannot be opened or if the write is short.
    return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
}

} // namespace

class tst_check : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void passes_data();
    void passes();
    void serviceNotRunning();
    void userOutsideTheSocketGroup();
    void failedAnswerShowsErrorInfo();
    void noEchoReplyFailsAndRemovesTheTunnel();
    void commandLine_data();
    void commandLine();

private:
    void startService();

    // Null when a test starts no service. cleanup stops the service and drops it only when this is
    // set.
    std::unique_ptr<serviceProcess> mService;
    // Set by passes when it starts NetworkManager, so that cleanup also stops it after a failure.
    bool mNetworkManagerRunning = false;
};

void tst_check::initTestCase()
{
    // Runs once for all tests, before any service or tool is started.
    QVERIFY(kernelNet::addFakeUplink());
}

void tst_check::cleanup()
{
    if (mService) {
        // Stops the service before the interface check below, so that the tunnels of a stopped
        // service are counted too.
        QVERIFY(mService->stop());
        if (QTest::currentTestFailed())
            qWarning().noquote() << "Service output:\n" << mService->output();
        mService.reset();
    }
    if (mNetworkManagerRunning) {
        QString error;
        QVERIFY2(realTools::stopNetworkManager(error), qPrintable(error));
        mNetworkManagerRunning = false;
    }
    // Every test thus also checks that no tun interface is left, whether it passed or failed.
    QCOMPARE(tunInterfaces(), QStringList());
}

void tst_check::startService()
{
    mService.reset(new serviceProcess);
    QVERIFY(mService->start());
}

void tst_check::passes_data()
{
    QTest::addColumn<bool>("withNetworkManager");
    QTest::newRow("ip") << false;
    QTest::newRow("NetworkManager") << true;
}

void tst_check::passes()
{
    QFETCH(bool, withNetworkManager);
    if (withNetworkManager) {
        QString error;
        QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));
        mNetworkManagerRunning = true;
    }
    startService();
    const QStringList before = routesAndAddresses();
    // OutEchoReps counts echo replies sent by this namespace's kernel. A value of -1 means the
    // counter could not be read.
    const qint64 repliesBefore = snmpCounter("Icmp", "OutEchoReps");
    QVERIFY(repliesBefore >= 0);

    const toolRun run = runTool({"check"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.all()));
    for (const char *step : {"connect", "OpenTun", "ConfigureTun", "echo 1 to 198.18.237.1", "echo 2 to",
                             "echo 3 to", "DeconfigureTun", "CloseTun"}) {
        // A passed step prints a line made of two spaces, the step name, anything, then "ok" and a
        // time in ms. For example: "  echo 2 to … ok 4 ms".
        const QRegularExpression passed(QStringLiteral("^  %1.* ok +\\d+ ms").arg(QRegularExpression::escape(step)),
                                        QRegularExpression::MultilineOption);
        QVERIFY2(run.output.contains(passed), qPrintable(step + QStringLiteral(" not passed in:\n") + run.all()));
    }
    // The OpenTun line must end with the interface name the service opened, here tun0.
    QVERIFY2(run.output.contains(QRegularExpression("^  OpenTun .* tun0$", QRegularExpression::MultilineOption)),
             qPrintable(run.output));
    QVERIFY2(run.output.trimmed().endsWith(
                 "PASSED: the service opened, configured, relayed through and removed a tunnel"),
             qPrintable(run.output));
    QCOMPARE(run.errors, QString());
    // The kernel of this namespace answered the requests itself.
    QVERIFY(snmpCounter("Icmp", "OutEchoReps") - repliesBefore >= 3);
    QCOMPARE(routesAndAddresses(), before);
}

void tst_check::serviceNotRunning()
{
    // No service is started, so the socket file is absent and the tool must stop at its connect
    // step.
    const toolRun run = runTool({"check"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains(QRegularExpression("^  connect +FAILED", QRegularExpression::MultilineOption)),
             qPrintable(run.all()));
    QVERIFY2(run.errors.startsWith("orbis-tunctl: check FAILED: cannot connect to /tmp/orbistuncmdint: "
                                   "the socket does not exist"),
             qPrintable(run.errors));
    QVERIFY2(run.errors.contains("is OrbisClientTunService running?"), qPrintable(run.errors));
    QVERIFY(!run.output.contains("OpenTun"));
}

// A user the socket's group leaves out is told why the connection failed.
void tst_check::userOutsideTheSocketGroup()
{
    QTemporaryDir directory;
    const QString settings = directory.filePath("service.ini");
    QFile file(settings);
    // With socketGroup=root, only root and members of the root group may connect.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("socketGroup=root\n") > 0);
    file.close();
    mService.reset(new serviceProcess);
    QVERIFY(mService->start({"-vvv", "-c", settings}));

    QProcess tool;
    // setpriv runs the tool as uid and gid 65534 with its supplementary groups cleared, so that
    // user is outside the root group.
    tool.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", ORBIS_TUNCTL_BINARY, "check"});
    QVERIFY(tool.waitForFinished(120000));
    const QString errors = QString::fromLocal8Bit(tool.readAllStandardError());
    QCOMPARE(tool.exitCode(), 1);
    QCOMPARE(errors, QString("orbis-tunctl: check FAILED: cannot connect to /tmp/orbistuncmdint: permission denied "
                             "(with socketGroup set, only root and the group's members may connect)\n"));
}

// A service that cannot open /dev/net/tun answers OpenTun with Failed; the
// tool shows that answer's ErrorInfo.
void tst_check::failedAnswerShowsErrorInfo()
{
    // The bind mount puts /dev/null in place of /dev/net/tun.
    QVERIFY(realTools::runProgram("mount", {"--bind", "/dev/null", "/dev/net/tun"}));
    startService();
    const toolRun run = runTool({"check"});
    // The unmount comes before the assertions, so a failed check does not leave the mount in place
    // for later tests.
    QVERIFY(realTools::runProgram("umount", {"/dev/net/tun"}));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains(QRegularExpression(
                 "^  OpenTun +FAILED +\\d+ ms  OpenTun failed: Failed to open tunnel device$",
                 QRegularExpression::MultilineOption)),
             qPrintable(run.all()));
    QCOMPARE(run.errors, QStringLiteral("orbis-tunctl: check FAILED: OpenTun failed: Failed to open tunnel device\n"));
    QVERIFY(!run.output.contains("ConfigureTun"));
}

// With echo requests ignored by the kernel the check fails after its
// bounded wait, says what to look at, and still removes its tunnel.
void tst_check::noEchoReplyFailsAndRemovesTheTunnel()
{
    const QString ignoreEcho = QStringLiteral("/proc/sys/net/ipv4/icmp_echo_ignore_all");
    QVERIFY(writeSetting(ignoreEcho, "1"));
    startService();
    const QStringList before = routesAndAddresses();
    const toolRun run = runTool({"check"});
    QVERIFY(writeSetting(ignoreEcho, "0"));

    QCOMPARE(run.exitCode, 1);
    // The first echo waits 3000 ms for a reply and reports that 3 requests were sent. The reason
    // text mentions icmp_echo_ignore_all.
    QVERIFY2(run.output.contains(QRegularExpression("^  echo 1 to 198.18.237.1 +FAILED +\\d+ ms  no echo reply within "
                                                    "3000 ms \\(3 requests sent; .*icmp_echo_ignore_all",
                                                    QRegularExpression::MultilineOption)),
             qPrintable(run.all()));
    // After the first failed echo, no later echo step runs. Deconfiguring and closing the tunnel
    // still do.
    QVERIFY(!run.output.contains("echo 2"));
    QVERIFY2(run.output.contains(QRegularExpression("^  DeconfigureTun +ok", QRegularExpression::MultilineOption)),
             qPrintable(run.all()));
    QVERIFY2(run.output.contains(QRegularExpression("^  CloseTun +ok", QRegularExpression::MultilineOption)),
             qPrintable(run.all()));
    QVERIFY2(run.errors.startsWith("orbis-tunctl: check FAILED: no echo reply"), qPrintable(run.errors));
    QCOMPARE(routesAndAddresses(), before);
}

void tst_check::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errors");

    // Each row gives the expected exit code and the expected start of stdout and stderr. An empty
    // string means that stream must stay empty.
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QString("Usage: orbis-tunctl COMMAND") << QString();
    QTest::newRow("check --help") << QStringList{"check", "--help"} << 0 << QString("Usage: orbis-tunctl check")
                                  << QString();
    QTest::newRow("no command") << QStringList() << 1 << QString() << QString("orbis-tunctl: no command given\nUsage:");
    QTest::newRow("unknown command") << QStringList{"status"} << 1 << QString()
                                     << QString("orbis-tunctl: unknown command \"status\"\nUsage:");
    QTest::newRow("check with an option")
        << QStringList{"check", "--fast"} << 1 << QString()
        << QString("orbis-tunctl: check takes no options (unexpected \"--fast\")\n");
}

// No service runs here: these must be settled before any connection.
void tst_check::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, errors);

    const toolRun run = runTool(arguments);
    QCOMPARE(run.exitCode, exitCode);
    // An empty expected output requires empty stdout. Otherwise stdout only has to start with the
    // expected text.
    QVERIFY2(output.isEmpty() ? run.output.isEmpty() : run.output.startsWith(output), qPrintable(run.all()));
    QVERIFY2(errors.isEmpty() ? run.errors.isEmpty() : run.errors.startsWith(errors), qPrintable(run.all()));
}

QTEST_GUILESS_MAIN(tst_check)
#include "tst_check.moc"
