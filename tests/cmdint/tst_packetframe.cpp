// The relay's packet fast path in the codec, against the general encoder and
// decoder: the same bytes out, the same packet in, and every body that is not
// a plain packet message left to the general decoder.
#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelparameters.h"

#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// Builds a frame as the general codec does: the block goes through putIOBlockToDataStream, then an
// 8-byte little-endian body length is put in front. A 30-byte body, for example, gets the head 1E
// 00 00 00 00 00 00 00.
QByteArray generalFrame(tunnelIOBlock &block)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    putIOBlockToDataStream(stream, &block);
    QByteArray header(8, '\0');
    qToLittleEndian<qint64>(body.size(), header.data());
    return header + body;
}

// The type is kept as a qint8 so that rows with out-of-range values such as 7 or -1 can still
// build a general packet message.
QByteArray generalPacketFrame(const QByteArray &packet, qint8 type = tunnelPacket::NetPacket)
{
    tunnelPacket block{tunnelPacket::PacketType(type)};
    block.mParameters.insert(QLatin1String(tunnelParameters::PacketBody), packet);
    return generalFrame(block);
}

QByteArray bodyOf(const QByteArray &frame)
{
    // Drops the 8-byte length prefix. What is left is the body that getPacketFromBody and
    // getIOBlockFromDataStream read.
    return frame.mid(8);
}

QByteArray somePacket(int size)
{
    // The bytes follow (i * 7 + 3) truncated to char: 3, 10, 17 and so on, wrapping every 256
    // bytes. A wrong offset or a swapped frame therefore fails the comparison.
    QByteArray packet(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        packet[i] = char(i * 7 + 3);
    return packet;
}

} // namespace

class tst_PacketFrame : public QObject
{
    Q_OBJECT

private slots:
    void frameIsTheGeneralEncoding_data();
    void frameIsTheGeneralEncoding();
    void framesAppendBackToBack();
    void acceptsPacketOfAnyType_data();
    void acceptsPacketOfAnyType();
    void leavesOtherBodiesToTheGeneralDecoder_data();
    void leavesOtherBodiesToTheGeneralDecoder();
};

void tst_PacketFrame::frameIsTheGeneralEncoding_data()
{
    QTest::addColumn<int>("size");
    // A zero-length, non-null packet must still take the fast path. Only the null byte array row
    // below is left to the general decoder.
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("IPv4 header") << 20;
    QTest::newRow("Ethernet MTU") << 1500;
    QTest::newRow("largest packet") << 65535;
}

// Encoded by the fast path, the frame is byte for byte the general encoding,
// and both decoders read the same packet back from it.
void tst_PacketFrame::frameIsTheGeneralEncoding()
{
    QFETCH(int, size);
    const QByteArray packet = somePacket(size);

    QByteArray frame;
    appendPacketFrame(frame, packet.constData(), packet.size());
    QCOMPARE(frame, generalPacketFrame(packet));
    // The frame is always the fixed head plus the raw packet bytes, so the head's length does not
    // depend on the packet's size.
    QCOMPARE(frame.size(), kPacketFrameHeadSize + size);

    QByteArray head(kPacketFrameHeadSize, '\0');
    // putPacketFrameHead must write the same head on its own, into a caller-supplied buffer of
    // kPacketFrameHeadSize bytes.
    putPacketFrameHead(head.data(), size);
    QCOMPARE(head, frame.left(kPacketFrameHeadSize));

    const QByteArray body = bodyOf(frame);
    QDataStream stream(body);
    std::unique_ptr<tunnelIOBlock> decoded(getIOBlockFromDataStream(stream));
    QVERIFY(decoded);
    QCOMPARE(int(decoded->mClass), int(tunnelIOBlock::Packet));
    QCOMPARE(int(decoded->mType), int(tunnelPacket::NetPacket));
    // The decoded message holds exactly one parameter, PacketBody, and no other keys.
    QCOMPARE(decoded->mParameters.keys(), QStringList{QLatin1String(tunnelParameters::PacketBody)});
    QCOMPARE(decoded->mParameters.value(QLatin1String(tunnelParameters::PacketBody)).toByteArray(), packet);

    const char *found = nullptr;
    int foundSize = -1;
    QVERIFY(getPacketFromBody(body.constData(), body.size(), found, foundSize));
    QCOMPARE(QByteArray(found, foundSize), packet);
    // The packet is found in place, not copied. The body has no 8-byte length prefix, so the
    // packet starts 8 bytes before kPacketFrameHeadSize.
    QCOMPARE(found, body.constData() + kPacketFrameHeadSize - 8);
}

