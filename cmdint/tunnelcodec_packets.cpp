#include "tunnelpacket.h"

#include <QtEndian>

#include <cstring>

namespace {

constexpr int kFrameHeaderSize = 8;

// The body of a NetPacket up to its packet bytes: class and type, the key
// "PacketBody" as a QString (byte count, UTF-16 big-endian), and the
// QVariant header of a QByteArray (type id 12, not null). The byte count of
// the packet follows.
constexpr char kPacketBodyPrefix[] = {
    tunnelIOBlock::Packet, tunnelPacket::NetPacket,
    0, 0, 0, 20,
    0, 'P', 0, 'a', 0, 'c', 0, 'k', 0, 'e', 0, 't', 0, 'B', 0, 'o', 0, 'd', 0, 'y',
    0, 0, 0, 12,
    0,
};
constexpr int kTypeOffset = 1;
constexpr int kPacketSizeSize = 4;
constexpr int kBodyHeadSize = int(sizeof(kPacketBodyPrefix)) + kPacketSizeSize;
static_assert(kFrameHeaderSize + kBodyHeadSize == kPacketFrameHeadSize, "packet frame head");

// The byte count that stands for a null byte array.
constexpr quint32 kNullSize = 0xFFFFFFFF;

} // namespace

void putPacketFrameHead(char *head, int packetSize)
{
    qToLittleEndian<qint64>(kBodyHeadSize + packetSize, head);
    memcpy(head + kFrameHeaderSize, kPacketBodyPrefix, sizeof(kPacketBodyPrefix));
    qToBigEndian<quint32>(quint32(packetSize), head + kFrameHeaderSize + sizeof(kPacketBodyPrefix));
}

void appendPacketFrame(QByteArray &frames, const char *packet, int packetSize)
{
    const int start = frames.size();
    frames.resize(start + kPacketFrameHeadSize + packetSize);
    char *frame = frames.data() + start;
    putPacketFrameHead(frame, packetSize);
    memcpy(frame + kPacketFrameHeadSize, packet, size_t(packetSize));
}

// The type byte is not compared: a packet of any type is relayed alike.
bool getPacketFromBody(const char *body, qint64 bodySize, const char *&packet, int &packetSize)
{
    if (bodySize < kBodyHeadSize || body[0] != tunnelIOBlock::Packet
        || memcmp(body + kTypeOffset + 1, kPacketBodyPrefix + kTypeOffset + 1,
                  sizeof(kPacketBodyPrefix) - kTypeOffset - 1)
               != 0)
        return false;
    const quint32 size = qFromBigEndian<quint32>(body + sizeof(kPacketBodyPrefix));
    if (size == kNullSize || qint64(size) != bodySize - kBodyHeadSize)
        return false;
    packet = body + kBodyHeadSize;
    packetSize = int(size);
    return true;
}
