/*
 * Tests the codec that turns tunnel message blocks (commands, responses and packets) into
 * QDataStream bodies and reads them back. The helpers below build bodies by hand: a class byte, a
 * type byte, then key/value pairs written as a QString and a QVariant. decode hands those bytes to
 * getIOBlockFromDataStream, and bodyOf encodes a block through putIOBlockToDataStream. The tests
 * check fixed worked examples, round trips, and agreement with QDataStream's own QVariant reading.
 * They also check that malformed, oversized or too deeply nested entries stop decoding with
 * Partial status while earlier entries are kept, and that a huge nested frame decodes in a forked
 * child under an address-space limit.
 */
#include "logrecorder.h"
#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Lets QTest data columns hold a shared_ptr to a block, which encodesWorkedExamples_data and
// typeStrings_data need for their addColumn calls.
Q_DECLARE_METATYPE(std::shared_ptr<tunnelIOBlock>)

namespace {

using BlockPointer = std::unique_ptr<tunnelIOBlock>;
using BodyWriter = std::function<void(QDataStream &)>;

// An OpenTun with CommandId 7, and the Ok response to it naming tun0.
const char kOpenTunBody[] = "00 01"
                            "00 00 00 12 00 43 00 6f 00 6d 00 6d 00 61 00 6e 00 64 00 49 00 64"
                            "00 00 00 03 00 00 00 00 07";
// decodesWorkedExamples asserts the lengths of these two constants, 33 and 86 bytes, before
// decoding them.
const char kOkResponseBody[] = "01 01"
                               "00 00 00 12 00 43 00 6f 00 6d 00 6d 00 61 00 6e 00 64 00 49 00 64"
                               "00 00 00 03 00 00 00 00 07"
                               "00 00 00 20 00 4f 00 70 00 65 00 6e 00 65 00 64 00 54 00 75 00 6e"
                               "00 6e 00 65 00 6c 00 4e 00 61 00 6d 00 65"
                               "00 00 00 0a 00 00 00 00 08 00 74 00 75 00 6e 00 30";


// Writes through a QDataStream with default settings, so the bytes are big-endian, the order the
// worked examples are given in.
QByteArray bodyOf(tunnelIOBlock &block)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    putIOBlockToDataStream(stream, &block);
    return body;
}

// Takes ownership of the raw pointer the decoder returns, so every test frees the block. A null
// result means the body gave no message. status is passed through as given.
BlockPointer decode(const QByteArray &body, decodeStatus *status = nullptr)
{
    QDataStream stream(body);
    return BlockPointer(getIOBlockFromDataStream(stream, status));
}

// Runs a writer against a fresh stream and returns exactly the bytes it wrote, which lets rows
// build malformed sequences the codec itself would never emit.
QByteArray written(const BodyWriter &write)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    write(stream);
    return bytes;
}

// A command body whose parameters are the key/value bytes given.
QByteArray commandBody(const QByteArray &entries)
{
    // The class and type are one qint8 each, and the entries follow with no count in front of
    // them; bodyOfClassAndTypeOnly shows that these two bytes alone give a block with no
    // parameters.
    return written([](QDataStream &s) { s << qint8(tunnelIOBlock::Command) << qint8(tunnelCommand::OpenTun); })
           + entries;
}

// QDataStream writes a QString as a 32-bit byte length followed by UTF-16 code units, so the key
// "K" takes 4 + 2 = 6 bytes.
QByteArray keyOf(const QString &key)
{
    return written([&](QDataStream &s) { s << key; });
}

QByteArray entry(const QString &key, const QVariant &value)
{
    // The value is streamed as a whole QVariant: a quint32 type id, a qint8 null flag, then the
    // value itself. The hand-built rows below write the same layout field by field.
    return keyOf(key) + written([&](QDataStream &s) { s << value; });
}

// What QDataStream itself makes of one encoded value.
QVariant readByDataStream(const QByteArray &encodedValue)
{
    // The reference result: whatever QDataStream reads from these bytes is what the decoder must
    // produce, even for odd null flags or repeated map keys.
    QDataStream stream(encodedValue);
    QVariant value;
    stream >> value;
    return value;
}

QString describe(const QVariant &value)
{
    QString text;
    // QDebug prints the type together with the value, and the added null mark separates a null
    // value from an empty one in failure messages.
    QDebug(&text) << value << "null:" << value.isNull();
    return text;
}

// Declared ahead because sameList and sameVariant call each other when they walk into nested
// containers.
bool sameVariant(const QVariant &a, const QVariant &b);

bool sameList(const QVariantList &a, const QVariantList &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (!sameVariant(a.at(i), b.at(i)))
            return false;
    return true;
}

