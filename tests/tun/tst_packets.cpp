#include "ippackets.h"
#include "kernelnet.h"
#include "tundevice.h"
#include "tundevicetestpeer.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

using ipPackets::isIPv4Udp;
using ipPackets::kIpHeaderSize;
using ipPackets::kUdpHeaderSize;
using ipPackets::udpPacket;
using ipPackets::udpPayload;
using kernelNet::runIp;

namespace {

const char kInterface[] = "orbpk0";
// The interface's own address, and a peer address routed into it.
const QHostAddress kLocal(QStringLiteral("10.77.0.1"));
const QHostAddress kPeer(QStringLiteral("10.77.0.2"));
constexpr quint16 kPeerPort = 4000;
// Each direction queues at most this many packets (the documented bound,
// written out so that a change of the product's constant fails here).
constexpr int kQueueBound = 1024;

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray sequencePayload(int number)
{
    return QByteArray::number(number).rightJustified(8, '0');
}

} // namespace

// An opened device whose interface has an address and is up, with the
// packets it delivers collected as the connection would take them.
class tst_Packets : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void kernelToDevice();
    void deviceToKernel();
    void largePackets_data();
    void largePackets();

    void nothingToRead();
    void readQueueLimit();
    void unopenedDeviceRefusesPackets();
    void refusedPacketIsDropped_data();
    void refusedPacketIsDropped();
    void retryAfterEagain();
    void writeQueueLimit();
    void interfaceDeletedUnderDevice();

private:
    void drain();
    bool bindReceiver(QUdpSocket &socket, quint16 port);
    QList<QByteArray> receivedUdp() const;
    bool holdWritesInFlight();
    void writeUntilQueued(QUdpSocket &receiver, int &sequence);
    bool receivesInOrder(QUdpSocket &receiver, int count);

    std::unique_ptr<tunDevice> mDevice;
    QList<QByteArray> mReceived;
    cpu_set_t mOriginalAffinity;
};

void tst_Packets::initTestCase()
{
    // These tests make interfaces and send traffic: only ever in a private namespace.
    QVERIFY2(qgetenv("ORBIS_IN_NAMESPACE") == "1", "run through tests/support/in-namespace.sh");
    tunDeviceTestPeer::ipPath() = kernelNet::ipPath();
    QCOMPARE(sched_getaffinity(0, sizeof(mOriginalAffinity), &mOriginalAffinity), 0);
}

void tst_Packets::init()
{
    mReceived.clear();
    mDevice.reset(new tunDevice(QStringLiteral("ntun2"), nullptr));
    tunnelCommand command(tunnelCommand::OpenTun);
    command.mParameters.insert(tunnelParameters::DesiredDeviceNames, QStringList(kInterface));
    QVERIFY(mDevice->openDevice(&command));
    connect(mDevice.get(), &tunDevice::packetReadyForReading, this, &tst_Packets::drain);
    QVERIFY(kernelNet::bringUp(kInterface, kLocal.toString() + "/24"));
}

void tst_Packets::cleanup()
{
    mDevice.reset();
    QCOMPARE(sched_setaffinity(0, sizeof(mOriginalAffinity), &mOriginalAffinity), 0);
}

void tst_Packets::drain()
{
    QByteArray packet;
    while (mDevice->readPacket(packet))
        mReceived.append(packet);
}

bool tst_Packets::bindReceiver(QUdpSocket &socket, quint16 port)
{
    if (!socket.bind(kLocal, port))
        return false;
    // Room for every datagram a test writes in one burst.
    const int size = 8 * 1024 * 1024;
    return setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0;
}

// The interface also carries the kernel's own IPv6 traffic.
QList<QByteArray> tst_Packets::receivedUdp() const
{
    QList<QByteArray> udp;
    for (const QByteArray &packet : mReceived)
        if (isIPv4Udp(packet))
            udp.append(packet);
    return udp;
}

