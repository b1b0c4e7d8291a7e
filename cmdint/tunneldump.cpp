#include "tunnelioblock.h"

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
        return QString();
    }
}

QString mapItem(const QString &key, const QVariantMap &map)
{
    QString item = QStringLiteral("%1:").arg(key);
    for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry)
        item += QStringLiteral(" %1=%2;").arg(entry.key(), entry.value().toString());
    return item + QStringLiteral("\n");
}

QString parameterItem(const QString &key, const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap:
        return mapItem(key, value.toMap());
    case QMetaType::QByteArray: {
        QByteArray bytes = value.toByteArray();
        return QStringLiteral("%1:\n%2\n").arg(key, hexDump(bytes));
    }
    default:
        return QStringLiteral("%1: %2\n").arg(key, value.toString());
    }
}

QString hexDumpLine(const QByteArray &data, int offset)
{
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
        characters += std::isprint(byte) ? QChar(QLatin1Char(char(byte))) : QLatin1Char('.');
    }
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
