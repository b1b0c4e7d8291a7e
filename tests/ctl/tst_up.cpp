// orbis-tunctl up against the real service binary with the real ip: options
// are checked before anything connects, a Failed answer is shown with its
// ErrorInfo and the tunnel closed again, packets are relayed both ways
// between the service and the UDP peer (and only that peer), and a signal
// removes everything the tunnel configured.

#include "ctlfixture.h"
#include "icmpecho.h"
#include "kernelnet.h"
#include "serviceprocess.h"

#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

// A snapshot taken before the tunnel and compared after it. It covers routes in every table, IPv4
// addresses and links, so a leftover route, address or tun device makes the comparison fail.
QStringList kernelState()
{
    return kernelNet::ipLines({"-4", "route", "show", "table", "all"})
         + kernelNet::ipLines({"-4", "-o", "addr", "show"})
         + kernelNet::ipLines({"-o", "link", "show"});
}

QStringList options(quint16 peerPort, const QStringList &more = {})
{
    return QStringList{"--address", "10.8.0.6", "--netmask", "24", "--gateway", "10.8.0.1",
                       "--route", "10.99.0.0/255.255.255.0", "--peer", "127.0.0.1:" + QString::number(peerPort)}
         + more;
}

// The UDP port the tool announced.
quint16 toolPort(const QString &output)
{
    const QRegularExpressionMatch match = QRegularExpression("over UDP port (\\d+)").match(output);
    // 0 means the announcement was not found; the caller treats 0 as failure.
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

QByteArray echoRequest(quint16 sequence)
{
    // The request goes from the gateway address to the tunnel's own address, so once the tool
    // writes it into tun0 the local kernel answers it. The sequence number is what tells request 1
    // from request 2 in containsReplyTo.
    return icmpEcho::request(QHostAddress("10.8.0.1"), QHostAddress("10.8.0.6"), 0x4242, sequence, "through up");
}

bool containsReplyTo(const QList<QNetworkDatagram> &datagrams, const QByteArray &request)
{
    for (const QNetworkDatagram &datagram : datagrams) {
        if (icmpEcho::isReplyTo(datagram.data(), request))
            return true;
    }
    return false;
}

// Collects what arrives on the socket until the reply to request is among it.
bool waitForReply(QUdpSocket &socket, const QByteArray &request, QList<QNetworkDatagram> &received)
{
    // Each poll drains every pending datagram into received before searching it. The caller can
    // then inspect everything that arrived, not just the reply. The wait gives up after 30 s.
    return QTest::qWaitFor(
        [&] {
            while (socket.hasPendingDatagrams())
                received.append(socket.receiveDatagram());
            return containsReplyTo(received, request);
        },
        30000);
}

} // namespace

class tst_up : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void badOptions_data();
    void badOptions();
    void serviceNotRunning();
    void failedAnswerClosesTheTunnel();
    void relaysOnlyThePeerUntilSignalled_data();
    void relaysOnlyThePeerUntilSignalled();
    void serviceGoneEndsTheTool();

private:
    void startService();

    // Stays null in tests that need no service, so cleanup stops only a service that was started.
    std::unique_ptr<serviceProcess> mService;
};

void tst_up::initTestCase()
{
    // The fake uplink is added once and serves every test in the run.
    QVERIFY(kernelNet::addFakeUplink());
}

void tst_up::cleanup()
{
    if (mService) {
        // The service is stopped before its output is read, so a failure's log includes its
        // shutdown messages.
        QVERIFY(mService->stop());
        if (QTest::currentTestFailed())
            qWarning().noquote() << "Service output:\n" << mService->output();
        mService.reset();
    }
}

void tst_up::startService()
{
    mService.reset(new serviceProcess);
    QVERIFY(mService->start({"-vvvv"}));
}

