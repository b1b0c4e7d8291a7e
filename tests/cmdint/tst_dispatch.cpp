// Command dispatch and the packet relay: clients talk through real local
// sockets to an acceptor in this process, whose connections open real TUN
// interfaces in the test's private network namespace.
#include "acceptorfixture.h"
#include "commandinterfaceacceptor.h"
#include "commandinterfaceinstance.h"
#include "ippackets.h"
#include "kernelnet.h"
#include "logging.h"
#include "logrecorder.h"
#include "relayflood.h"
#include "tunnelclient.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <limits>

using namespace acceptorFixture;
using kernelNet::interfaceExists;

namespace {

const QHostAddress kLocal(QStringLiteral("10.88.0.1"));
const QHostAddress kPeer(QStringLiteral("10.88.0.2"));
// The documented bound of unsent output, written out rather than taken from
// the product's constant: changing that must fail here.
constexpr qint64 kMostUnsentBytes = 4 * 1024 * 1024;

} // namespace

class tst_Dispatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void commandsWithoutTunnel_data();
    void commandsWithoutTunnel();
    void commandIdEchoedAsUnsigned_data();
    void commandIdEchoedAsUnsigned();
    void packetsWithoutTunnelAreDropped();
    void interactionDumpsFollowTheirCategory_data();
    void interactionDumpsFollowTheirCategory();
    void tunnelLifecycle();
    void failedOpenLeavesNoDevice();
    void disconnectRemovesTheInterface();
    void packetsBothWays_data();
    void packetsBothWays();
    void clientThatStopsReadingIsHeldBack();
    void burstFromKernelArrivesWholeAndInOrder();
    void packetFramesInOneWriteReachTheKernel_data();
    void packetFramesInOneWriteReachTheKernel();
    void streamInPiecesIsFramedWhole_data();
    void streamInPiecesIsFramedWhole();

private:
    static bool bringUp(const QString &name, int mtu);
    static QByteArray waitForUdpPacket(TunnelClient &client, quint16 port);
    bool openTunnelTowards(TunnelClient &client, QUdpSocket &receiver, quint16 port);
    static QList<QByteArray> waitForDatagrams(TunnelClient &client, QUdpSocket &receiver, int count);

    commandInterfaceAcceptor *mAcceptor = nullptr;
};

void tst_Dispatch::init()
{
    mAcceptor = new commandInterfaceAcceptor(nullptr);
    QVERIFY(mAcceptor->startListening());
}

void tst_Dispatch::cleanup()
{
    delete mAcceptor;
    mAcceptor = nullptr;
    Logger::globalInstance()->mInteractionsDebug = false;
}

bool tst_Dispatch::bringUp(const QString &name, int mtu)
{
    return kernelNet::bringUp(name, kLocal.toString() + "/24", mtu);
}

// The first IPv4/UDP packet to the peer address and the port that reaches the client.
QByteArray tst_Dispatch::waitForUdpPacket(TunnelClient &client, quint16 port)
{
    QByteArray found;
    client.waitUntil([&] {
        for (const QByteArray &packet : client.takePackets()) {
            if (found.isEmpty() && ipPackets::isIPv4Udp(packet) && ipPackets::destinationOf(packet) == kPeer
                && ipPackets::destinationPortOf(packet) == port)
                found = packet;
        }
        return !found.isEmpty();
    });
    return found;
}

// A client with an open tunnel that is up, and a local socket that receives
// what the client's packets carry to the port.
bool tst_Dispatch::openTunnelTowards(TunnelClient &client, QUdpSocket &receiver, quint16 port)
{
    if (!connectClient(*mAcceptor, client))
        return false;
    const QString name = client.openTunnel();
    return !name.isEmpty() && bringUp(name, 1500) && receiver.bind(kLocal, port);
}

// The payloads of the first count datagrams the receiver gets, in order.
QList<QByteArray> tst_Dispatch::waitForDatagrams(TunnelClient &client, QUdpSocket &receiver, int count)
{
    QList<QByteArray> received;
    client.waitUntil([&] {
        while (receiver.hasPendingDatagrams())
            received.append(receiver.receiveDatagram().data());
        return received.size() >= count;
    });
    return received;
}