// Equal in type, null mark and value, down to the null state of strings inside
// containers and the repeated keys a stream-read map may hold.
bool sameVariant(const QVariant &a, const QVariant &b)
{
    // QVariant's operator== can convert between numeric types and treats null and empty strings as
    // equal, so the type and the null mark are compared first.
    if (a.userType() != b.userType() || a.isNull() != b.isNull())
        return false;
    switch (a.userType()) {
    case QMetaType::QVariantMap:
        // keys() and values() list every entry in the same order, repeated keys included, so
        // comparing the key lists and then the value lists pairwise checks each entry.
        return a.toMap().keys() == b.toMap().keys() && sameList(a.toMap().values(), b.toMap().values());
    case QMetaType::QVariantList:
        return sameList(a.toList(), b.toList());
    case QMetaType::QString:
        // Equal text alone would let a null string pass for an empty one, so the nullness of the
        // extracted string is compared too.
        return a.toString() == b.toString() && a.toString().isNull() == b.toString().isNull();
    case QMetaType::QByteArray:
        return a.toByteArray() == b.toByteArray() && a.toByteArray().isNull() == b.toByteArray().isNull();
    case QMetaType::QStringList: {
        const QStringList x = a.toStringList();
        const QStringList y = b.toStringList();
        if (x != y)
            return false;
        // QStringList's operator== ignores nullness, so each element's null state is checked one
        // by one.
        for (int i = 0; i < x.size(); ++i)
            if (x.at(i).isNull() != y.at(i).isNull())
                return false;
        return true;
    }
    default:
        // Scalars and any other type fall back to QVariant equality, which is exact once the types
        // are known to match.
        return a == b;
    }
}

// Each level is a 9-byte list header (type id, null flag 0, count 1) whose single element is the
// next header. The innermost element is a 9-byte int variant, so nestedLists(2) is 27 bytes.
QByteArray nestedLists(int depth)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    for (int i = 0; i < depth; ++i)
        stream << quint32(QMetaType::QVariantList) << qint8(0) << quint32(1);
    stream << QVariant(1);
    return bytes;
}

// Like nestedLists, but each level is a one-entry map keyed "k" (6 bytes as a QString), so each
// level takes 15 bytes before the next one.
QByteArray nestedMaps(int depth)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    for (int i = 0; i < depth; ++i)
        stream << quint32(QMetaType::QVariantMap) << qint8(0) << quint32(1) << QStringLiteral("k");
    stream << QVariant(1);
    return bytes;
}

// A body of bodySize bytes holding one parameter: depth lists nested in each
// other, each announcing as many entries as the bytes after it could hold,
// with invalid values (5 bytes each) filling the rest.
QByteArray announcingNestedLists(int depth, int bodySize)
{
    // The class and type bytes plus the key "K" take 8 bytes. With bodySize 16 MiB, the first
    // level sees 16777216 - 8 - 9 = 16777199 bytes after its header and announces 16777199 / 5 =
    // 3355439 entries.
    QByteArray body = commandBody(keyOf(QStringLiteral("K")));
    for (int level = 0; level < depth; ++level) {
        // This is measured before the level's own 9-byte header is appended, so it counts only the
        // bytes that would follow that header.
        const int remaining = bodySize - body.size() - 9;
        body += written([&](QDataStream &s) { s << quint32(QMetaType::QVariantList) << qint8(0) << quint32(remaining / 5); });
    }
    // An invalid variant is a 4-byte type id plus a 1-byte null flag, which is the 5 the counts
    // above divide by.
    const QByteArray invalidValue = written([](QDataStream &s) { s << quint32(QMetaType::UnknownType) << qint8(1); });
    // Only whole invalid values are added, so the body never exceeds bodySize here and
    // leftJustified only pads it.
    while (body.size() + invalidValue.size() <= bodySize)
        body += invalidValue;
    // The counts were taken against the full size: the last few bytes are
    // there, though no entry reads them.
    return body.leftJustified(bodySize, '\0');
}

// Wraps 1 alternately in a list with "x" (even steps) and in a one-entry map (odd steps). For
// example, depth 2 gives a map whose "k" holds the list [1, "x"].
QVariant nestedValue(int depth)
{
    QVariant value(1);
    for (int i = 0; i < depth; ++i)
        value = (i % 2 == 0) ? QVariant(QVariantList{value, QStringLiteral("x")})
                             : QVariant(QVariantMap{{QStringLiteral("k"), value}});
    return value;
}

} // namespace

