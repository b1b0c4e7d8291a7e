/*
 * Builds IPv4 ICMP echo requests and recognises their replies. request lays out a 20-byte IPv4
 * header without options, then the 8-byte ICMP header and the payload, and fills each checksum
 * last over its own span. isReplyTo parses both packets with ipv4Icmp, which accepts only IPv4
 * carrying ICMP with a matching total length and a valid header checksum. It then requires swapped
 * addresses, a reply type with code 0, a valid ICMP checksum, and the same identifier, sequence
 * and payload.
 */
#include "icmpecho.h"

#include <QtEndian>

namespace {

constexpr int kIpHeaderSize = 20;
constexpr int kIcmpHeaderSize = 8;
constexpr quint8 kProtocolIcmp = 1;
constexpr quint8 kEchoReply = 0;
constexpr quint8 kEchoRequest = 8;
constexpr quint8 kTimeToLive = 64;

// The internet checksum's folded one's complement sum of 16-bit words.
quint16 onesComplementSum(const char *data, int size)
{
    // A 32-bit accumulator; the fold loop below adds the carries back until the sum fits in 16
    // bits.
    quint32 sum = 0;
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    for (int i = 0; i + 1 < size; i += 2)
        sum += quint32(bytes[i]) << 8 | bytes[i + 1];
    // An odd trailing byte counts as the high byte of a word padded with zero.
    if (size % 2)
        sum += quint32(bytes[size - 1]) << 8;
    // Example: a sum of 0x1FFFE folds to 0xFFFE + 0x1 = 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(sum);
}

void put16(QByteArray &data, int offset, quint16 value)
{
    qToBigEndian<quint16>(value, data.data() + offset);
}

quint16 get16(const QByteArray &data, int offset)
{
    return qFromBigEndian<quint16>(data.constData() + offset);
}

quint32 get32(const QByteArray &data, int offset)
{
    return qFromBigEndian<quint32>(data.constData() + offset);
}

struct icmpView
{
    int headerSize = 0; // of the IP header; 0 when the packet is no ICMP over IPv4
    quint32 source = 0;
    quint32 destination = 0;
};

// Where the ICMP message starts, after checking the IPv4 header around it.
icmpView ipv4Icmp(const QByteArray &packet)
{
    icmpView view;
    if (packet.size() < kIpHeaderSize || (uchar(packet[0]) >> 4) != 4 || quint8(packet[9]) != kProtocolIcmp)
        return view;
    // The low nibble counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
    const int headerSize = (uchar(packet[0]) & 0x0F) * 4;
    // A header summed together with its correct checksum gives 0xFFFF. The total length at offset
    // 2 must equal the packet's size exactly, so a padded or truncated packet is rejected.
    if (headerSize < kIpHeaderSize || packet.size() < headerSize + kIcmpHeaderSize
        || get16(packet, 2) != packet.size() || onesComplementSum(packet.constData(), headerSize) != 0xFFFF)
        return view;
    view.headerSize = headerSize;
    view.source = get32(packet, 12);
    view.destination = get32(packet, 16);
    return view;
}

} // namespace

namespace icmpEcho {

QByteArray request(const QHostAddress &source, const QHostAddress &destination, quint16 identifier,
                   quint16 sequence, const QByteArray &payload)
{
    QByteArray packet(kIpHeaderSize + kIcmpHeaderSize + payload.size(), '\0');
    // Version 4 in the high nibble and a 5-word header in the low one, the two nibbles ipv4Icmp
    // reads back.
    packet[0] = char(0x45);
    put16(packet, 2, quint16(packet.size()));
    packet[8] = char(kTimeToLive);
    packet[9] = char(kProtocolIcmp);
    qToBigEndian<quint32>(source.toIPv4Address(), packet.data() + 12);
    qToBigEndian<quint32>(destination.toIPv4Address(), packet.data() + 16);
    // The checksum field is still zero while it is summed, so storing the complement makes the
    // header sum to 0xFFFF.
    put16(packet, 10, quint16(~onesComplementSum(packet.constData(), kIpHeaderSize)));

    packet[kIpHeaderSize] = char(kEchoRequest);
    put16(packet, kIpHeaderSize + 4, identifier);
    put16(packet, kIpHeaderSize + 6, sequence);
    packet.replace(kIpHeaderSize + kIcmpHeaderSize, payload.size(), payload);
    // As with the IP header, the ICMP checksum is summed while still zero, but this time over the
    // ICMP header and the payload together.
    put16(packet, kIpHeaderSize + 2,
          quint16(~onesComplementSum(packet.constData() + kIpHeaderSize, packet.size() - kIpHeaderSize)));
    return packet;
}

bool isReplyTo(const QByteArray &packet, const QByteArray &request)
{
    const icmpView reply = ipv4Icmp(packet);
    const icmpView sent = ipv4Icmp(request);
    if (reply.headerSize == 0 || sent.headerSize == 0)
        return false;
    // mid(4) below skips type, code and checksum, which legitimately differ between request and
    // reply.
    const QByteArray replyIcmp = packet.mid(reply.headerSize);
    const QByteArray sentIcmp = request.mid(sent.headerSize);
    return reply.source == sent.destination && reply.destination == sent.source
        && quint8(replyIcmp[0]) == kEchoReply && quint8(replyIcmp[1]) == 0
        && onesComplementSum(replyIcmp.constData(), replyIcmp.size()) == 0xFFFF
        && replyIcmp.mid(4) == sentIcmp.mid(4); // identifier, sequence, payload
}

} // namespace icmpEcho