void tst_up::badOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    // base leaves out the optional --netmask; rows add to it or remove from it.
    const QStringList base{"--address", "10.8.0.6", "--gateway", "10.8.0.1", "--peer", "192.0.2.1:5555"};
    const auto without = [&base](const QString &option) {
        QStringList arguments = base;
        const int index = arguments.indexOf(option);
        // Removes the option together with its value, two entries; the option must be present in
        // base.
        arguments.erase(arguments.begin() + index, arguments.begin() + index + 2);
        return arguments;
    };
    QTest::newRow("no address") << without("--address") << QString("--address is required");
    QTest::newRow("no gateway") << without("--gateway") << QString("--gateway is required");
    QTest::newRow("no peer") << without("--peer") << QString("--peer is required");
    QTest::newRow("address twice") << base + QStringList{"--address", "10.8.0.7"}
                                      << QString("--address given more than once");
    QTest::newRow("bad gateway") << QStringList{"--address", "10.8.0.6", "--gateway", "10.8.0.300", "--peer",
                                                "192.0.2.1:5555"}
                                 << QString("--gateway: \"10.8.0.300\" is not an IPv4 address");
    QTest::newRow("IPv6 address") << QStringList{"--address", "fd00::1", "--gateway", "10.8.0.1", "--peer",
                                                 "192.0.2.1:5555"}
                                  << QString("--address: \"fd00::1\" is not an IPv4 address");
    QTest::newRow("netmask with a gap") << base + QStringList{"--netmask", "255.0.255.0"}
                                        << QString("--netmask: \"255.0.255.0\" is neither a netmask nor a prefix");
    // The expected text is only the start of the message, since badOptions compares with
    // startsWith.
    QTest::newRow("prefix length 33") << base + QStringList{"--netmask", "33"}
                                      << QString("--netmask: \"33\" is neither");
    QTest::newRow("MTU not a number") << base + QStringList{"--mtu", "big"}
                                      << QString("--mtu: \"big\" is not a number from 0 to 4294967295");
    QTest::newRow("route without mask") << base + QStringList{"--route", "10.1.0.0"}
                                        << QString("--route: \"10.1.0.0\" is not a network");
    QTest::newRow("route with a bad mask") << base + QStringList{"--route", "10.1.0.0/255.0.255.0"}
                                           << QString("--route: \"10.1.0.0/255.0.255.0\" is not a network");
    QTest::newRow("bad exclusion") << base + QStringList{"--exclude", "host.example"}
                                   << QString("--exclude: \"host.example\" is not an IPv4 address");
    QTest::newRow("DNS server in shorthand") << base + QStringList{"--dns", "10.1"}
                                             << QString("--dns: \"10.1\" is not an IPv4 address");
    QTest::newRow("peer without port") << QStringList{"--address", "10.8.0.6", "--gateway", "10.8.0.1", "--peer",
                                                      "192.0.2.1"}
                                       << QString("--peer: \"192.0.2.1\" is not an IPv4 address and a port");
    QTest::newRow("peer port 0") << QStringList{"--address", "10.8.0.6", "--gateway", "10.8.0.1", "--peer",
                                                "192.0.2.1:0"}
                                 << QString("--peer: \"192.0.2.1:0\" is not");
    QTest::newRow("peer port above 65535") << QStringList{"--address", "10.8.0.6", "--gateway", "10.8.0.1", "--peer",
                                                          "192.0.2.1:65536"}
                                           << QString("--peer: \"192.0.2.1:65536\" is not");
    QTest::newRow("unknown option") << base + QStringList{"--encrypt"} << QString("Unknown option 'encrypt'.");
    QTest::newRow("option without value") << base + QStringList{"--dns"} << QString("Missing value after '--dns'.");
    QTest::newRow("stray argument") << base + QStringList{"now"} << QString("unexpected argument \"now\"");
}

// No service runs here: bad options must be refused before any connection.
void tst_up::badOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    const toolRun run = runTool(QStringList{"up"} + arguments);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errors.startsWith("orbis-tunctl: up: " + error), qPrintable(run.errors));
    QVERIFY2(run.errors.endsWith(" (see orbis-tunctl up --help)\n"), qPrintable(run.errors));
    QCOMPARE(run.output, QString());
}

void tst_up::serviceNotRunning()
{
    // cleanup has stopped any earlier service, so the socket does not exist here.
    const toolRun run = runTool(QStringList{"up"} + options(5555));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors, QString("orbis-tunctl: cannot connect to /tmp/orbistuncmdint: the socket does not exist "
                                 "(is OrbisClientTunService running?)\n"));
}