// The private slots are the test cases. QTest runs each *_data slot first and then its test once
// per row.
class tst_codec : public QObject
{
    Q_OBJECT

private slots:
    void encodesWorkedExamples_data();
    void encodesWorkedExamples();
    void decodesWorkedExamples_data();
    void decodesWorkedExamples();
    void roundTripsProtocolValues_data();
    void roundTripsProtocolValues();
    void decodesLikeDataStream_data();
    void decodesLikeDataStream();
    void decodesLittleEndianStream();
    void laterDuplicateKeyWins();
    void shortOrUnknownBodyGivesNoMessage_data();
    void shortOrUnknownBodyGivesNoMessage();
    void bodyOfClassAndTypeOnly_data();
    void bodyOfClassAndTypeOnly();
    void hostileBodyDecodesNoFurther_data();
    void hostileBodyDecodesNoFurther();
    void largestBodyDecodesWithinAddressSpaceLimit_data();
    void largestBodyDecodesWithinAddressSpaceLimit();
    void typeStrings_data();
    void typeStrings();
    void getParamInsertsAbsentKey();
};

void tst_codec::encodesWorkedExamples_data()
{
    QTest::addColumn<std::shared_ptr<tunnelIOBlock>>("block");
    QTest::addColumn<QByteArray>("expected");

    auto openTun = std::make_shared<tunnelCommand>(tunnelCommand::OpenTun);
    // Stored as uint so the encoding carries the UInt type id. decodesWorkedExamples checks that
    // this type survives the decoding.
    openTun->mParameters[tunnelParameters::CommandId] = QVariant(uint(7));
    QTest::newRow("OpenTun, CommandId 7")
        << std::shared_ptr<tunnelIOBlock>(openTun)
        << QByteArray::fromHex(kOpenTunBody);

    auto ok = std::make_shared<tunnelResponse>(tunnelResponse::Ok);
    ok->mParameters[tunnelParameters::OpenedTunnelName] = QStringLiteral("tun0");
    // Set after OpenedTunnelName, but QVariantMap orders its keys, so "CommandId" still comes
    // first in the encoded body, as the row name says.
    ok->mParameters[tunnelParameters::CommandId] = QVariant(uint(7));
    QTest::newRow("Ok to OpenTun, CommandId first")
        << std::shared_ptr<tunnelIOBlock>(ok) << QByteArray::fromHex(kOkResponseBody);
}

void tst_codec::encodesWorkedExamples()
{
    QFETCH(std::shared_ptr<tunnelIOBlock>, block);
    QFETCH(QByteArray, expected);

    // Comparing space-separated hex makes a failing comparison show which byte differs.
    QCOMPARE(bodyOf(*block).toHex(' '), expected.toHex(' '));
}

void tst_codec::decodesWorkedExamples_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedLength");
    QTest::addColumn<int>("blockClass");
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariantMap>("parameters");

    QTest::newRow("OpenTun, CommandId 7")
        << QByteArray::fromHex(kOpenTunBody) << 33 << int(tunnelIOBlock::Command) << int(tunnelCommand::OpenTun)
        << QVariantMap{{tunnelParameters::CommandId, QVariant(uint(7))}};
    QTest::newRow("Ok to OpenTun")
        << QByteArray::fromHex(kOkResponseBody) << 86 << int(tunnelIOBlock::Response) << int(tunnelResponse::Ok)
        << QVariantMap{{tunnelParameters::CommandId, QVariant(uint(7))},
                       {tunnelParameters::OpenedTunnelName, QStringLiteral("tun0")}};
}

void tst_codec::decodesWorkedExamples()
{
    QFETCH(QByteArray, body);
    QFETCH(int, expectedLength);
    QFETCH(int, blockClass);
    QFETCH(int, type);
    QFETCH(QVariantMap, parameters);

    // Checking the constant's length first makes a damaged byte table fail here, not as a puzzling
    // decode result.
    QCOMPARE(body.size(), expectedLength);
    const BlockPointer block = decode(body);
    QVERIFY(block);
    QCOMPARE(int(block->mClass), blockClass);
    QCOMPARE(int(block->mType), type);
    QCOMPARE(block->mParameters, parameters);
    // QVariantMap comparison could match a UInt 7 against an Int 7 through conversion, so the type
    // of CommandId is checked explicitly.
    QCOMPARE(block->mParameters.value(tunnelParameters::CommandId).userType(), int(QMetaType::UInt));
}

