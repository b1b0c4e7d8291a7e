#ifndef IPPACKETS_H
#define IPPACKETS_H

// Real IPv4/UDP packets for tests that push traffic through a TUN interface,
// and the `ip` tool to set that interface up inside the test's namespace.
//
//     QVERIFY(ipPackets::runIp({"addr", "add", "10.77.0.1/24", "dev", "tun0"}));
//     QByteArray packet = ipPackets::udpPacket(peer, 4000, local, 5000, "hello");

#include <QByteArray>
#include <QDebug>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QtEndian>

namespace ipPackets {

constexpr int kIpHeaderSize = 20;
constexpr int kUdpHeaderSize = 8;

inline QString ipPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                                  QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

// Runs `ip` with the arguments; true for exit code 0, the reason logged otherwise.
inline bool runIp(const QStringList &arguments)
{
    QProcess process;
    process.start(ipPath(), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "ip" << arguments << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

// One's complement sum of 16-bit big-endian words, folded.
inline quint32 onesComplementSum(const QByteArray &data, quint32 sum = 0)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    for (int i = 0; i + 1 < data.size(); i += 2)
        sum += quint32(bytes[i]) << 8 | bytes[i + 1];
    if (data.size() % 2)
        sum += quint32(bytes[data.size() - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// A complete IPv4/UDP packet with both checksums right, so the kernel takes it.
inline QByteArray udpPacket(const QHostAddress &source, quint16 sourcePort, const QHostAddress &destination,
                            quint16 destinationPort, const QByteArray &payload)
{
    const int udpLength = kUdpHeaderSize + payload.size();
    QByteArray packet(kIpHeaderSize + udpLength, '\0');
    auto put16 = [](QByteArray &data, int offset, quint16 value) { qToBigEndian(value, data.data() + offset); };
    packet[0] = char(0x45);
    put16(packet, 2, quint16(packet.size()));
    packet[8] = 64;
    packet[9] = 17;
    qToBigEndian(source.toIPv4Address(), packet.data() + 12);
    qToBigEndian(destination.toIPv4Address(), packet.data() + 16);
    put16(packet, 10, quint16(~onesComplementSum(packet.left(kIpHeaderSize))));

    put16(packet, 20, sourcePort);
    put16(packet, 22, destinationPort);
    put16(packet, 24, quint16(udpLength));
    packet.replace(kIpHeaderSize + kUdpHeaderSize, payload.size(), payload);
    QByteArray pseudoHeader(12, '\0');
    qToBigEndian(source.toIPv4Address(), pseudoHeader.data());
    qToBigEndian(destination.toIPv4Address(), pseudoHeader.data() + 4);
    pseudoHeader[9] = 17;
    put16(pseudoHeader, 10, quint16(udpLength));
    const quint16 checksum =
        quint16(~onesComplementSum(packet.mid(kIpHeaderSize), onesComplementSum(pseudoHeader)));
    put16(packet, 26, checksum ? checksum : 0xFFFF);
    return packet;
}

// An interface that is up also sees IPv6 traffic of its own; tests pick out theirs.
inline bool isIPv4Udp(const QByteArray &packet)
{
    return packet.size() >= kIpHeaderSize + kUdpHeaderSize && (uchar(packet[0]) >> 4) == 4 && packet[9] == 17;
}

inline QHostAddress destinationOf(const QByteArray &packet)
{
    return QHostAddress(qFromBigEndian<quint32>(packet.constData() + 16));
}

inline quint16 destinationPortOf(const QByteArray &packet)
{
    return qFromBigEndian<quint16>(packet.constData() + kIpHeaderSize + 2);
}

inline QByteArray udpPayload(const QByteArray &packet)
{
    return packet.mid(kIpHeaderSize + kUdpHeaderSize);
}

} // namespace ipPackets

#endif