// The MTU is the service's to judge: its Failed answer reaches the admin with
// its ErrorInfo, and the tool closes the tunnel it opened.
void tst_up::failedAnswerClosesTheTunnel()
{
    startService();
    const QStringList before = kernelState();
    const toolRun run = runTool(QStringList{"up"} + options(5555, {"--mtu", "40"}));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.errors, QString("orbis-tunctl: ConfigureTun failed: Supplied MTU value is incorrect\n"));
    // Waiting for the service to report the TUN device destroyed ensures the close has finished
    // before the kernel state is compared.
    QVERIFY(mService->waitForOutput("TUN interface destroyed"));
    QCOMPARE(kernelState(), before);
}

void tst_up::relaysOnlyThePeerUntilSignalled_data()
{
    QTest::addColumn<int>("signo");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
}

void tst_up::relaysOnlyThePeerUntilSignalled()
{
    QFETCH(int, signo);
    startService();
    const QStringList before = kernelState();
    QUdpSocket peer;
    QUdpSocket stranger;
    // Port 0 lets the system choose a free port for each socket.
    QVERIFY(peer.bind(kLoopback, 0) && stranger.bind(kLoopback, 0));

    upProcess up;
    QVERIFY2(up.start(options(peer.localPort(), {"--mtu", "1300"})), qPrintable(up.all()));
    QVERIFY2(up.output().startsWith("tun0 is up: 10.8.0.6 netmask 255.255.255.0 gateway 10.8.0.1, MTU 1300, "
                                    "routes 10.99.0.0/24, excluded none, DNS none, search none\n"),
             qPrintable(up.all()));
    QVERIFY(kernelNet::ipLines({"-4", "route", "show"}).contains("10.99.0.0/24 via 10.8.0.1 dev tun0 metric 470"));
    const quint16 port = toolPort(up.output());
    QVERIFY(port != 0);

    // A request from any other sender goes nowhere; the peer's own is
    // answered by the kernel, and the reply comes back to the peer.
    QVERIFY(stranger.writeDatagram(echoRequest(1), kLoopback, port) > 0);
    QVERIFY(peer.writeDatagram(echoRequest(2), kLoopback, port) > 0);
    QList<QNetworkDatagram> received;
    QVERIFY(waitForReply(peer, echoRequest(2), received));
    QVERIFY(!containsReplyTo(received, echoRequest(1)));
    for (const QNetworkDatagram &datagram : received)
        QCOMPARE(datagram.senderPort(), int(port));
    QVERIFY(!stranger.hasPendingDatagrams());

    QVERIFY2(up.stop(signo), qPrintable(up.all()));
    // Exactly one packet is counted from the peer, so the stranger's request was not counted as
    // the peer's. The count to the peer is matched as any number.
    QVERIFY2(up.output().contains(QRegularExpression("Stopping: \\d+ packets to the peer, 1 from it, 0 dropped; "
                                                     "removing tun0\ntun0 removed\n$")),
             qPrintable(up.all()));
    QCOMPARE(up.errors(), QString());
    // Stopping with either signal must leave the routes, addresses and links as they were before
    // the tunnel.
    QCOMPARE(kernelState(), before);
}

// The service going away ends the tool with status 1 and the reason.
void tst_up::serviceGoneEndsTheTool()
{
    startService();
    QUdpSocket peer;
    QVERIFY(peer.bind(kLoopback, 0));
    upProcess up;
    QVERIFY2(up.start(options(peer.localPort())), qPrintable(up.all()));
    // Stopping the service closes the tool's connection. The tool must then exit with status 1
    // instead of waiting for a signal.
    QVERIFY(mService->stop());
    QVERIFY(up.finished());
    QCOMPARE(up.exitCode(), 1);
    QCOMPARE(up.errors(), QString("orbis-tunctl: the service closed the connection; the service removes the "
                                  "tunnel itself\n"));
}

QTEST_GUILESS_MAIN(tst_up)
#include "tst_up.moc"