void tst_codec::roundTripsProtocolValues_data()
{
    QTest::addColumn<int>("blockClass");
    QTest::addColumn<QVariantMap>("parameters");

    // The largest uint, together with a string list holding both a null and an empty string,
    // checks that range and nullness both survive the round trip.
    QTest::newRow("OpenTun") << int(tunnelIOBlock::Command)
                             << QVariantMap{{tunnelParameters::CommandId, QVariant(uint(0xFFFFFFFF))},
                                            {tunnelParameters::DesiredDeviceNames,
                                             QStringList{QStringLiteral("tun5"), QString(), QString("")}},
                                            {tunnelParameters::ExternalDeviceName, QStringLiteral("wg-ext")}};
    QTest::newRow("ConfigureTun")
        << int(tunnelIOBlock::Command)
        << QVariantMap{{tunnelParameters::CommandId, QVariant(uint(12))},
                       {tunnelParameters::ClientAddress, QStringLiteral("10.8.0.2")},
                       {tunnelParameters::Netmask, QStringLiteral("255.255.255.0")},
                       {tunnelParameters::GatewayAddress, QStringLiteral("10.8.0.1")},
                       {tunnelParameters::OverridePrimaryInterface, false},
                       {QString(tunnelParameters::ExcludeAddress).arg(0), QStringLiteral("198.51.100.7")},
                       {tunnelParameters::MTU, QVariant(uint(1400))},
                       {tunnelParameters::InterfaceMetric, QVariant(uint(0x10005))},
                       {tunnelParameters::RouteMetric, QVariant(uint(20))},
                       {QString(tunnelParameters::Resource).arg(0),
                        QVariantMap{{tunnelParameters::Network, QStringLiteral("192.168.10.0")},
                                    {tunnelParameters::Netmask, QStringLiteral("255.255.255.0")}}},
                       {QString(tunnelParameters::Dns).arg(1), QStringLiteral("10.8.0.53")},
                       {tunnelParameters::DomainName, QStringLiteral("corp.example")},
                       {QString(tunnelParameters::SearchDomain).arg(0), QStringLiteral("d\u00e9v.example")}};
    QTest::newRow("Failed response") << int(tunnelIOBlock::Response)
                                     << QVariantMap{{tunnelParameters::CommandId, QVariant(uint(3))},
                                                    {tunnelParameters::ErrorInfo, QStringLiteral("Unknown command")}};
    QTest::newRow("packet") << int(tunnelIOBlock::Packet)
                            << QVariantMap{{tunnelParameters::PacketBody, QByteArray("\x45\x00\x00\x14\0\xff", 6)}};
    QTest::newRow("empty packet") << int(tunnelIOBlock::Packet)
                                  << QVariantMap{{tunnelParameters::PacketBody, QByteArray("")}};
    // sameVariant tells this null byte array apart from the empty one in the row above, so each
    // must come back as it went in.
    QTest::newRow("null packet") << int(tunnelIOBlock::Packet)
                                 << QVariantMap{{tunnelParameters::PacketBody, QByteArray()}};
    // QString compares a null and an empty string as equal, so these two keys collapse into a
    // single map entry, and that entry must still round-trip.
    QTest::newRow("empty and null keys") << int(tunnelIOBlock::Command)
                                         << QVariantMap{{QString(""), QStringLiteral("empty")},
                                                        {QString(), QStringLiteral("null")}};
}

void tst_codec::roundTripsProtocolValues()
{
    QFETCH(int, blockClass);
    QFETCH(QVariantMap, parameters);

    // The base block type is built directly so any class byte can be given, with a fixed type of
    // 1.
    tunnelIOBlock original{tunnelIOBlock::IOBlockClass(blockClass)};
    original.mType = 1;
    original.mParameters = parameters;

    // Preset to Partial so that a Whole result proves the decoder set it.
    decodeStatus status = decodeStatus::Partial;
    const BlockPointer decoded = decode(bodyOf(original), &status);
    QVERIFY(decoded);
    QCOMPARE(status, decodeStatus::Whole);
    QCOMPARE(int(decoded->mClass), blockClass);
    QCOMPARE(int(decoded->mType), 1);
    // Keys are compared before values, so a missing or extra key is reported apart from a changed
    // value.
    QCOMPARE(decoded->mParameters.keys(), parameters.keys());
    for (const QString &key : parameters.keys())
        QVERIFY2(sameVariant(decoded->mParameters.value(key), parameters.value(key)), qPrintable(key));
}