void tst_Dispatch::commandsWithoutTunnel_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("errorInfo");
    QTest::newRow("CloseTun") << int(TunnelClient::CloseTun) << "Tunnel wasn't open";
    QTest::newRow("ConfigureTun") << int(TunnelClient::ConfigureTun) << "ConfigureTun command while tunnel wasn't open";
    QTest::newRow("DeconfigureTun") << int(TunnelClient::DeconfigureTun)
                                    << "DeconfigureTun command while tunnel wasn't open";
    QTest::newRow("Unknown") << int(TunnelClient::UnknownCommand) << "Unknown command";
    QTest::newRow("GetConfigInfo") << int(TunnelClient::GetConfigInfo) << "Unknown command";
    QTest::newRow("type 9") << 9 << "Unknown command";
    QTest::newRow("type -1") << -1 << "Unknown command";
}

void tst_Dispatch::commandsWithoutTunnel()
{
    QFETCH(int, type);
    QFETCH(QString, errorInfo);
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));
    const TunnelMessage response = client.command(qint8(type));
    QVERIFY(response.isFailed());
    QCOMPARE(response.commandId(), 1u);
    QCOMPARE(response.errorInfo(), errorInfo);
    QCOMPARE(response.parameters.value(QStringLiteral("ErrorInfo")).userType(), int(QMetaType::QString));
    QCOMPARE(response.parameters.size(), 2);
}

void tst_Dispatch::commandIdEchoedAsUnsigned_data()
{
    QTest::addColumn<QVariant>("sent");
    QTest::addColumn<uint>("echoed");
    QTest::newRow("absent") << QVariant() << 0u;
    QTest::newRow("zero") << QVariant(0u) << 0u;
    QTest::newRow("largest") << QVariant(std::numeric_limits<uint>::max()) << std::numeric_limits<uint>::max();
    QTest::newRow("digits as text") << QVariant(QStringLiteral("42")) << 42u;
    QTest::newRow("text that is no number") << QVariant(QStringLiteral("abc")) << 0u;
    QTest::newRow("signed int") << QVariant(int(1234)) << 1234u;
}

void tst_Dispatch::commandIdEchoedAsUnsigned()
{
    QFETCH(QVariant, sent);
    QFETCH(uint, echoed);
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));
    QVariantMap parameters;
    if (sent.isValid())
        parameters.insert(QStringLiteral("CommandId"), sent);
    client.sendRaw(TunnelClient::frame(TunnelClient::encodeBody(TunnelMessage::Command, TunnelClient::CloseTun,
                                                                parameters)));
    TunnelMessage response;
    QVERIFY(client.waitForResponse(response));
    const QVariant commandId = response.parameters.value(QStringLiteral("CommandId"));
    QCOMPARE(commandId.userType(), int(QMetaType::UInt));
    QCOMPARE(commandId.toUInt(), echoed);
}

// A packet before any tunnel, and an empty one, get no answer: the first
// answer is the one to the command sent behind them.
void tst_Dispatch::packetsWithoutTunnelAreDropped()
{
    Logger::globalInstance()->mInteractionsDebug = true;
    logRecorder log;
    TunnelClient client;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, client);
    QVERIFY(instance);

    client.sendRaw(TunnelClient::packetFrame(ipPackets::udpPacket(kPeer, 1, kLocal, 2, "early"))
                   + TunnelClient::packetFrame(QByteArray())
                   + TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 3));
    TunnelMessage message;
    QVERIFY(client.waitForMessage(message));
    QVERIFY(message.isFailed());
    QCOMPARE(message.commandId(), 3u);
    QCOMPARE(log.messages().count(prefixOf(instance)
                                  + QStringLiteral(" Can't write packet until there is no tunnel device created")),
             1);
}

void tst_Dispatch::interactionDumpsFollowTheirCategory_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("dumped");
    QTest::newRow("no rule") << QString() << true;
    QTest::newRow("switched off") << QStringLiteral("orbis.cmdint.interactions.debug=false") << false;
}

