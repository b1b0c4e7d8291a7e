/*
 * Checks the text that tunnel messages and packet bodies produce for interaction dumps.
 * rendersMessage compares each block's toString with an exact expected text: a header line naming
 * the block class, a "Type -> " line, parameters in key order, then the shared closing line. It
 * also checks that rendering leaves the block's parameters as they were. hexDumpLines and
 * hexDumpPastOffsetFFFF test hexDump alone: 16 bytes per line after a hex offset, the hex column
 * padded so the character column lines up, and a dot for any byte outside printable ASCII.
 */
#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QtTest>

#include <memory>

// Lets std::shared_ptr<tunnelIOBlock> be a QTest data column, so commands, responses, packets and
// bare blocks all share one column.
Q_DECLARE_METATYPE(std::shared_ptr<tunnelIOBlock>)

namespace {

// Every expected rendering ends with this line, even for a block of unknown class.
const QString kClosingLine = QStringLiteral("+++++++++++++++++++++++++\n");

// Returns the consecutive byte values first, first + 1, ..., so each position in a hex line holds
// a distinct, predictable value.
QByteArray bytesFrom(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(first + i));
    return bytes;
}

} // namespace

class tst_dump : public QObject
{
    Q_OBJECT

private slots:
    void rendersMessage_data();
    void rendersMessage();
    void hexDumpLines_data();
    void hexDumpLines();
    void hexDumpPastOffsetFFFF();
};

void tst_dump::rendersMessage_data()
{
    QTest::addColumn<std::shared_ptr<tunnelIOBlock>>("block");
    QTest::addColumn<QString>("expected");

    QTest::newRow("command without parameters")
        << std::shared_ptr<tunnelIOBlock>(new tunnelCommand(tunnelCommand::CloseTun))
        << "+++  Tunnel command   +++\nType -> CloseTun\n" + kClosingLine;

    // qint8(200) is -56, which is no known command type, so the type is rendered as ErrorType.
    QTest::newRow("command of type 200")
        << std::shared_ptr<tunnelIOBlock>(new tunnelCommand(tunnelCommand::CommandType(qint8(200))))
        << "+++  Tunnel command   +++\nType -> ErrorType\n" + kClosingLine;

    // Response rows have an empty line after the type line, which command rows lack. Parameters
    // print in key order, so CommandId comes before OpenedTunnelName.
    auto ok = std::make_shared<tunnelResponse>(tunnelResponse::Ok);
    ok->mParameters[tunnelParameters::OpenedTunnelName] = QStringLiteral("tun0");
    ok->mParameters[tunnelParameters::CommandId] = QVariant(uint(7));
    QTest::newRow("Ok response to OpenTun")
        << std::shared_ptr<tunnelIOBlock>(ok)
        << "+++  Tunnel response  +++\nType -> Ok\n\nParameters:\nCommandId: 7\nOpenedTunnelName: tun0\n" + kClosingLine;

    // A nested map prints as "key=value;" pairs sorted by key (a before b), a bool prints as
    // false, and a negative number keeps its sign. "%2 %1" must come out verbatim, so parameter
    // text must not pass through placeholder substitution.
    auto configure = std::make_shared<tunnelCommand>(tunnelCommand::ConfigureTun);
    configure->mParameters[QStringLiteral("Resource0")] =
        QVariantMap{{QStringLiteral("b"), QStringLiteral("x")}, {QStringLiteral("a"), 1}};
    configure->mParameters[tunnelParameters::OverridePrimaryInterface] = false;
    configure->mParameters[tunnelParameters::MTU] = -1400;
    configure->mParameters[tunnelParameters::ClientAddress] = QStringLiteral("%2 %1");
    QTest::newRow("map, bool, number and a text holding placeholders")
        << std::shared_ptr<tunnelIOBlock>(configure)
        << "+++  Tunnel command   +++\nType -> ConfigureTun\nParameters:\n"
           "ClientAddress: %2 %1\nMTU: -1400\nOverridePrimaryInterface: false\nResource0: a=1; b=x;\n"
               + kClosingLine;

    // A one-element string list prints its element. A two-element list and an empty map have no
    // text form and print nothing after the colon; the empty map even loses the space.
    auto names = std::make_shared<tunnelCommand>(tunnelCommand::OpenTun);
    names->mParameters[QStringLiteral("one")] = QStringList{QStringLiteral("tun3")};
    names->mParameters[QStringLiteral("two")] = QStringList{QStringLiteral("tun3"), QStringLiteral("tun4")};
    names->mParameters[QStringLiteral("empty map")] = QVariantMap();
    QTest::newRow("values without a text form")
        << std::shared_ptr<tunnelIOBlock>(names)
        << "+++  Tunnel command   +++\nType -> OpenTun\nParameters:\nempty map:\none: tun3\ntwo: \n" + kClosingLine;

    // 17 bytes give one full line and a second line holding one byte, padded out to the character
    // column. An empty line follows the listing.
    auto packet = std::make_shared<tunnelPacket>(tunnelPacket::NetPacket);
    packet->mParameters[tunnelParameters::PacketBody] = bytesFrom(0x40, 17);
    QTest::newRow("packet of 17 bytes")
        << std::shared_ptr<tunnelIOBlock>(packet)
        << "+++   Tunnel packet   +++\nType -> NetPacket\nParameters:\nPacketBody:\n"
           "0000  40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f   @ABCDEFGHIJKLMNO\n"
           "0010  50                                                P\n"
           "\n"
               + kClosingLine;

    // Newlines and carriage returns in keys, in values and inside maps come out as backslash
    // escapes, so a client's text cannot begin a new log line. The 200-character value is cut to
    // 128 characters plus an ellipsis and "(72 more characters)", since 200 - 128 = 72.
    auto forging = std::make_shared<tunnelCommand>(tunnelCommand::OpenTun);
    forging->mParameters[QStringLiteral("Key\nWarning   forged")] = QStringLiteral("value\r\nInfo      forged");
    forging->mParameters[QStringLiteral("Resource0")] = QVariantMap{{QStringLiteral("k\n"), QStringLiteral("v\n")}};
    forging->mParameters[QStringLiteral("long")] = QString(200, QLatin1Char('n'));
    QTest::newRow("client texts escaped and cut")
        << std::shared_ptr<tunnelIOBlock>(forging)
        << "+++  Tunnel command   +++\nType -> OpenTun\nParameters:\n"
           "Key\\nWarning   forged: value\\r\\nInfo      forged\n"
           "Resource0: k\\n=v\\n;\n"
           "long: " + QString(128, QLatin1Char('n')) + QChar(0x2026) + "(72 more characters)\n" + kClosingLine;

    // 1041 bytes: the listing stops after 1024 bytes, which is 64 lines at offsets 0000 to 03f0,
    // then an ellipsis and "17 more bytes".
    auto bigPacket = std::make_shared<tunnelPacket>(tunnelPacket::NetPacket);
    bigPacket->mParameters[tunnelParameters::PacketBody] = QByteArray(1024 + 17, 'a');
    QString listing;
    for (int offset = 0; offset < 1024; offset += 16)
        listing += QStringLiteral("%1  ").arg(offset, 4, 16, QLatin1Char('0'))
                   + QStringLiteral("61 ").repeated(16) + QStringLiteral("  ") + QString(16, QLatin1Char('a')) + "\n";
    QTest::newRow("packet listed up to 1024 bytes")
        << std::shared_ptr<tunnelIOBlock>(bigPacket)
        << "+++   Tunnel packet   +++\nType -> NetPacket\nParameters:\nPacketBody:\n" + listing
               + QChar(0x2026) + " 17 more bytes\n\n" + kClosingLine;

    // Type 5 is no known response type, so it renders as ErrorType but keeps the empty line of
    // responses.
    auto failed = std::make_shared<tunnelResponse>(tunnelResponse::ResponseType(5));
    QTest::newRow("response of an unknown type")
        << std::shared_ptr<tunnelIOBlock>(failed) << "+++  Tunnel response  +++\nType -> ErrorType\n\n" + kClosingLine;

    // Class 5 is neither command, response nor packet, so the header line is absent and nothing
    // follows "Type -> ".
    auto unknownClass = std::make_shared<tunnelIOBlock>(tunnelIOBlock::IOBlockClass(5));
    unknownClass->mParameters[QStringLiteral("k")] = QStringLiteral("v");
    QTest::newRow("unknown class") << unknownClass << "Type -> \nParameters:\nk: v\n" + kClosingLine;
}