void tst_codec::decodesLikeDataStream_data()
{
    QTest::addColumn<QByteArray>("encodedValue");

    // Each of these rows is the bytes QDataStream itself writes for one QVariant.
    auto variantRow = [](const char *name, const QVariant &value) {
        QTest::newRow(name) << written([&](QDataStream &s) { s << value; });
    };
    variantRow("invalid", QVariant());
    variantRow("bool", true);
    variantRow("int", -123456);
    variantRow("uint", uint(4000000000u));
    variantRow("qlonglong", qlonglong(-1234567890123LL));
    variantRow("qulonglong", qulonglong(18000000000000000000ULL));
    variantRow("double", 1400.75);
    variantRow("float", 2.5f);
    variantRow("long", QVariant::fromValue(long(-77)));
    variantRow("ulong", QVariant::fromValue(static_cast<unsigned long>(1500)));
    variantRow("short", QVariant::fromValue(short(-3)));
    variantRow("ushort", QVariant::fromValue(ushort(65000)));
    variantRow("char", QVariant::fromValue(char(-2)));
    variantRow("signed char", QVariant::fromValue(qint8(-100)));
    variantRow("uchar", QVariant::fromValue(quint8(200)));
    variantRow("string", QStringLiteral("tun0 \u00e4\U0001F600"));
    variantRow("empty string", QString(""));
    variantRow("null string", QString());
    variantRow("byte array", QByteArray("\x00\x01\xfe", 3));
    variantRow("empty byte array", QByteArray(""));
    variantRow("null byte array", QByteArray());
    variantRow("string list", QStringList{QStringLiteral("a"), QString(), QString("")});
    variantRow("empty string list", QStringList());
    variantRow("list", QVariantList{1, QStringLiteral("x"), QVariant(), QVariantList{uint(2)}});
    variantRow("map", QVariantMap{{QStringLiteral("Network"), QStringLiteral("10.0.0.0")},
                                  {QStringLiteral("Netmask"), QStringLiteral("255.0.0.0")}});
    // Twenty-four levels must still decode in full, unlike the 100000-deep rows in
    // hostileBodyDecodesNoFurther.
    variantRow("nested within the bound", nestedValue(24));
    // Typed null variants carry a set null flag in their encoding, which the decoder must keep.
    variantRow("null int", QVariant(QVariant::Int));
    variantRow("null string variant", QVariant(QVariant::String));
    variantRow("null map", QVariant(QVariant::Map));

    // These hand-built rows use null flags and a bool byte the writer would never produce, so the
    // decoder must match QDataStream's reading of them, whatever that is.
    QTest::newRow("null flag with a value") << written([](QDataStream &s) {
        s << quint32(QMetaType::UInt) << qint8(1) << quint32(42);
    });
    QTest::newRow("null flag 2 with a value") << written([](QDataStream &s) {
        s << quint32(QMetaType::UInt) << qint8(2) << quint32(42);
    });
    QTest::newRow("null flag 3 with a value") << written([](QDataStream &s) {
        s << quint32(QMetaType::UInt) << qint8(3) << quint32(42);
    });
    QTest::newRow("null flag -2 with a string") << written([](QDataStream &s) {
        s << quint32(QMetaType::QString) << qint8(-2) << QStringLiteral("x");
    });
    QTest::newRow("bool byte 2") << written([](QDataStream &s) {
        s << quint32(QMetaType::Bool) << qint8(0) << qint8(2);
    });
    QTest::newRow("invalid with null flag 0") << written([](QDataStream &s) {
        s << quint32(QMetaType::UnknownType) << qint8(0);
    });
    // Three entries with "b" repeated, which exercises the repeated-key handling in sameVariant.
    QTest::newRow("map with a repeated key") << written([](QDataStream &s) {
        s << quint32(QMetaType::QVariantMap) << qint8(0) << quint32(3) << QStringLiteral("b") << QVariant(1)
          << QStringLiteral("a") << QVariant(2) << QStringLiteral("b") << QVariant(3);
    });
}

void tst_codec::decodesLikeDataStream()
{
    QFETCH(QByteArray, encodedValue);

    const QVariant expected = readByDataStream(encodedValue);
    // The value becomes the only parameter, "K", of an OpenTun body.
    const BlockPointer block = decode(commandBody(keyOf(QStringLiteral("K")) + encodedValue));
    QVERIFY(block);
    QCOMPARE(block->mParameters.keys(), QStringList{QStringLiteral("K")});
    const QVariant decoded = block->mParameters.value(QStringLiteral("K"));
    QVERIFY2(sameVariant(decoded, expected),
             qPrintable(QStringLiteral("decoded %1, data stream %2")
                            .arg(describe(decoded), describe(expected))));
}

void tst_codec::decodesLittleEndianStream()
{
    QByteArray body;
    QDataStream writer(&body, QIODevice::WriteOnly);
    // The writer and reader both use little-endian, so a decoder that fixed the byte order itself
    // would misread the string length and 0x01020304.
    writer.setByteOrder(QDataStream::LittleEndian);
    writer << qint8(tunnelIOBlock::Response) << qint8(tunnelResponse::Failed) << QStringLiteral("ErrorInfo")
           << QVariant(QStringLiteral("no \u00fc")) << QStringLiteral("CommandId") << QVariant(uint(0x01020304));

    QDataStream reader(body);
    reader.setByteOrder(QDataStream::LittleEndian);
    const BlockPointer block(getIOBlockFromDataStream(reader));
    QVERIFY(block);
    QCOMPARE(block->mParameters.value(QStringLiteral("ErrorInfo")).toString(), QStringLiteral("no \u00fc"));
    QCOMPARE(block->mParameters.value(QStringLiteral("CommandId")).toUInt(), 0x01020304u);
}

void tst_codec::laterDuplicateKeyWins()
{
    // CommandId appears twice, with MTU in between.
    const BlockPointer block = decode(commandBody(entry(tunnelParameters::CommandId, uint(1))
                                                  + entry(tunnelParameters::MTU, uint(1500))
                                                  + entry(tunnelParameters::CommandId, uint(2))));
    QVERIFY(block);
    // A size of 2 shows that the later CommandId replaced the earlier one and was not added beside
    // it.
    QCOMPARE(block->mParameters.size(), 2);
    QCOMPARE(block->mParameters.value(tunnelParameters::CommandId), QVariant(uint(2)));
}

