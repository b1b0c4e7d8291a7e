#ifndef IPPACKETS_H
#define IPPACKETS_H

// Real IPv4/UDP packets for tests and benchmarks that push traffic through a
// TUN interface: built with both checksums right, so that the kernel takes
// them, and read back field by field. (kernelnet.h sets the interface up.)
//
//     QByteArray packet = ipPackets::udpPacket(peer, 4000, local, 5000, "hello");
//     if (ipPackets::isIPv4Udp(packet) && ipPackets::destinationPortOf(packet) == 5000)
//         QCOMPARE(ipPackets::udpPayload(packet), QByteArray("hello"));

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QtEndian>

namespace ipPackets {

constexpr int kIpHeaderSize = 20;
constexpr int kUdpHeaderSize = 8;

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

// Big-endian fields, byte by byte through QByteArray's own bounds.
inline void put16(QByteArray &data, int offset, quint16 value)
{
    data[offset] = char(value >> 8);
    data[offset + 1] = char(value);
}

inline void put32(QByteArray &data, int offset, quint32 value)
{
    put16(data, offset, quint16(value >> 16));
    put16(data, offset + 2, quint16(value));
}

// A complete IPv4/UDP packet with both checksums right, so the kernel takes it.
inline QByteArray udpPacket(const QHostAddress &source, quint16 sourcePort, const QHostAddress &destination,
                            quint16 destinationPort, const QByteArray &payload)
{
    const int udpLength = kUdpHeaderSize + payload.size();
    QByteArray packet(kIpHeaderSize + udpLength, '\0');
    packet[0] = char(0x45);
    put16(packet, 2, quint16(packet.size()));
    packet[8] = 64;
    packet[9] = 17;
    put32(packet, 12, source.toIPv4Address());
    put32(packet, 16, destination.toIPv4Address());
    put16(packet, 10, quint16(~onesComplementSum(packet.left(kIpHeaderSize))));

    put16(packet, 20, sourcePort);
    put16(packet, 22, destinationPort);
    put16(packet, 24, quint16(udpLength));
    packet.replace(kIpHeaderSize + kUdpHeaderSize, payload.size(), payload);
    QByteArray pseudoHeader(12, '\0');
    put32(pseudoHeader, 0, source.toIPv4Address());
    put32(pseudoHeader, 4, destination.toIPv4Address());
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

// The first IPv4/UDP packet to the port among the packets, or an empty array.
inline QByteArray udpTo(const QList<QByteArray> &packets, quint16 port)
{
    for (const QByteArray &packet : packets) {
        if (isIPv4Udp(packet) && destinationPortOf(packet) == port)
            return packet;
    }
    return QByteArray();
}

} // namespace ipPackets

#endif
