// The service binary, started in the test's private namespaces and driven
// over its socket: tunnels with real packets, the relay's memory bound, and
// the orderly stop on signals.
#include "ippackets.h"
#include "kernelnet.h"
#include "relayflood.h"
#include "serviceprocess.h"
#include "tunnelclient.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <signal.h>

using kernelNet::interfaceExists;

namespace {

const QHostAddress kLocal(QStringLiteral("10.66.0.1"));
const QHostAddress kPeer(QStringLiteral("10.66.0.2"));

bool bringUp(const QString &name)
{
    return kernelNet::bringUp(name, kLocal.toString() + "/24");
}

// A CloseTun body with its CommandId, then an entry "Z" whose value announces
// more than the body holds (sorted after "CommandId", so the id is decoded first).
QByteArray closeTunWithTrailingValue(quint32 commandId, const QByteArray &value)
{
    QByteArray body = TunnelClient::encodeBody(TunnelMessage::Command, TunnelClient::CloseTun,
                                               {{QStringLiteral("CommandId"), QVariant::fromValue(commandId)}});
    QDataStream stream(&body, QIODevice::WriteOnly | QIODevice::Append);
    stream << QStringLiteral("Z");
    stream.writeRawData(value.constData(), value.size());
    return TunnelClient::frame(body);
}

// A QVariant header (type id, null flag) followed by a 32-bit count.
QByteArray variantWithCount(QMetaType::Type type, quint32 count)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << quint32(type) << quint8(0) << count;
    return bytes;
}

QByteArray nestedLists(int depth)
{
    QByteArray bytes;
    for (int level = 0; level < depth; ++level)
        bytes += variantWithCount(QMetaType::QVariantList, 1);
    return bytes + variantWithCount(QMetaType::QVariantList, 0);
}

} // namespace

class tst_Service : public QObject
{
    Q_OBJECT

private slots:
    void tunnelsThroughTheService();
    void memoryStaysBoundedForClientThatStopsReading();
    void stopSignalEndsServiceCleanly_data();
    void stopSignalEndsServiceCleanly();
    void hangupIsOnlyLogged();
    void hostileBodiesLeaveServiceAnswering();
};

// Two clients, two tunnels, packets both ways, and nothing left behind.
void tst_Service::tunnelsThroughTheService()
{
    serviceProcess service;
    QVERIFY(service.start());
    TunnelClient first;
    QVERIFY(first.connectToService());
    TunnelClient second;
    QVERIFY(second.connectToService());

    QCOMPARE(first.openTunnel(), QStringLiteral("tun0"));
    QCOMPARE(second.openTunnel(), QStringLiteral("tun1"));
    TunnelMessage response = first.command(TunnelClient::OpenTun);
    QCOMPARE(response.commandId(), 2u);
    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel already open"));
    QVERIFY(bringUp(QStringLiteral("tun0")));

    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram("to the client", kPeer, 5000), qint64(13));
    QByteArray inbound;
    QVERIFY(first.waitUntil([&] {
        inbound = ipPackets::udpTo(first.takePackets(), 5000);
        return !inbound.isEmpty();
    }));
    QCOMPARE(ipPackets::udpPayload(inbound), QByteArray("to the client"));

    QUdpSocket receiver;
    QVERIFY(receiver.bind(kLocal, 7000));
    first.sendPacket(ipPackets::udpPacket(kPeer, 6000, kLocal, 7000, "to the kernel"));
    QVERIFY(first.waitUntil([&] { return receiver.hasPendingDatagrams(); }));
    QCOMPARE(receiver.receiveDatagram().data(), QByteArray("to the kernel"));

    response = second.command(TunnelClient::CloseTun);
    QVERIFY(response.isOk());
    QVERIFY(!interfaceExists(QStringLiteral("tun1")));
    first.socket().disconnectFromServer();
    QVERIFY(second.waitUntil([] { return !interfaceExists(QStringLiteral("tun0")); }));
}

