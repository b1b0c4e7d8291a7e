/*
 * Runs the tool's side of the service's local-socket protocol, where each message is a frame: an
 * 8-byte little-endian body length followed by a tunnelIOBlock written with the service's codec.
 * execute sends one command tagged with a fresh CommandId, then blocks in a local event loop. The
 * loop ends when handleRead, through takeFrame and handleMessage, stores the matching Response in
 * mAnswer, when the socket disconnects, or when the timer fires. Packet messages that arrive
 * meanwhile, or outside any command, go out through packetReceived. A frame length outside
 * 0..kMaxBodySize makes fail record mBrokenStream and abort the socket, and lostReason later
 * reports that reason.
 */
#include "serviceconnection.h"

#include "tunnelpacket.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QDataStream>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

namespace {

// Size of the length prefix: send reserves it and takeFrame reads it back.
constexpr int kHeaderSize = 8;

// The service sends no larger body; a larger or negative length means the
// stream is not what it should be.
constexpr qint64 kMaxBodySize = 16 * 1024 * 1024;

// A throwaway command is built only to get the type's printable name for error messages.
QString typeName(tunnelCommand::CommandType type)
{
    return tunnelCommand(type).getTypeString();
}

} // namespace

serviceConnection::serviceConnection(QObject *parent) : QObject(parent), mSocket(new QLocalSocket(this))
{
    connect(mSocket, &QLocalSocket::readyRead, this, &serviceConnection::handleRead);
    connect(mSocket, &QLocalSocket::disconnected, this, &serviceConnection::handleDisconnected);
}

serviceConnection::~serviceConnection() = default;

bool serviceConnection::connectToService(int timeoutMs)
{
    mSocket->connectToServer(QLatin1String(kServiceSocket));
    if (mSocket->waitForConnected(timeoutMs))
        return true;
    mError = QStringLiteral("cannot connect to %1: %2").arg(QLatin1String(kServiceSocket), connectError());
    // abort drops the failed attempt at once instead of leaving it pending.
    mSocket->abort();
    return false;
}

// QLocalSocket's own texts name its functions rather than the cause.
QString serviceConnection::connectError() const
{
    switch (mSocket->error()) {
    case QLocalSocket::ServerNotFoundError:
        return QStringLiteral("the socket does not exist (is OrbisClientTunService running?)");
    case QLocalSocket::ConnectionRefusedError:
        return QStringLiteral("nothing listens on the socket (is OrbisClientTunService running?)");
    case QLocalSocket::SocketAccessError:
        return QStringLiteral("permission denied (with socketGroup set, only root and the group's members "
                              "may connect)");
    case QLocalSocket::SocketTimeoutError:
        return QStringLiteral("no connection within the time limit");
    default:
        return mSocket->errorString();
    }
}

bool serviceConnection::isConnected() const
{
    return mSocket->state() == QLocalSocket::ConnectedState;
}

void serviceConnection::disconnectFromService()
{
    if (mSocket->state() == QLocalSocket::UnconnectedState)
        return;
    mSocket->disconnectFromServer();
    // Waits at most 1 s for the close to finish, and only when disconnectFromServer did not
    // complete it at once.
    if (mSocket->state() != QLocalSocket::UnconnectedState)
        mSocket->waitForDisconnected(1000);
}

bool serviceConnection::execute(tunnelCommand::CommandType type, const QVariantMap &parameters, int timeoutMs,
                                QVariantMap *answer)
{
    const QString name = typeName(type);
    if (!isConnected()) {
        mError = name + QStringLiteral(": not connected to the service");
        return false;
    }
    tunnelCommand command(type);
    command.mParameters = parameters;
    // Pre-increment: the first command carries CommandId 1, and mLastCommandId then names the only
    // id handleMessage accepts as an answer.
    command.mParameters.insert(QLatin1String(tunnelParameters::CommandId), QVariant::fromValue(++mLastCommandId));
    // Clears any leftover answer so the wait below ends only on this command's response.
    mAnswer.reset();
    send(command);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &serviceConnection::answered, &loop, &QEventLoop::quit);
    connect(this, &serviceConnection::disconnected, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    // Skips the loop when an answer is already stored or the connection is gone, since then no
    // answered or disconnected signal would come to end it before the timeout.
    if (!mAnswer && isConnected())
        loop.exec();

    if (!mAnswer) {
        mError = isConnected() ? name + QStringLiteral(": no answer within %1 ms").arg(timeoutMs)
                               : name + QStringLiteral(": ") + lostReason();
        return false;
    }
    // Moving out empties mAnswer, so a later call never sees this response.
    const std::unique_ptr<tunnelIOBlock> response = std::move(mAnswer);
    if (response->mType != tunnelResponse::Ok) {
        const QString info = response->mParameters.value(QLatin1String(tunnelParameters::ErrorInfo)).toString();
        mError = name + QStringLiteral(" failed: ") + (info.isEmpty() ? QStringLiteral("(no reason given)") : info);
        return false;
    }
    if (answer)
        *answer = response->mParameters;
    return true;
}