void tst_Packets::kernelToDevice()
{
    QUdpSocket sender;
    QVERIFY(sender.bind(kLocal, 4001));
    QCOMPARE(sender.writeDatagram("hello through the tunnel", kPeer, kPeerPort), qint64(24));

    QTRY_COMPARE_WITH_TIMEOUT(receivedUdp().size(), 1, 10000);
    const QByteArray packet = receivedUdp().constFirst();
    // Exactly that datagram's IPv4 packet; identification, fragment flags
    // and header checksum are the kernel's choice.
    QByteArray expected = udpPacket(kLocal, 4001, kPeer, kPeerPort, "hello through the tunnel");
    QCOMPARE(packet.size(), expected.size());
    expected.replace(4, 4, packet.mid(4, 4));
    expected.replace(10, 2, packet.mid(10, 2));
    QCOMPARE(packet.toHex(), expected.toHex());
}

void tst_Packets::deviceToKernel()
{
    QUdpSocket receiver;
    QVERIFY(bindReceiver(receiver, 4002));
    const tunDeviceTestPeer peer(*mDevice);

    // Nothing waits before them, so both go to the descriptor at once.
    QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4002, "first")));
    QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4002, "second")));
    QCOMPARE(peer.writeQueueSize(), 0);
    QVERIFY(!peer.writeEnabled());

    for (const char *expected : {"first", "second"}) {
        QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingDatagrams(), 10000);
        const QNetworkDatagram datagram = receiver.receiveDatagram();
        QCOMPARE(datagram.data(), QByteArray(expected));
        QCOMPARE(datagram.senderAddress(), kPeer);
        QCOMPARE(datagram.senderPort(), 5000);
    }
}

void tst_Packets::largePackets_data()
{
    QTest::addColumn<int>("mtu");
    QTest::newRow("9000") << 9000;
    QTest::newRow("65535, the largest") << 65535;
}

void tst_Packets::largePackets()
{
    QFETCH(int, mtu);
    QVERIFY(runIp({"link", "set", kInterface, "mtu", QString::number(mtu)}));
    QByteArray payload(mtu - kIpHeaderSize - kUdpHeaderSize, '\0');
    for (int i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);

    QUdpSocket sender;
    QVERIFY(sender.bind(kLocal, 4003));
    QCOMPARE(sender.writeDatagram(payload, kPeer, kPeerPort), qint64(payload.size()));
    QTRY_COMPARE_WITH_TIMEOUT(receivedUdp().size(), 1, 10000);
    QCOMPARE(receivedUdp().constFirst().size(), mtu);
    QVERIFY(udpPayload(receivedUdp().constFirst()) == payload);

    QUdpSocket receiver;
    QVERIFY(bindReceiver(receiver, 4004));
    QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4004, payload)));
    QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingDatagrams(), 10000);
    QVERIFY(receiver.receiveDatagram().data() == payload);
}

void tst_Packets::nothingToRead()
{
    drain();
    mReceived.clear();
    QSignalSpy ready(mDevice.get(), &tunDevice::packetReadyForReading);
    tunDeviceTestPeer peer(*mDevice);
    peer.handleReadNotify();
    QCOMPARE(ready.count(), 1);

    QByteArray untouched("unchanged");
    QVERIFY(!mDevice->readPacket(untouched));
    QCOMPARE(untouched, QByteArray("unchanged"));
}

void tst_Packets::readQueueLimit()
{
    // Only the test's datagrams, so that the queue's order is known.
    QVERIFY(kernelNet::disableIPv6(kInterface));
    tunDeviceTestPeer peer(*mDevice);
    peer.handleReadNotify();
    disconnect(mDevice.get(), &tunDevice::packetReadyForReading, this, &tst_Packets::drain);
    QCOMPARE(peer.readQueueSize(), 0);
    QSignalSpy ready(mDevice.get(), &tunDevice::packetReadyForReading);

    // In bursts the kernel's own queue of the interface can hold.
    QUdpSocket sender;
    QVERIFY(sender.bind(kLocal, 4005));
    const int total = kQueueBound + 100;
    for (int sent = 0; sent < total;) {
        for (const int burstEnd = qMin(total, sent + 100); sent < burstEnd; ++sent)
            QCOMPARE(sender.writeDatagram(sequencePayload(sent), kPeer, kPeerPort), qint64(8));
        QTRY_COMPARE_WITH_TIMEOUT(peer.readQueueSize(), qMin(sent, kQueueBound), 10000);
    }
    QVERIFY(!peer.readEnabled());
    QVERIFY(ready.count() > 0);

    // Reading is off: what waits in the kernel stays there.
    QCoreApplication::processEvents();
    QCOMPARE(peer.readQueueSize(), kQueueBound);

    QByteArray packet;
    QVERIFY(mDevice->readPacket(packet));
    QCOMPARE(udpPayload(packet), sequencePayload(0));
    QVERIFY(peer.readEnabled());

    // The rest follows in order once there is room.
    int next = 1;
    for (int round = 0; round < 100 && next < total; ++round) {
        QCoreApplication::processEvents();
        while (mDevice->readPacket(packet)) {
            QCOMPARE(udpPayload(packet), sequencePayload(next));
            ++next;
        }
    }
    QCOMPARE(next, total);
}