// With interaction dumps on, a logging rule still switches them off; the
// answer is the same either way.
void tst_Dispatch::interactionDumpsFollowTheirCategory()
{
    QFETCH(QString, rules);
    QFETCH(bool, dumped);
    Logger::globalInstance()->mInteractionsDebug = true;
    QLoggingCategory::setFilterRules(rules);
    logRecorder log;
    TunnelClient client;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, client);
    QVERIFY(instance);
    const TunnelMessage response = client.command(TunnelClient::CloseTun);
    QLoggingCategory::setFilterRules(QString());

    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel wasn't open"));
    const QString prefix = prefixOf(instance);
    QCOMPARE(log.messages().filter(prefix + "+++++   RECEIVED    +++++").size(), dumped ? 1 : 0);
    QCOMPARE(log.messages().filter(prefix + "+++++    SENDING    +++++").size(), dumped ? 1 : 0);
}

// tun0 for the first connection, tun1 for the second; a second OpenTun is
// refused and leaves the first device working; CloseTun removes the
// interface, after which packets are dropped and another OpenTun works.
void tst_Dispatch::tunnelLifecycle()
{
    TunnelClient first;
    QVERIFY(connectClient(*mAcceptor, first));
    TunnelClient second;
    QVERIFY(connectClient(*mAcceptor, second));

    QCOMPARE(first.openTunnel(), QStringLiteral("tun0"));
    QVERIFY(interfaceExists(QStringLiteral("tun0")));
    TunnelMessage response = first.command(TunnelClient::OpenTun);
    QVERIFY(response.isFailed());
    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel already open"));
    QVERIFY(interfaceExists(QStringLiteral("tun0")));
    QCOMPARE(second.openTunnel(), QStringLiteral("tun1"));

    response = first.command(TunnelClient::CloseTun);
    QVERIFY(response.isOk());
    QCOMPARE(response.parameters.keys(), QStringList{QStringLiteral("CommandId")});
    QVERIFY(!interfaceExists(QStringLiteral("tun0")));
    QVERIFY(interfaceExists(QStringLiteral("tun1")));

    first.sendPacket(ipPackets::udpPacket(kPeer, 1, kLocal, 2, "late"));
    response = first.command(TunnelClient::CloseTun);
    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel wasn't open"));
    QVERIFY(first.pendingMessages().isEmpty());

    QCOMPARE(first.openTunnel(), QStringLiteral("tun0"));
}

void tst_Dispatch::failedOpenLeavesNoDevice()
{
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));
    // An existing interface cannot be created afresh.
    TunnelMessage response =
        client.command(TunnelClient::OpenTun, {{QStringLiteral("DesiredDeviceNames"), QStringList{"lo"}}});
    QVERIFY(response.isFailed());
    QCOMPARE(response.errorInfo(), QStringLiteral("Failed to open tunnel device"));
    response = client.command(TunnelClient::CloseTun);
    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel wasn't open"));
    QCOMPARE(client.openTunnel(), QStringLiteral("tun0"));
}

void tst_Dispatch::disconnectRemovesTheInterface()
{
    {
        TunnelClient client;
        QVERIFY(connectClient(*mAcceptor, client));
        QCOMPARE(client.openTunnel(), QStringLiteral("tun0"));
        QVERIFY(bringUp(QStringLiteral("tun0"), 1500));
    }
    QTRY_VERIFY(mAcceptor->findChildren<commandInterfaceInstance *>().isEmpty());
    QVERIFY(!interfaceExists(QStringLiteral("tun0")));
}

void tst_Dispatch::packetsBothWays_data()
{
    QTest::addColumn<int>("mtu");
    QTest::addColumn<int>("payloadSize");
    QTest::newRow("small") << 1500 << 100;
    QTest::newRow("full MTU 1500") << 1500 << 1500 - 28;
    QTest::newRow("full MTU 9000") << 9000 << 9000 - 28;
}