void tst_PacketFrame::framesAppendBackToBack()
{
    const QByteArray first = somePacket(60);
    const QByteArray second = somePacket(1400);
    QByteArray frames;
    appendPacketFrame(frames, first.constData(), first.size());
    appendPacketFrame(frames, second.constData(), second.size());
    // Appending keeps what the array already holds. The second frame follows the first with
    // nothing between them.
    QCOMPARE(frames, generalPacketFrame(first) + generalPacketFrame(second));
}

void tst_PacketFrame::acceptsPacketOfAnyType_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("Unknown") << int(tunnelPacket::Unknown);
    QTest::newRow("NetPacket") << int(tunnelPacket::NetPacket);
    // The type byte is not checked, so unlisted values such as 7 and qint8(-1) must be accepted as
    // well.
    QTest::newRow("7") << 7;
    QTest::newRow("-1") << -1;
}

// The relay writes every packet message's PacketBody, whatever its type.
void tst_PacketFrame::acceptsPacketOfAnyType()
{
    QFETCH(int, type);
    const QByteArray packet = somePacket(100);
    const QByteArray body = bodyOf(generalPacketFrame(packet, qint8(type)));

    const char *found = nullptr;
    int foundSize = -1;
    QVERIFY(getPacketFromBody(body.constData(), body.size(), found, foundSize));
    QCOMPARE(QByteArray(found, foundSize), packet);
}

void tst_PacketFrame::leavesOtherBodiesToTheGeneralDecoder_data()
{
    QTest::addColumn<QByteArray>("body");

    const QByteArray packet = somePacket(100);
    const QByteArray plain = bodyOf(generalPacketFrame(packet));
    const int sizeOffset = kPacketFrameHeadSize - 8 - 4;
    const int nullFlagOffset = sizeOffset - 1;

    QTest::newRow("empty body") << QByteArray();
    // The next rows cut the body at several points or add a byte to it. The fast path must accept
    // only a body whose size is exactly the head plus the packet length.
    QTest::newRow("class and type only") << plain.left(2);
    QTest::newRow("cut inside the head") << plain.left(sizeOffset + 2);
    QTest::newRow("one byte short") << plain.left(plain.size() - 1);
    QTest::newRow("one byte more") << plain + 'x';

    QByteArray command = plain;
    // Byte 0 is the block's class. Only the Packet class may take the fast path.
    command[0] = char(tunnelIOBlock::Command);
    QTest::newRow("command class") << command;
    QByteArray response = plain;
    response[0] = char(tunnelIOBlock::Response);
    QTest::newRow("response class") << response;

    QByteArray otherKey = plain;
    otherKey[6 + 1] = 'Q';
    QTest::newRow("other key") << otherKey;
    QByteArray otherValueType = plain;
    // Writes QMetaType::QString into the last byte of the value's big-endian type id, which sits
    // just before the null flag.
    otherValueType[nullFlagOffset - 1] = char(QMetaType::QString);
    QTest::newRow("value not a byte array") << otherValueType;
    QByteArray nullMarked = plain;
    nullMarked[nullFlagOffset] = 1;
    QTest::newRow("value marked null") << nullMarked;

    tunnelPacket nullPacket(tunnelPacket::NetPacket);
    // A null QByteArray gives a body the fast path must refuse, unlike the empty but non-null
    // packet of the "empty" row above.
    nullPacket.mParameters.insert(QLatin1String(tunnelParameters::PacketBody), QByteArray());
    QTest::newRow("null byte array") << bodyOf(generalFrame(nullPacket));

    tunnelPacket twoParameters(tunnelPacket::NetPacket);
    twoParameters.mParameters.insert(QLatin1String(tunnelParameters::PacketBody), packet);
    twoParameters.mParameters.insert(QStringLiteral("Tag"), 1);
    // Each of these rows carries two parameters, so either one must be refused whichever order the
    // map writes its keys in.
    QTest::newRow("a parameter after PacketBody") << bodyOf(generalFrame(twoParameters));
    tunnelPacket parameterBefore(tunnelPacket::NetPacket);
    parameterBefore.mParameters.insert(QLatin1String(tunnelParameters::PacketBody), packet);
    parameterBefore.mParameters.insert(QStringLiteral("Count"), 1);
    QTest::newRow("a parameter before PacketBody") << bodyOf(generalFrame(parameterBefore));
}

void tst_PacketFrame::leavesOtherBodiesToTheGeneralDecoder()
{
    QFETCH(QByteArray, body);

    const char *found = nullptr;
    int foundSize = -1;
    QVERIFY(!getPacketFromBody(body.constData(), body.size(), found, foundSize));
    // After a refusal, both output arguments must keep their starting values.
    QCOMPARE(found, static_cast<const char *>(nullptr));
    QCOMPARE(foundSize, -1);
}

QTEST_GUILESS_MAIN(tst_PacketFrame)
#include "tst_packetframe.moc"