void tst_Packets::unopenedDeviceRefusesPackets()
{
    tunDevice device(QStringLiteral("ntun2"), nullptr);
    const QByteArray packet = udpPacket(kPeer, 5000, kLocal, 4007, "x");
    QTest::ignoreMessage(QtCriticalMsg, "Unable to set");
    QVERIFY(!device.writePacket(packet));
    // The packet stays queued; the queue is no longer empty, so no message.
    QVERIFY(device.writePacket(packet));
    QCOMPARE(tunDeviceTestPeer(device).writeQueueSize(), 2);
}

void tst_Packets::refusedPacketIsDropped_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<bool>("interfaceDown");
    QTest::addColumn<QString>("error");

    // The kernel takes only IPv4 and IPv6 packets, and none while the interface is down.
    QTest::newRow("not an IP packet") << QByteArray(40, '\0') << false << "Invalid argument";
    QTest::newRow("interface down") << udpPacket(kPeer, 5000, kLocal, 4008, "refused") << true
                                    << "Input/output error";
}

void tst_Packets::refusedPacketIsDropped()
{
    QFETCH(QByteArray, packet);
    QFETCH(bool, interfaceDown);
    QFETCH(QString, error);

    QUdpSocket receiver;
    QVERIFY(bindReceiver(receiver, 4008));
    tunDeviceTestPeer peer(*mDevice);

    QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4008, "before")));
    if (interfaceDown)
        QVERIFY(runIp({"link", "set", kInterface, "down"}));
    QTest::ignoreMessage(QtDebugMsg, qPrintable("Error write to TUN device (" + error + ")"));
    QVERIFY(mDevice->writePacket(packet));
    QCOMPARE(peer.writeQueueSize(), 0);
    QVERIFY(!peer.hasPendingWrite());
    QVERIFY(!peer.writeEnabled());
    if (interfaceDown)
        QVERIFY(runIp({"link", "set", kInterface, "up"}));
    QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4008, "after")));

    for (const char *expected : {"before", "after"}) {
        QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingDatagrams(), 10000);
        QCOMPARE(receiver.receiveDatagram().data(), QByteArray(expected));
    }
}

// A TUN write answers EAGAIN only while the descriptor's send buffer is
// spent, and the kernel hands a written packet on synchronously unless
// receive packet steering queues it for another processor. So: a send buffer
// that holds one packet, steering to processor 1, the writer on processor 0.
bool tst_Packets::holdWritesInFlight()
{
    cpu_set_t firstProcessor;
    CPU_ZERO(&firstProcessor);
    CPU_SET(0, &firstProcessor);
    if (sched_setaffinity(0, sizeof(firstProcessor), &firstProcessor) != 0)
        return false;
    // The sysfs of this network namespace, mounted in this test's own mount namespace.
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        return false;
    const bool steered = writeFile(QStringLiteral("/sys/class/net/%1/queues/rx-0/rps_cpus").arg(kInterface), "2");
    const bool unmounted = umount("/sys") == 0;
    const int sendBuffer = 4;
    return steered && unmounted && ioctl(tunDeviceTestPeer(*mDevice).fd(), TUNSETSNDBUF, &sendBuffer) == 0;
}

