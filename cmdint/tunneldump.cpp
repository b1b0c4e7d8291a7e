/*
 * Renders a message as the multi-line log text of tunnelIOBlock::toString. The text is a header
 * naming the block class, the name from the virtual getTypeString, one item per parameter chosen
 * by its QVariant type, and a closing rule. Every key and string value passes through
 * Logger::clientText. Byte arrays become a hex listing that hexDump builds one line at a time with
 * hexDumpLine.
 */
#include "tunnelioblock.h"

#include "logging.h"

#include <cctype>

namespace {

constexpr int kBytesPerLine = 16;

QString headerLine(qint8 blockClass)
{
    switch (blockClass) {
    case tunnelIOBlock::Command:
        return QStringLiteral("+++  Tunnel command   +++\n");
    case tunnelIOBlock::Response:
        return QStringLiteral("+++  Tunnel response  +++\n");
    case tunnelIOBlock::Packet:
        return QStringLiteral("+++   Tunnel packet   +++\n");
    default:
        // An unknown class gives no header line, so the dump starts with the type.
        return QString();
    }
}

// Byte arrays (packets) are listed up to this many bytes in a dump.
constexpr int kDumpedBytes = 1024;

// Keys and values come from the client: escaped and cut, so that none can
// start a log line of its own.
QString mapItem(const QString &key, const QVariantMap &map)
{
    QString item = QStringLiteral("%1:").arg(Logger::clientText(key));
    for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry)
        item += QStringLiteral(" %1=%2;").arg(Logger::clientText(entry.key()),
                                             Logger::clientText(entry.value().toString()));
    return item + QStringLiteral("\n");
}

QString byteArrayItem(const QString &key, const QByteArray &value)
{
    // left returns the whole array when it is shorter than kDumpedBytes.
    QByteArray listed = value.left(kDumpedBytes);
    QString item = QStringLiteral("%1:\n%2").arg(Logger::clientText(key), hexDump(listed));
    // Example: a 1500-byte packet lists 1024 bytes in 64 lines, then "… 476 more bytes".
    if (value.size() > kDumpedBytes)
        item += QStringLiteral("\u2026 %1 more bytes\n").arg(value.size() - kDumpedBytes);
    return item + QStringLiteral("\n");
}

QString parameterItem(const QString &key, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap:
        return mapItem(key, value.toMap());
    case QMetaType::QByteArray:
        return byteArrayItem(key, value.toByteArray());
    default:
        // Any other type goes through QVariant::toString, which gives an empty string for a type
        // it cannot convert.
        return QStringLiteral("%1: %2\n").arg(Logger::clientText(key), Logger::clientText(value.toString()));
    }
}

QString hexDumpLine(const QByteArray &data, int offset)
{
    // Only the last line can be short. For 20 bytes, the line at offset 16 gets count 4, and its
    // 12 missing cells are padded with three spaces each so that the character column still lines
    // up.
    const int count = qMin(kBytesPerLine, data.size() - offset);
    QString cells;
    QString characters;
    for (int i = 0; i < kBytesPerLine; ++i) {
        if (i >= count) {
            cells += QStringLiteral("   ");
            continue;
        }
        const uchar byte = uchar(data.at(offset + i));
        cells += QStringLiteral("%1 ").arg(uint(byte), 2, 16, QLatin1Char('0'));
        // isprint gets the unsigned byte value, never a negative char. Bytes it rejects show as
        // '.'.
        characters += std::isprint(byte) ? QChar(QLatin1Char(char(byte))) : QLatin1Char('.');
    }
    // The offset is four hex digits: 0010 for the second line.
    return QStringLiteral("%1  %2  %3\n").arg(offset, 4, 16, QLatin1Char('0')).arg(cells, characters);
}

} // namespace

QString tunnelIOBlock::toString()
{
    QString text = headerLine(mClass);
    text += QStringLiteral("Type -> ") + getTypeString() + QStringLiteral("\n");
    if (!mParameters.isEmpty()) {
        text += QStringLiteral("Parameters:\n");
        for (auto parameter = mParameters.constBegin(); parameter != mParameters.constEnd(); ++parameter)
            text += parameterItem(parameter.key(), parameter.value());
    }
    return text + QStringLiteral("+++++++++++++++++++++++++\n");
}

QString hexDump(QByteArray &data)
{
    QString text;
    for (int offset = 0; offset < data.size(); offset += kBytesPerLine)
        text += hexDumpLine(data, offset);
    return text;
}
