// The message body decoder on arbitrary bytes, held against what it promises:
// a body it reads to its end holds exactly the parameters that Qt's own
// QDataStream reading gives, encoding them again gives a body it reads back
// the same, and a body the packet fast path takes is the packet message the
// decoder reads. Whatever decodes is also rendered as a log dump.
#include "fuzzsupport.h"
#include "tunnelioblock.h"
#include "tunnelparameters.h"

#include <QByteArray>
#include <QDataStream>

#include <memory>

namespace {

using blockPointer = std::unique_ptr<tunnelIOBlock>;

blockPointer decode(const QByteArray &body, decodeStatus &status)
{
    QDataStream stream(body);
    return blockPointer(getIOBlockFromDataStream(stream, &status));
}

// The parameters as the plain QDataStream loop reads them. Only for bodies
// the decoder read whole: Qt reserves what a count announces.
QVariantMap parametersReadByQt(const QByteArray &body)
{
    QDataStream stream(body);
    qint8 blockClass;
    qint8 type;
    stream >> blockClass >> type;
    QVariantMap parameters;
    while (!stream.atEnd() && stream.status() == QDataStream::Ok) {
        QString key;
        QVariant value;
        stream >> key >> value;
        parameters.insert(key, value);
    }
    return parameters;
}

// Compared as bytes: a NaN never equals itself, and null marks count.
QByteArray encoded(const QVariantMap &parameters)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << parameters;
    return bytes;
}

QByteArray encoded(tunnelIOBlock &block)
{
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    putIOBlockToDataStream(stream, &block);
    return body;
}

void checkWholeBody(const QByteArray &body, tunnelIOBlock &block)
{
    if (encoded(block.mParameters) != encoded(parametersReadByQt(body)))
        fuzzSupport::fail("the decoder and QDataStream read different parameters");
    const QByteArray again = encoded(block);
    decodeStatus status;
    const blockPointer reread = decode(again, status);
    if (!reread || status != decodeStatus::Whole || encoded(*reread) != again)
        fuzzSupport::fail("an encoded message does not decode to itself");
}

void checkPacketFastPath(const QByteArray &body, const tunnelIOBlock *block, decodeStatus status)
{
    const char *packet = nullptr;
    int packetSize = 0;
    if (!getPacketFromBody(body.constData(), body.size(), packet, packetSize))
        return;
    const QVariant value = block ? block->mParameters.value(tunnelParameters::PacketBody) : QVariant();
    if (!block || status != decodeStatus::Whole || block->mClass != tunnelIOBlock::Packet
        || block->mParameters.size() != 1 || value.type() != QVariant::ByteArray
        || value.toByteArray() != QByteArray(packet, packetSize))
        fuzzSupport::fail("the packet fast path and the decoder disagree");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzzSupport::initialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::nextInput();
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    decodeStatus status;
    const blockPointer block = decode(body, status);
    checkPacketFastPath(body, block.get(), status);
    if (!block)
        return 0;
    if (status == decodeStatus::Whole)
        checkWholeBody(body, *block);
    block->toString();
    return 0;
}