// Holds writes in flight, binds the receiver of the numbered packets and
// writes them until the descriptor refuses one for the moment, so that it is
// queued.
void tst_Packets::writeUntilQueued(QUdpSocket &receiver, int &sequence)
{
    QVERIFY(holdWritesInFlight());
    QVERIFY(bindReceiver(receiver, 4009));
    const tunDeviceTestPeer peer(*mDevice);
    for (int attempts = 0; attempts < 100000 && peer.writeQueueSize() == 0; ++attempts)
        QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4009, sequencePayload(sequence++))));
    QVERIFY2(peer.writeQueueSize() > 0, "no write met EAGAIN");
    QVERIFY(peer.writeEnabled());
}

// Exactly the numbered packets 0 to count - 1, in order.
bool tst_Packets::receivesInOrder(QUdpSocket &receiver, int count)
{
    for (int number = 0; number < count; ++number) {
        if (!receiver.hasPendingDatagrams() && !receiver.waitForReadyRead(10000))
            return false;
        const QByteArray payload = receiver.receiveDatagram().data();
        if (payload != sequencePayload(number)) {
            qWarning() << "expected" << sequencePayload(number) << "received" << payload;
            return false;
        }
    }
    return !receiver.hasPendingDatagrams();
}

void tst_Packets::retryAfterEagain()
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        QSKIP("needs a second processor to hold packets in flight");
    QUdpSocket receiver;
    int sequence = 0;
    writeUntilQueued(receiver, sequence);
    if (QTest::currentTestFailed())
        return;
    const tunDeviceTestPeer peer(*mDevice);
    for (const int end = sequence + 100; sequence < end;)
        QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4009, sequencePayload(sequence++))));

    // Every notification writes until the descriptor refuses again and keeps
    // the refused packet for the next one: nothing is lost or reordered.
    QTRY_VERIFY_WITH_TIMEOUT(!peer.writeEnabled(), 10000);
    QCOMPARE(peer.writeQueueSize(), 0);
    QVERIFY(!peer.hasPendingWrite());
    QVERIFY(receivesInOrder(receiver, sequence));
}

void tst_Packets::writeQueueLimit()
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        QSKIP("needs a second processor to hold packets in flight");
    QUdpSocket receiver;
    int sequence = 0;
    writeUntilQueued(receiver, sequence);
    if (QTest::currentTestFailed())
        return;
    const tunDeviceTestPeer peer(*mDevice);
    const int firstQueued = sequence - 1;
    while (peer.writeQueueSize() < kQueueBound)
        QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4009, sequencePayload(sequence++))));
    QCOMPARE(sequence - firstQueued, kQueueBound);

    QTest::ignoreMessage(QtCriticalMsg, "Packet queue full, droping packet");
    QVERIFY(mDevice->writePacket(udpPacket(kPeer, 5000, kLocal, 4009, "dropped")));
    QCOMPARE(peer.writeQueueSize(), kQueueBound);

    // With room in the send buffer again the queue drains in one go.
    const int roomyBuffer = 1 << 30;
    QCOMPARE(ioctl(peer.fd(), TUNSETSNDBUF, &roomyBuffer), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!peer.writeEnabled(), 10000);
    QVERIFY(receivesInOrder(receiver, sequence));
}

void tst_Packets::interfaceDeletedUnderDevice()
{
    tunDeviceTestPeer peer(*mDevice);
    QTest::ignoreMessage(QtDebugMsg, "Error read from TUN device (File descriptor in bad state)");
    QVERIFY(runIp({"link", "del", kInterface}));

    // One error, then reading stops instead of spinning on a descriptor
    // that reports an error to every poll.
    QTRY_VERIFY_WITH_TIMEOUT(!peer.readEnabled(), 10000);
    QSignalSpy ready(mDevice.get(), &tunDevice::packetReadyForReading);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(ready.count(), 0);

    QTest::ignoreMessage(QtWarningMsg, "Tun device [orbpk0] closed");
    QVERIFY(mDevice->closeDevice());
}

QTEST_GUILESS_MAIN(tst_Packets)
#include "tst_packets.moc"