void tst_codec::shortOrUnknownBodyGivesNoMessage_data()
{
    QTest::addColumn<QByteArray>("body");

    // An empty body or a missing type byte gives no block at all, not an empty one.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("class byte only") << QByteArray::fromHex("00");
    // Class 3 is rejected even though a well-formed entry follows it.
    QTest::newRow("class 3") << QByteArray::fromHex("0301") + entry(tunnelParameters::CommandId, uint(7));
    QTest::newRow("class -1") << QByteArray::fromHex("ff00");
    QTest::newRow("class 127") << QByteArray::fromHex("7f01");
}

void tst_codec::shortOrUnknownBodyGivesNoMessage()
{
    QFETCH(QByteArray, body);

    QVERIFY(!decode(body));
}

void tst_codec::bodyOfClassAndTypeOnly_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("blockClass");
    QTest::addColumn<int>("type");

    QTest::newRow("CloseTun") << QByteArray::fromHex("0002") << int(tunnelIOBlock::Command) << 2;
    // The type byte 0xff is read as a signed qint8 and kept as -1.
    QTest::newRow("command type -1") << QByteArray::fromHex("00ff") << int(tunnelIOBlock::Command) << -1;
    QTest::newRow("Failed") << QByteArray::fromHex("0102") << int(tunnelIOBlock::Response) << 2;
    QTest::newRow("NetPacket") << QByteArray::fromHex("0201") << int(tunnelIOBlock::Packet) << 1;
}

void tst_codec::bodyOfClassAndTypeOnly()
{
    QFETCH(QByteArray, body);
    QFETCH(int, blockClass);
    QFETCH(int, type);

    const BlockPointer block = decode(body);
    QVERIFY(block);
    QCOMPARE(int(block->mClass), blockClass);
    QCOMPARE(int(block->mType), type);
    QVERIFY(block->mParameters.isEmpty());
}

void tst_codec::hostileBodyDecodesNoFurther_data()
{
    QTest::addColumn<QByteArray>("hostileEntry");
    QTest::addColumn<bool>("followedByEntry");

    // Builds the entry keyed "B" with the given type id and null flag 0; rest writes whatever
    // follows them.
    auto value = [](quint32 typeId, const BodyWriter &rest) {
        return keyOf(QStringLiteral("B")) + written([&](QDataStream &s) {
                   s << typeId << qint8(0);
                   rest(s);
               });
    };
    // Counts and sizes no body can hold, whatever follows them.
    QTest::newRow("string list of 0x7FFFFFFF entries")
        << value(QMetaType::QStringList, [](QDataStream &s) { s << quint32(0x7FFFFFFF); }) << true;
    QTest::newRow("string list of 0xFFFFFFFF entries")
        << value(QMetaType::QStringList, [](QDataStream &s) { s << quint32(0xFFFFFFFF); }) << true;
    QTest::newRow("list of 0x7FFFFFFF values")
        << value(QMetaType::QVariantList, [](QDataStream &s) { s << quint32(0x7FFFFFFF); }) << true;
    QTest::newRow("list of 0xFFFFFFFF values")
        << value(QMetaType::QVariantList, [](QDataStream &s) { s << quint32(0xFFFFFFFF) << QVariant(1); }) << true;
    QTest::newRow("map of 0x7FFFFFFF entries")
        << value(QMetaType::QVariantMap, [](QDataStream &s) { s << quint32(0x7FFFFFFF); }) << true;
    QTest::newRow("map of 0xFFFFFFFF entries") << value(QMetaType::QVariantMap, [](QDataStream &s) {
        s << quint32(0xFFFFFFFF) << QStringLiteral("k") << QVariant(1);
    }) << true;
    // Only 4 bytes follow a length of 0x7FFFFFF0, so the decoder must not trust the length.
    QTest::newRow("byte array of 0x7FFFFFF0 bytes")
        << value(QMetaType::QByteArray, [](QDataStream &s) { s << quint32(0x7FFFFFF0) << quint32(0); }) << true;
    QTest::newRow("string of 0x7FFFFFFE bytes")
        << value(QMetaType::QString, [](QDataStream &s) { s << quint32(0x7FFFFFFE) << quint32(0); }) << true;
    // A QString's byte length must be even for UTF-16 code units, and 3 is not.
    QTest::newRow("string of an odd byte count")
        << value(QMetaType::QString, [](QDataStream &s) { s << quint32(3); s.writeRawData("\0a\0", 3); }) << true;
    QTest::newRow("string list holding a string of 0xFFFFFFF0 bytes")
        << value(QMetaType::QStringList, [](QDataStream &s) { s << quint32(1) << quint32(0xFFFFFFF0); }) << true;
    QTest::newRow("map key of 0x7FFFFFFE bytes") << value(QMetaType::QVariantMap, [](QDataStream &s) {
        s << quint32(1) << quint32(0x7FFFFFFE) << quint64(0);
    }) << true;
    // Here the parameter key itself is oversized, so this row has no "B" key in front.
    QTest::newRow("parameter key of 0x7FFFFFFE bytes")
        << written([](QDataStream &s) { s << quint32(0x7FFFFFFE) << quint32(0); }) << true;

    // Nesting that would recurse until the stack runs out.
    QTest::newRow("lists nested 100000 deep") << value(QMetaType::QVariantList, [](QDataStream &s) {
        s << quint32(1);
        const QByteArray rest = nestedLists(100000);
        s.writeRawData(rest.constData(), rest.size());
    }) << true;
    QTest::newRow("maps nested 100000 deep") << value(QMetaType::QVariantMap, [](QDataStream &s) {
        s << quint32(1) << QStringLiteral("k");
        const QByteArray rest = nestedMaps(100000);
        s.writeRawData(rest.constData(), rest.size());
    }) << true;

    // Value types the service does not read.
    QTest::newRow("user type")
        << value(QMetaType::User, [](QDataStream &s) { s << QByteArray("QUuid") << quint64(0) << quint64(0); })
        << true;
    QTest::newRow("url") << value(QMetaType::QUrl, [](QDataStream &s) { s << QStringLiteral("http://x/"); }) << true;

    // Bodies that end inside an entry.
    QTest::newRow("string list one entry short") << value(QMetaType::QStringList, [](QDataStream &s) {
        s << quint32(3) << QStringLiteral("a") << QStringLiteral("b");
    }) << false;
    QTest::newRow("byte array one byte short") << value(QMetaType::QByteArray, [](QDataStream &s) {
        s << quint32(5);
        s.writeRawData("abcd", 4);
    }) << false;
    QTest::newRow("uint cut short") << value(QMetaType::UInt, [](QDataStream &s) { s << quint16(7); }) << false;
    QTest::newRow("null flag missing")
        << keyOf(QStringLiteral("B")) + written([](QDataStream &s) { s << quint32(QMetaType::UInt); }) << false;
    QTest::newRow("value missing") << keyOf(QStringLiteral("B")) << false;
    // Only two of the key length's four bytes are present.
    QTest::newRow("key cut short") << written([](QDataStream &s) { s << quint16(0); }) << false;
}