// A client that stops reading while the kernel floods its tunnel: the
// service's resident size stays bounded, another client is still served, and
// packets flow again once the client reads.
void tst_Service::memoryStaysBoundedForClientThatStopsReading()
{
    serviceProcess service;
    QVERIFY(service.start());
    TunnelClient sleeper;
    QVERIFY(sleeper.connectToService());
    // Whenever this test waits, the client's socket object would take in
    // everything the kernel holds for it; let it hold only a little.
    sleeper.socket().setReadBufferSize(4096);
    const QString name = sleeper.openTunnel();
    QVERIFY(!name.isEmpty());
    QVERIFY(bringUp(name));
    TunnelClient other;
    QVERIFY(other.connectToService());
    QVERIFY(other.command(TunnelClient::CloseTun).isFailed());

    const qint64 before = service.residentKiB();
    qint64 peak = before;
    const QByteArray payload(1400, 'f');
    QUdpSocket flood;
    // 80000 packets of 1428 bytes, over 100 MiB: what an unbounded relay would keep.
    for (int round = 0; round < 400; ++round) {
        relayFlood::sendRound(flood, payload, kPeer, 5001);
        peak = qMax(peak, service.residentKiB());
    }
    const TunnelMessage response = other.command(TunnelClient::DeconfigureTun);
    QCOMPARE(response.errorInfo(), QStringLiteral("DeconfigureTun command while tunnel wasn't open"));
    peak = qMax(peak, service.residentKiB());
    qInfo("service resident size: %lld KiB before the flood, %lld KiB at most during it", before, peak);
    QVERIFY(before > 0);
    QVERIFY2(peak - before < 24 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(peak - before)));

    const QByteArray marker = relayFlood::marker(sleeper, flood, kPeer, 5002);
    QCOMPARE(ipPackets::udpPayload(marker), QByteArray("marker"));
}

void tst_Service::stopSignalEndsServiceCleanly_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<QByteArray>("warning");
    QTest::newRow("SIGTERM") << SIGTERM << QByteArray("Got SIGTERM, exiting...");
    QTest::newRow("SIGINT") << SIGINT << QByteArray("Got SIGINT, exiting...");
}

// With clients connected, one of them with an interface up: every connection
// is closed and its interface removed, then the stop line, then exit 0.
void tst_Service::stopSignalEndsServiceCleanly()
{
    QFETCH(int, signo);
    QFETCH(QByteArray, warning);
    serviceProcess service;
    QVERIFY(service.start());
    TunnelClient withTunnel;
    QVERIFY(withTunnel.connectToService());
    QCOMPARE(withTunnel.openTunnel(), QStringLiteral("tun0"));
    QVERIFY(bringUp(QStringLiteral("tun0")));
    TunnelClient idle;
    QVERIFY(idle.connectToService());
    QVERIFY(idle.command(TunnelClient::CloseTun).isFailed());

    service.send(signo);
    QVERIFY(service.process().waitForFinished(30000));
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
    const QByteArray output = service.output();
    const int warningAt = output.indexOf(warning);
    const int closedAt = output.indexOf("Tun device [tun0] closed");
    const int stoppedAt = output.indexOf("OrbisClient tunnel service stopped (application mode).");
    QVERIFY2(warningAt >= 0 && closedAt > warningAt && stoppedAt > closedAt, output.constData());
    QVERIFY(!interfaceExists(QStringLiteral("tun0")));
    QVERIFY(withTunnel.waitForDisconnected());
    QVERIFY(idle.waitForDisconnected());
}

void tst_Service::hangupIsOnlyLogged()
{
    serviceProcess service;
    QVERIFY(service.start());
    TunnelClient client;
    QVERIFY(client.connectToService());

    service.send(SIGHUP);
    QVERIFY(service.waitForOutput("Got SIGHUP"));
    const TunnelMessage response = client.command(TunnelClient::CloseTun);
    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel wasn't open"));
    QCOMPARE(service.process().state(), QProcess::Running);

    service.send(SIGTERM);
    QVERIFY(service.process().waitForFinished(30000));
    QCOMPARE(service.process().exitCode(), 0);
}

// Bodies that announce containers far larger than themselves, or nest lists
// until a recursive reader overflows its stack, must neither allocate for
// them nor crash: each is answered from what could be read, and the service
// goes on serving.
void tst_Service::hostileBodiesLeaveServiceAnswering()
{
    serviceProcess service;
    QVERIFY(service.start());
    TunnelClient client;
    QVERIFY(client.connectToService());

    const QList<QByteArray> values = {
        variantWithCount(QMetaType::QStringList, 0x7FFFFFFF),
        variantWithCount(QMetaType::QVariantList, 0x7FFFFFFF),
        variantWithCount(QMetaType::QVariantMap, 0x7FFFFFFF),
        variantWithCount(QMetaType::QByteArray, 0x7FFFFFFF),
        variantWithCount(QMetaType::QString, 0x7FFFFFFE),
        nestedLists(200000),
    };
    quint32 commandId = 100;
    for (const QByteArray &value : values) {
        client.sendRaw(closeTunWithTrailingValue(++commandId, value));
        TunnelMessage response;
        QVERIFY2(client.waitForResponse(response), "no answer to a hostile body");
        QCOMPARE(response.commandId(), commandId);
        QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel wasn't open"));
    }

    QCOMPARE(service.process().state(), QProcess::Running);
    QVERIFY(!client.openTunnel().isEmpty());
}

QTEST_MAIN(tst_Service)
#include "tst_service.moc"
