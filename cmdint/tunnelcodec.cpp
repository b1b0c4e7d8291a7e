#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelresponse.h"

#include <QIODevice>
#include <QMultiMap>
#include <QStringList>
#include <QtEndian>

namespace {

// No protocol value nests deeper than a map inside a parameter; the bound keeps
// a hostile body of nested lists from recursing until the stack runs out.
constexpr int kMaxNestingDepth = 32;

// The byte count that stands for a null string or byte array.
constexpr quint32 kNullSize = 0xFFFFFFFF;

// Smallest encodings of the items a container announces, so that a count that
// the remaining bytes cannot hold ends the body at once. Nothing is reserved
// for a count: containers grow as their entries arrive, so what one body
// allocates stays a small multiple of its size however deep its containers
// nest (each level could otherwise announce all the bytes that follow).
constexpr qint64 kMinStringSize = 4;  // byte count of an empty or null string
constexpr qint64 kMinVariantSize = 5; // type id and null flag of an invalid value

// Reads parameter keys and values of one message body. Values are read exactly as
// QDataStream reads them, but only for the types the protocol can carry, and
// every announced count is first checked against the bytes that remain. Each read
// returns false once the body cannot be decoded further.
class bodyReader
{
public:
    explicit bodyReader(QDataStream &stream) : mStream(stream) {}

    qint64 remaining() const { return mStream.device()->bytesAvailable(); }

    bool read(QString &value);
    bool readVariant(QVariant &value);

private:
    bool ok() const { return mStream.status() == QDataStream::Ok; }
    bool readCount(quint32 &count, qint64 minimalItemSize);

    template <typename T>
    bool read(T &value);
    bool read(long &value);
    bool read(unsigned long &value);
    bool read(char &value);
    bool read(QByteArray &value);
    bool read(QStringList &value);
    bool read(QVariantList &value);
    bool read(QVariantMap &value);

    template <typename T>
    bool readAs(int typeId, bool isNull, QVariant &variant);

    QDataStream &mStream;
    int mDepth = 0;
};

// A value the stream marked null keeps that mark next to the value read after it,
// as QVariant::load does. The variant is created marked null; data() would clear
// the mark, so the value goes in the way load puts it there: through the storage
// of the variant just created, which nothing shares yet.
template <typename T>
QVariant variantOf(int typeId, const T &value, bool isNull)
{
    if (!isNull)
        return QVariant(typeId, &value);
    QVariant variant{QVariant::Type(typeId)};
    *static_cast<T *>(const_cast<void *>(variant.constData())) = value;
    return variant;
}

bool bodyReader::readCount(quint32 &count, qint64 minimalItemSize)
{
    mStream >> count;
    return ok() && qint64(count) * minimalItemSize <= remaining();
}

template <typename T>
bool bodyReader::read(T &value)
{
    mStream >> value;
    return ok();
}

// long and unsigned long travel as 64-bit values, char as a signed byte.
bool bodyReader::read(long &value)
{
    qlonglong wide;
    mStream >> wide;
    value = long(wide);
    return ok();
}

bool bodyReader::read(unsigned long &value)
{
    qulonglong wide;
    mStream >> wide;
    value = static_cast<unsigned long>(wide);
    return ok();
}

bool bodyReader::read(char &value)
{
    qint8 byte;
    mStream >> byte;
    value = char(byte);
    return ok();
}

bool bodyReader::read(QByteArray &value)
{
    quint32 size;
    mStream >> size;
    if (!ok())
        return false;
    if (size == kNullSize) {
        value = QByteArray();
        return true;
    }
    if (qint64(size) > remaining())
        return false;
    value = QByteArray(int(size), Qt::Uninitialized);
    return mStream.readRawData(value.data(), int(size)) == int(size);
}

bool bodyReader::read(QString &value)
{
    quint32 size;
    mStream >> size;
    if (!ok())
        return false;
    if (size == kNullSize) {
        value = QString();
        return true;
    }
    if (size % 2 != 0 || qint64(size) > remaining())
        return false;
    const int length = int(size / 2);
    value = QString(length, Qt::Uninitialized);
    ushort *units = reinterpret_cast<ushort *>(value.data());
    if (mStream.readRawData(reinterpret_cast<char *>(units), int(size)) != int(size))
        return false;
    if (mStream.byteOrder() == QDataStream::BigEndian)
        qFromBigEndian<ushort>(units, length, units);
    else
        qFromLittleEndian<ushort>(units, length, units);
    return true;
}

bool bodyReader::read(QStringList &value)
{
    quint32 count;
    if (!readCount(count, kMinStringSize))
        return false;
    value.clear();
    for (quint32 i = 0; i < count; ++i) {
        QString item;
        if (!read(item))
            return false;
        value.append(item);
    }
    return true;
}

bool bodyReader::read(QVariantList &value)
{
    quint32 count;
    if (!readCount(count, kMinVariantSize))
        return false;
    value.clear();
    for (quint32 i = 0; i < count; ++i) {
        QVariant item;
        if (!readVariant(item))
            return false;
        value.append(item);
    }
    return true;
}

// QDataStream keeps every entry of a map, also one whose key occurs again; the
// multi-map reproduces that before the entries become the plain map.
bool bodyReader::read(QVariantMap &value)
{
    quint32 count;
    if (!readCount(count, kMinStringSize + kMinVariantSize))
        return false;
    QMultiMap<QString, QVariant> entries;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant item;
        if (!read(key) || !readVariant(item))
            return false;
        entries.insert(key, item);
    }
    value = entries;
    return true;
}

