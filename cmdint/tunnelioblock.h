#ifndef TUNNELIOBLOCK_H
#define TUNNELIOBLOCK_H

#include <QByteArray>
#include <QDataStream>
#include <QMap>
#include <QString>
#include <QVariant>

// One message on the command interface: a command from the client, a response
// from the service, or an IP packet in either direction.
class tunnelIOBlock
{
public:
    enum IOBlockClass : qint8 { Command = 0, Response = 1, Packet = 2 };

    explicit tunnelIOBlock(IOBlockClass aClass);
    virtual ~tunnelIOBlock();

    virtual QString getTypeString();

    // Returns the value under key; an absent key is inserted as an invalid value.
    QVariant getParam(QString key);

    // Multi-line rendering of the whole message for the log.
    QString toString();

    qint8 mClass;
    qint8 mType = 0;
    QMap<QString, QVariant> mParameters;
};

// Appends the body of block (class, type, parameters in key order) to stream.
bool putIOBlockToDataStream(QDataStream &stream, tunnelIOBlock *block);

// Whether a decoded body was read to its end, or an entry that could not be
// read ended it early (that entry and the rest are left out).
enum class decodeStatus { Whole, Partial };

// Reads one body that fills the rest of stream; null for an unknown class or a
// body too short to hold class and type. Allocates only for entries actually
// read, never for the counts the body announces: at most a small multiple of
// the body's size, whatever the nesting. The decoder logs nothing: the caller
// learns from status how far it got and logs it where it knows whose body it was.
tunnelIOBlock *getIOBlockFromDataStream(QDataStream &stream, decodeStatus *status = nullptr);

// The relay's fast path for packets: a NetPacket message whose only parameter
// is PacketBody, framed, without a message object. These produce and accept
// exactly the bytes of putIOBlockToDataStream behind an 8-byte frame header.

// Frame header and body up to the packet's first byte.
constexpr int kPacketFrameHeadSize = 43;

// Writes the kPacketFrameHeadSize bytes that go before a packet of
// packetSize bytes in its frame.
void putPacketFrameHead(char *head, int packetSize);

// Appends the whole frame of one packet to frames.
void appendPacketFrame(QByteArray &frames, const char *packet, int packetSize);

// True when body, a frame's body, is a packet message of any type whose only
// parameter is a non-null PacketBody byte array: packet then points at those
// bytes inside body. False for every other body, which the general decoder
// reads.
bool getPacketFromBody(const char *body, qint64 bodySize, const char *&packet, int &packetSize);

// Classic hex and character listing, 16 bytes a line.
QString hexDump(QByteArray &data);

#endif