void tst_dump::rendersMessage()
{
    QFETCH(std::shared_ptr<tunnelIOBlock>, block);
    QFETCH(QString, expected);

    // The copy is compared after rendering, to catch escaping or truncation applied to the stored
    // parameters themselves.
    const QMap<QString, QVariant> before = block->mParameters;
    QCOMPARE(block->toString(), expected);
    QCOMPARE(block->mParameters, before);
}

void tst_dump::hexDumpLines_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");

    QTest::newRow("empty") << QByteArray() << QString();
    // Three hex groups take 9 characters. With 41 spaces that makes 50, the same as 16 groups (48)
    // plus the two-space gap, so the text column lines up with that of full lines.
    QTest::newRow("abc") << QByteArray("abc")
                         << "0000  61 62 63 " + QString(41, QLatin1Char(' ')) + "abc\n";
    QTest::newRow("one full line") << bytesFrom(0x30, 16)
                                   << "0000  30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f   0123456789:;<=>?\n";
    // The length 10 is passed explicitly because the data starts with a NUL byte, which would
    // otherwise end the literal at once.
    QTest::newRow("unprintable bytes")
        << QByteArray("\x00\x1f \x7e\x7f\x80\xa0\xe4\xff\n", 10)
        << "0000  00 1f 20 7e 7f 80 a0 e4 ff 0a                     .. ~......\n";
    QTest::newRow("two full lines")
        << bytesFrom(0x41, 32)
        << "0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n"
           "0010  51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f 60   QRSTUVWXYZ[\\]^_`\n";
}

void tst_dump::hexDumpLines()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);

    const QByteArray before = data;
    QCOMPARE(hexDump(data), expected);
    QCOMPARE(data, before);
}

void tst_dump::hexDumpPastOffsetFFFF()
{
    QByteArray data(0x10000 + 3, 'z');
    const QStringList lines = hexDump(data).split(QLatin1Char('\n'));

    QCOMPARE(lines.size(), 0x1000 + 2);
    QVERIFY(lines.last().isEmpty());
    QCOMPARE(lines.at(0xfff), "fff0  " + QStringLiteral("7a ").repeated(16) + "  " + QString(16, QLatin1Char('z')));
    QCOMPARE(lines.at(0x1000), "10000  7a 7a 7a " + QString(41, QLatin1Char(' ')) + "zzz");
}

QTEST_GUILESS_MAIN(tst_dump)
#include "tst_dump.moc"