QString serviceConnection::lostReason() const
{
    return mBrokenStream.isEmpty() ? QStringLiteral("the service closed the connection") : mBrokenStream;
}

void serviceConnection::sendPacket(const QByteArray &packet)
{
    tunnelPacket message(tunnelPacket::NetPacket);
    message.mParameters.insert(QLatin1String(tunnelParameters::PacketBody), packet);
    send(message);
}

qint64 serviceConnection::bytesToWrite() const
{
    return mSocket->bytesToWrite();
}

void serviceConnection::send(tunnelIOBlock &block)
{
    // The first 8 bytes are zero-filled room for the length, which is known only after the body is
    // streamed. The stream is scoped so it is finished before frame.size() is read.
    QByteArray frame(kHeaderSize, '\0');
    {
        QDataStream stream(&frame, QIODevice::WriteOnly);
        stream.device()->seek(kHeaderSize);
        putIOBlockToDataStream(stream, &block);
    }
    // Example: a 40-byte body gives a 48-byte frame whose first 8 bytes hold 40, little-endian.
    qToLittleEndian<qint64>(frame.size() - kHeaderSize, frame.data());
    mSocket->write(frame);
}

void serviceConnection::handleRead()
{
    mInput += mSocket->readAll();
    // Decodes every complete frame now buffered. isConnected ends the loop once fail has aborted
    // the socket.
    while (isConnected() && takeFrame()) {
    }
}

// Decodes the frame at the front of the input, if it is complete; false when
// there is none (yet).
bool serviceConnection::takeFrame()
{
    if (mInput.size() < kHeaderSize)
        return false;
    const qint64 length = qFromLittleEndian<qint64>(mInput.constData());
    // Checked before waiting for the body, so a garbled header fails at once instead of waiting
    // for up to 2^63 bytes.
    if (length < 0 || length > kMaxBodySize) {
        fail(QStringLiteral("the service sent a frame of %1 bytes; closing the connection").arg(length));
        return false;
    }
    if (mInput.size() - kHeaderSize < length)
        return false;
    // The int casts hold because length is at most kMaxBodySize here.
    const QByteArray body = mInput.mid(kHeaderSize, int(length));
    mInput.remove(0, kHeaderSize + int(length));
    QDataStream stream(body);
    // The frame's bytes are already removed, so the next frame starts at the front whatever the
    // codec returns. A null block is ignored by handleMessage.
    handleMessage(std::unique_ptr<tunnelIOBlock>(getIOBlockFromDataStream(stream)));
    return true;
}

void serviceConnection::handleMessage(std::unique_ptr<tunnelIOBlock> message)
{
    if (!message)
        return;
    if (message->mClass == tunnelIOBlock::Packet) {
        const QByteArray packet = message->mParameters.value(QLatin1String(tunnelParameters::PacketBody)).toByteArray();
        // Packets with an empty body are not passed on.
        if (!packet.isEmpty())
            emit packetReceived(packet);
        return;
    }
    // Only the command waiting for an answer is of interest; a late answer to
    // one that timed out is dropped.
    if (message->mClass == tunnelIOBlock::Response
        && message->mParameters.value(QLatin1String(tunnelParameters::CommandId)).toUInt() == mLastCommandId) {
        mAnswer = std::move(message);
        emit answered();
    }
}

void serviceConnection::fail(const QString &reason)
{
    // mInput is cleared so no later read decodes leftover bytes of the broken stream.
    mBrokenStream = reason;
    mInput.clear();
    mSocket->abort();
}

void serviceConnection::handleDisconnected()
{
    // Relayed so that execute's wait and the tool's own handlers can react to the loss.
    emit disconnected();
}