// An entry that cannot be read safely ends the decoding: the entry before it is
// kept, and neither it nor the valid entry after it is taken.
void tst_codec::hostileBodyDecodesNoFurther()
{
    QFETCH(QByteArray, hostileEntry);
    QFETCH(bool, followedByEntry);

    // "A" comes before the hostile entry and "C" may follow it; only "A" may appear in the result.
    QByteArray body = commandBody(entry(QStringLiteral("A"), uint(1)) + hostileEntry);
    if (followedByEntry)
        body += entry(QStringLiteral("C"), uint(3));
    // Collects any log output made during decoding, which must stay empty.
    logRecorder recorder;
    // Preset to Whole so that a Partial result proves the decoder set it.
    decodeStatus status = decodeStatus::Whole;
    const BlockPointer block = decode(body, &status);
    QCOMPARE(status, decodeStatus::Partial);
    // Whose body it was is known only to the caller, which logs it.
    QCOMPARE(recorder.messages(), QStringList());
    QVERIFY(block);
    QCOMPARE(int(block->mClass), int(tunnelIOBlock::Command));
    QCOMPARE(int(block->mType), int(tunnelCommand::OpenTun));
    QCOMPARE(block->mParameters, (QVariantMap{{QStringLiteral("A"), QVariant(uint(1))}}));
}

void tst_codec::largestBodyDecodesWithinAddressSpaceLimit_data()
{
    QTest::addColumn<int>("depth");
    // 32 levels: the innermost list's first entry is one level too deep, so
    // only what the levels reserve for their announced entries counts.
    QTest::newRow("32 nested lists") << 32;
    // 31 levels: the innermost list holds its 3.3 million entries.
    QTest::newRow("31 nested lists, the innermost full") << 31;
}