void tst_Dispatch::packetsBothWays()
{
    QFETCH(int, mtu);
    QFETCH(int, payloadSize);
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));
    const QString name = client.openTunnel();
    QVERIFY(!name.isEmpty());
    QVERIFY(bringUp(name, mtu));
    QByteArray payload(payloadSize, '\0');
    for (int i = 0; i < payloadSize; ++i)
        payload[i] = char(i * 7);

    // Kernel to client: the whole IPv4 packet, exactly.
    QUdpSocket sender;
    QCOMPARE(sender.writeDatagram(payload, kPeer, 5000), qint64(payloadSize));
    const QByteArray inbound = waitForUdpPacket(client, 5000);
    QCOMPARE(inbound.size(), ipPackets::kIpHeaderSize + ipPackets::kUdpHeaderSize + payloadSize);
    QCOMPARE(quint16(qFromBigEndian<quint16>(inbound.constData() + 2)), quint16(inbound.size()));
    QCOMPARE(QHostAddress(qFromBigEndian<quint32>(inbound.constData() + 12)), kLocal);
    QCOMPARE(ipPackets::udpPayload(inbound), payload);

    // Client to kernel.
    QUdpSocket receiver;
    QVERIFY(receiver.bind(kLocal, 7000));
    client.sendPacket(ipPackets::udpPacket(kPeer, 6000, kLocal, 7000, payload));
    QVERIFY(client.waitUntil([&] { return receiver.hasPendingDatagrams(); }));
    const QNetworkDatagram datagram = receiver.receiveDatagram(mtu);
    QCOMPARE(datagram.data(), payload);
    QCOMPARE(datagram.senderAddress(), kPeer);
    QCOMPARE(datagram.senderPort(), 6000);
}

// A client that stops reading while the kernel floods its interface: the
// connection stops taking packets from the device once its unsent output
// reaches the bound, another client is served all the while, and packets
// flow again once the client reads.
void tst_Dispatch::clientThatStopsReadingIsHeldBack()
{
    TunnelClient sleeper;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, sleeper);
    QVERIFY(instance);
    // The client's socket object lives in this process and would otherwise
    // take in everything whenever the loop runs; let it hold only a little
    // until the test reads.
    sleeper.socket().setReadBufferSize(4096);
    const QString name = sleeper.openTunnel();
    QVERIFY(!name.isEmpty());
    QVERIFY(bringUp(name, 1500));
    TunnelClient other;
    QVERIFY(connectClient(*mAcceptor, other));
    QLocalSocket *socket = instance->findChild<QLocalSocket *>();
    const QByteArray payload(1400, 'f');
    const qint64 largestFrame = 2048;
    QUdpSocket flood;
    auto floodRound = [&] {
        relayFlood::sendRound(flood, payload, kPeer, 5001);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };

    for (int round = 0; round < 500 && socket->bytesToWrite() < kMostUnsentBytes - largestFrame;
         ++round)
        floodRound();
    QVERIFY(socket->bytesToWrite() >= kMostUnsentBytes - largestFrame);
    for (int round = 0; round < 50; ++round) {
        floodRound();
        QVERIFY(socket->bytesToWrite() < kMostUnsentBytes + largestFrame);
    }

    const TunnelMessage response = other.command(TunnelClient::CloseTun);
    QCOMPARE(response.errorInfo(), QStringLiteral("Tunnel wasn't open"));

    // Reading again drains the backlog; a marker sent now gets through.
    const QByteArray marker = relayFlood::marker(sleeper, flood, kPeer, 5002);
    QCOMPARE(ipPackets::udpPayload(marker), QByteArray("marker"));
}