template <typename T>
bool bodyReader::readAs(int typeId, bool isNull, QVariant &variant)
{
    T value{};
    if (!read(value))
        return false;
    variant = variantOf(typeId, value, isNull);
    return true;
}

bool bodyReader::readVariant(QVariant &value)
{
    if (mDepth >= kMaxNestingDepth)
        return false;
    quint32 typeId;
    qint8 nullFlag;
    mStream >> typeId >> nullFlag;
    if (!ok())
        return false;
    // QVariant keeps the flag in a one-bit field: only the lowest bit counts.
    const bool isNull = (nullFlag & 1) != 0;
    ++mDepth;
    bool decoded = false;
    switch (typeId) {
    case QMetaType::UnknownType:
        value = QVariant();
        decoded = true;
        break;
    case QMetaType::Bool:
        decoded = readAs<bool>(typeId, isNull, value);
        break;
    case QMetaType::Int:
        decoded = readAs<int>(typeId, isNull, value);
        break;
    case QMetaType::UInt:
        decoded = readAs<uint>(typeId, isNull, value);
        break;
    case QMetaType::LongLong:
        decoded = readAs<qlonglong>(typeId, isNull, value);
        break;
    case QMetaType::ULongLong:
        decoded = readAs<qulonglong>(typeId, isNull, value);
        break;
    case QMetaType::Double:
        decoded = readAs<double>(typeId, isNull, value);
        break;
    case QMetaType::Float:
        decoded = readAs<float>(typeId, isNull, value);
        break;
    case QMetaType::Long:
        decoded = readAs<long>(typeId, isNull, value);
        break;
    case QMetaType::ULong:
        decoded = readAs<unsigned long>(typeId, isNull, value);
        break;
    case QMetaType::Short:
        decoded = readAs<short>(typeId, isNull, value);
        break;
    case QMetaType::UShort:
        decoded = readAs<ushort>(typeId, isNull, value);
        break;
    case QMetaType::Char:
        decoded = readAs<char>(typeId, isNull, value);
        break;
    case QMetaType::SChar:
        decoded = readAs<qint8>(typeId, isNull, value);
        break;
    case QMetaType::UChar:
        decoded = readAs<quint8>(typeId, isNull, value);
        break;
    case QMetaType::QString:
        decoded = readAs<QString>(typeId, isNull, value);
        break;
    case QMetaType::QByteArray:
        decoded = readAs<QByteArray>(typeId, isNull, value);
        break;
    case QMetaType::QStringList:
        decoded = readAs<QStringList>(typeId, isNull, value);
        break;
    case QMetaType::QVariantList:
        decoded = readAs<QVariantList>(typeId, isNull, value);
        break;
    case QMetaType::QVariantMap:
        decoded = readAs<QVariantMap>(typeId, isNull, value);
        break;
    default:
        break;
    }
    --mDepth;
    return decoded;
}

tunnelIOBlock *newBlock(qint8 blockClass, qint8 type)
{
    switch (blockClass) {
    case tunnelIOBlock::Command:
        return new tunnelCommand(tunnelCommand::CommandType(type));
    case tunnelIOBlock::Response:
        return new tunnelResponse(tunnelResponse::ResponseType(type));
    case tunnelIOBlock::Packet:
        return new tunnelPacket(tunnelPacket::PacketType(type));
    default:
        return nullptr;
    }
}

} // namespace

bool putIOBlockToDataStream(QDataStream &stream, tunnelIOBlock *block)
{
    stream << block->mClass << block->mType;
    for (auto parameter = block->mParameters.constBegin(); parameter != block->mParameters.constEnd();
         ++parameter)
        stream << parameter.key() << parameter.value();
    return true;
}

tunnelIOBlock *getIOBlockFromDataStream(QDataStream &stream, decodeStatus *status)
{
    if (status)
        *status = decodeStatus::Whole;
    bodyReader reader(stream);
    if (reader.remaining() < 2)
        return nullptr;
    qint8 blockClass;
    qint8 type;
    stream >> blockClass >> type;
    tunnelIOBlock *block = newBlock(blockClass, type);
    if (!block)
        return nullptr;
    while (!stream.atEnd()) {
        QString key;
        QVariant value;
        if (!reader.read(key) || !reader.readVariant(value)) {
            if (status)
                *status = decodeStatus::Partial;
            break;
        }
        block->mParameters.insert(key, value);
    }
    return block;
}