// A service under an address-space limit (ulimit -v 600000) decodes the
// largest frame of nested lists that each announce all the bytes after them:
// nothing is reserved for announced entries, so no allocation fails. Runs in
// a child of its own, where the limit applies to nothing else.
void tst_codec::largestBodyDecodesWithinAddressSpaceLimit()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("The address sanitizer reserves far more address space than the limit");
#endif
    QFETCH(int, depth);
    // The frame is 16 MiB, far smaller than what the announced counts would need if space were
    // reserved for them.
    const QByteArray body = announcingNestedLists(depth, 16 * 1024 * 1024);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // A failed allocation ends the child by SIGABRT, not in the test
        // library's crash handling, which the parent would wait for.
        std::signal(SIGABRT, SIG_DFL);
        // 600000 KiB, expressed in bytes. The soft and hard limits are both set, so the child
        // cannot raise its limit again.
        const rlimit limit{600000 * 1024, 600000 * 1024};
        // Exit code 2 tells a failed setrlimit apart from a wrong decode result (3) and from
        // success (0).
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(2);
        // Silences Qt's messages in the child so its output does not mix with the parent's test
        // log.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        const BlockPointer block = decode(body);
        // The outer levels end early (their entries never come), so the
        // parameter is dropped as undecodable.
        _exit(block && block->mParameters.isEmpty() ? 0 : 3);
    }
    int status = 0;
    // waitpid returns the child's pid once it has ended and fills status.
    QCOMPARE(waitpid(child, &status, 0), child);
    // Not exiting normally means the child was ended by a signal, such as SIGABRT from a failed
    // allocation. The message names the signal number.
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    // 0 means the block decoded with no parameters under the limit.
    QCOMPARE(WEXITSTATUS(status), 0);
}

void tst_codec::typeStrings_data()
{
    QTest::addColumn<std::shared_ptr<tunnelIOBlock>>("block");
    QTest::addColumn<QString>("expected");

    // The lambdas cast a plain int to each enum so that out-of-range types can be built.
    auto command = [](int type) {
        return std::shared_ptr<tunnelIOBlock>(new tunnelCommand(tunnelCommand::CommandType(type)));
    };
    auto response = [](int type) {
        return std::shared_ptr<tunnelIOBlock>(new tunnelResponse(tunnelResponse::ResponseType(type)));
    };
    auto packet = [](int type) {
        return std::shared_ptr<tunnelIOBlock>(new tunnelPacket(tunnelPacket::PacketType(type)));
    };
    QTest::newRow("command 0") << command(0) << "Unknown";
    QTest::newRow("command 1") << command(1) << "OpenTun";
    QTest::newRow("command 2") << command(2) << "CloseTun";
    QTest::newRow("command 3") << command(3) << "ConfigureTun";
    QTest::newRow("command 4") << command(4) << "DeconfigureTun";
    QTest::newRow("command 5") << command(5) << "GetConfigInfo";
    QTest::newRow("command 6") << command(6) << "ErrorType";
    // qint8(200) is -56, the value a type byte of 200 would give, and it falls back to
    // "ErrorType".
    QTest::newRow("command 200") << command(qint8(200)) << "ErrorType";
    QTest::newRow("command -1") << command(-1) << "ErrorType";
    // Response strings end with a newline, unlike command and packet strings.
    QTest::newRow("response 0") << response(0) << "Unknown\n";
    QTest::newRow("response 1") << response(1) << "Ok\n";
    QTest::newRow("response 2") << response(2) << "Failed\n";
    QTest::newRow("response 3") << response(3) << "ErrorType\n";
    QTest::newRow("response -1") << response(-1) << "ErrorType\n";
    QTest::newRow("packet 0") << packet(0) << "Unknown";
    QTest::newRow("packet 1") << packet(1) << "NetPacket";
    QTest::newRow("packet 2") << packet(2) << "ErrorType";
    QTest::newRow("packet -1") << packet(-1) << "ErrorType";
    // The base block gives an empty string whatever its class.
    QTest::newRow("base class") << std::make_shared<tunnelIOBlock>(tunnelIOBlock::Command) << "";
}

void tst_codec::typeStrings()
{
    QFETCH(std::shared_ptr<tunnelIOBlock>, block);
    QFETCH(QString, expected);

    QCOMPARE(block->getTypeString(), expected);
}

void tst_codec::getParamInsertsAbsentKey()
{
    tunnelCommand command(tunnelCommand::ConfigureTun);
    // Only MTU is set, so RouteMetric is absent before getParam is called.
    command.mParameters[tunnelParameters::MTU] = uint(1400);

    QCOMPARE(command.getParam(tunnelParameters::MTU), QVariant(uint(1400)));
    const QVariant absent = command.getParam(tunnelParameters::RouteMetric);
    QVERIFY(!absent.isValid());
    // An invalid QVariant converts to 0, so a caller reading an absent uint gets 0.
    QCOMPARE(absent.toUInt(), 0u);
    // Reading through getParam adds the absent key with an invalid value, the way QMap's
    // operator[] does.
    QVERIFY(command.mParameters.contains(tunnelParameters::RouteMetric));
    QVERIFY(!command.mParameters.value(tunnelParameters::RouteMetric).isValid());
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication. The moc output is included because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_codec)
#include "tst_codec.moc"