// More packets than one socket write of the relay carries, read from the
// interface in one go: every one reaches the client whole, in order.
void tst_Dispatch::burstFromKernelArrivesWholeAndInOrder()
{
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));
    const QString name = client.openTunnel();
    QVERIFY(!name.isEmpty());
    QVERIFY(bringUp(name, 1500));
    constexpr int count = 300;
    QUdpSocket sender;
    for (int i = 0; i < count; ++i) {
        QByteArray payload(1400, char(i));
        payload.replace(0, 4, QByteArray::number(1000 + i));
        QCOMPARE(sender.writeDatagram(payload, kPeer, 5003), qint64(payload.size()));
    }

    QList<QByteArray> received;
    QVERIFY(client.waitUntil([&] {
        for (const QByteArray &packet : client.takePackets())
            if (ipPackets::isIPv4Udp(packet) && ipPackets::destinationPortOf(packet) == 5003)
                received.append(ipPackets::udpPayload(packet));
        return received.size() >= count;
    }));
    QCOMPARE(received.size(), count);
    for (int i = 0; i < count; ++i) {
        QCOMPARE(received.at(i).left(4), QByteArray::number(1000 + i));
        QCOMPARE(received.at(i).mid(4), QByteArray(1400 - 4, char(i)));
    }
}

void tst_Dispatch::packetFramesInOneWriteReachTheKernel_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantMap>("extraParameters");
    QTest::newRow("NetPacket") << int(TunnelClient::NetPacket) << QVariantMap();
    QTest::newRow("packet of type Unknown") << 0 << QVariantMap();
    QTest::newRow("with a parameter besides PacketBody")
        << int(TunnelClient::NetPacket) << QVariantMap{{QStringLiteral("Tag"), 5}};
}

// Packet frames back to back in one write, plain or in forms that only the
// general decoder reads: each is written into the interface, in order.
void tst_Dispatch::packetFramesInOneWriteReachTheKernel()
{
    QFETCH(int, type);
    QFETCH(QVariantMap, extraParameters);
    TunnelClient client;
    QUdpSocket receiver;
    QVERIFY(openTunnelTowards(client, receiver, 7001));

    constexpr int count = 100;
    QByteArray frames;
    for (int i = 0; i < count; ++i) {
        QVariantMap parameters = extraParameters;
        parameters.insert(QStringLiteral("PacketBody"),
                          ipPackets::udpPacket(kPeer, 6001, kLocal, 7001, QByteArray::number(i)));
        frames += TunnelClient::frame(TunnelClient::encodeBody(TunnelMessage::Packet, qint8(type), parameters));
    }
    client.sendRaw(frames);

    const QList<QByteArray> received = waitForDatagrams(client, receiver, count);
    QCOMPARE(received.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(received.at(i), QByteArray::number(i));
}

void tst_Dispatch::streamInPiecesIsFramedWhole_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("5 bytes: headers cut") << 5;
    QTest::newRow("43 bytes: a packet frame's head") << 43;
    QTest::newRow("1000 bytes: several frames and a part") << 1000;
}

// Packets and commands in one stream that reaches the connection in pieces
// cut anywhere: headers and bodies split across reads, several frames in one
// read. Every packet reaches the kernel and every command is answered, each
// in its order.
void tst_Dispatch::streamInPiecesIsFramedWhole()
{
    QFETCH(int, pieceSize);
    TunnelClient client;
    QUdpSocket receiver;
    QVERIFY(openTunnelTowards(client, receiver, 7002));

    constexpr int count = 24;
    QByteArray stream;
    for (int i = 0; i < count; ++i) {
        const QByteArray payload = QByteArray::number(i).repeated(i * 20 + 1);
        stream += TunnelClient::packetFrame(ipPackets::udpPacket(kPeer, 6002, kLocal, 7002, payload));
        if (i % 6 == 5)
            stream += TunnelClient::commandFrame(TunnelClient::DeconfigureTun, {}, quint32(2000 + i));
    }
    for (int at = 0; at < stream.size(); at += pieceSize) {
        client.sendRaw(stream.mid(at, pieceSize));
        QCoreApplication::processEvents();
    }

    const QList<QByteArray> received = waitForDatagrams(client, receiver, count);
    QCOMPARE(received.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(received.at(i), QByteArray::number(i).repeated(i * 20 + 1));
    for (int i = 5; i < count; i += 6) {
        TunnelMessage response;
        QVERIFY(client.waitForResponse(response));
        QCOMPARE(response.commandId(), quint32(2000 + i));
        QVERIFY(response.isOk());
    }
}

QTEST_MAIN(tst_Dispatch)
#include "tst_dispatch.moc"
