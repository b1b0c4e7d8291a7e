#include "commandinterfaceinstance.h"

#include "logging.h"
#include "peercredentials.h"
#include "tundevice.h"
#include "tunnelioblock.h"
#include "tunnelresponse.h"

#include <QDebug>
#include <QtEndian>

#include <memory>

#include <sys/socket.h>

namespace {

// Who connected, so that the log shows who did what on the connection.
QString peerText(const QLocalSocket *socket)
{
    const peerCredentials peer = peerCredentials::of(int(socket->socketDescriptor()));
    if (!peer.valid)
        return QStringLiteral(" (peer unknown)");
    return QStringLiteral(" (peer uid %1, pid %2)").arg(peer.uid).arg(peer.pid);
}

void recycleBuffer(QByteArray &buffer)
{
    constexpr int kRetainedBufferCapacity = commandInterfaceInstance::kRetainedBufferCapacity;
    if (buffer.capacity() > kRetainedBufferCapacity)
        buffer = QByteArray();
    buffer.reserve(kRetainedBufferCapacity);
    buffer.resize(0);
}

} // namespace

commandInterfaceInstance::commandInterfaceInstance(QLocalSocket *socket, QObject *parent)
    : QObject(parent),
      mSocket(socket),
      mLogPrefix(QStringLiteral("  Ix%1 ").arg(quintptr(this), 16, 16, QLatin1Char('0'))),
      mLogBudget(mLogPrefix),
      mReadBlockDevice(&mReadBlockBuffer),
      mReadBlockStream(&mReadBlockDevice),
      mWriteBlockDevice(&mWriteBlockBuffer),
      mWriteBlockStream(&mWriteBlockDevice)
{
    qDebug().noquote().nospace() << mLogPrefix << " New connection started. Awaiting commands on connection"
                                 << peerText(mSocket);
    mReadBlockDevice.open(QIODevice::ReadOnly);
    mWriteBlockDevice.open(QIODevice::WriteOnly);
    mSocket->setParent(this);
    connect(mSocket, &QLocalSocket::readyRead, this, &commandInterfaceInstance::handleRead);
    connect(mSocket, &QLocalSocket::bytesWritten, this, &commandInterfaceInstance::handleWrite);
    connect(mSocket, &QLocalSocket::disconnected, this, &commandInterfaceInstance::handleDisconnect);
    connect(mSocket, &QLocalSocket::errorOccurred, this, &commandInterfaceInstance::handleSocketError);
}

commandInterfaceInstance::~commandInterfaceInstance()
{
    const logBudget::scope logScope(mLogBudget);
    qDebug().noquote().nospace() << mLogPrefix << " Command interface connection destroying";
    if (mSocket) {
        // What the socket reports from now on is no longer this connection's business.
        disconnect(mSocket, nullptr, this, nullptr);
        if (mSocket->state() != QLocalSocket::UnconnectedState)
            mSocket->disconnectFromServer();
        mSocket->deleteLater();
        mSocket = nullptr;
    }
    delete mTunDevice;
    mTunDevice = nullptr;
    qDeleteAll(mBlocksToSend);
    mBlocksToSend.clear();
}

Q_LOGGING_CATEGORY(lcInteractions, "orbis.cmdint.interactions")

bool commandInterfaceInstance::interactionsDebug() const
{
    const Logger *logger = Logger::globalInstance();
    return logger && logger->mInteractionsDebug && lcInteractions().isDebugEnabled();
}

// Takes everything the socket holds in one read, then frames it: complete
// bodies are handled where they lie, the part of a body still growing is
// collected in the block buffer, the part of a header waits in the input.
void commandInterfaceInstance::handleRead()
{
    const logBudget::scope logScope(mLogBudget);
    if (!takeSocketInput())
        return;
    while (frameInput()) {
        if (isOutputOverrun()) {
            qWarning().noquote().nospace() << mLogPrefix
                                           << " Peer doesn't read its responses, closing interface connection";
            closeConnection();
            return;
        }
    }
    keepUnframedInput();
}

// Appends what the socket holds to the input. A short read keeps what came:
// dropping bytes in the middle of the stream would break its framing.
bool commandInterfaceInstance::takeSocketInput()
{
    const qint64 wanted = mSocket->bytesAvailable();
    if (wanted <= 0)
        return false;
    const int kept = mInput.size();
    mInput.resize(kept + int(wanted));
    const qint64 got = mSocket->read(mInput.data() + kept, wanted);
    if (got != wanted) {
        qDebug().noquote().nospace() << mLogPrefix << " Error occurred while reading command. Unable to read "
                                     << wanted << " from local socket (pipe)";
        mInput.resize(kept + int(qMax<qint64>(got, 0)));
    }
    return got > 0;
}

// Takes the next step the input allows: a header, a whole body, or a part of
// a body. False when the input holds no further step.
bool commandInterfaceInstance::frameInput()
{
    if (mReadBlockSize == 0)
        return readFrameHeader();
    const qint64 left = mInput.size() - mInputOffset;
    if (left == 0)
        return false;
    const char *bytes = mInput.constData() + mInputOffset;
    if (mReadBlockBytesRead == 0 && left >= mReadBlockSize) {
        const qint64 size = mReadBlockSize;
        mInputOffset += int(size);
        mReadBlockSize = 0;
        processBody(bytes, size);
        return true;
    }
    const qint64 part = qMin(mReadBlockSize, left);
    mReadBlockBuffer.append(bytes, int(part));
    mInputOffset += int(part);
    mReadBlockBytesRead += part;
    mReadBlockSize -= part;
    if (mReadBlockSize > 0) {
        if (interactionsDebug())
            qCDebug(lcInteractions).noquote().nospace()
                << mLogPrefix << " Read block part " << mReadBlockBytesRead << " bytes complete, still to go "
                << mReadBlockSize << " bytes";
        return false;
    }
    processBody(mReadBlockBuffer.constData(), mReadBlockBuffer.size());
    recycleBuffer(mReadBlockBuffer);
    mReadBlockBytesRead = 0;
    return true;
}

// Takes a frame header once all of its bytes are there. False when there is
// none yet, or when it announced a length no frame may have.
bool commandInterfaceInstance::readFrameHeader()
{
    if (mInput.size() - mInputOffset < kFrameHeaderSize)
        return false;
    const qint64 length = qFromLittleEndian<qint64>(mInput.constData() + mInputOffset);
    mInputOffset += int(kFrameHeaderSize);
    if (interactionsDebug())
        qCDebug(lcInteractions).noquote().nospace()
            << mLogPrefix << " Read header for a block of " << length << " bytes";
    if (length < 0 || length > kMaxFrameBodySize) {
        rejectFrame(length);
        return false;
    }
    // A zero length is an empty body: no message, and the next header follows.
    mReadBlockSize = length;
    mReadBlockBytesRead = 0;
    return true;
}

// What is left is less than a header: it moves to the front of the input,
// whose storage is kept for the next read unless one read made it large.
void commandInterfaceInstance::keepUnframedInput()
{
    mInput.remove(0, mInputOffset);
    mInputOffset = 0;
    if (mInput.capacity() > kRetainedInputCapacity)
        mInput.squeeze();
}

// Nothing after a header like this can be framed again: drop the connection
// without reading or allocating anything more for it.
void commandInterfaceInstance::rejectFrame(qint64 length)
{
    qWarning().noquote().nospace() << mLogPrefix << " Invalid block size " << length
                                   << " in header, closing interface connection";
    closeConnection();
}

// Drops the connection at once, unsent output included; its destruction
// deconfigures and closes the tunnel as for a client that went away.
void commandInterfaceInstance::closeConnection()
{
    disconnect(mSocket, nullptr, this, nullptr);
    mSocket->abort();
    deleteLater();
}

// A whole body, where it lies: a packet message goes straight to the device;
// every other body, and every body while interactions are logged in full, is
// decoded from the block buffer into a message and dispatched.
void commandInterfaceInstance::processBody(const char *body, qint64 size)
{
    const bool logged = interactionsDebug();
    if (logged)
        qCDebug(lcInteractions).noquote().nospace() << mLogPrefix << " Read whole block with " << size << " bytes";
    const char *packet = nullptr;
    int packetSize = 0;
    if (!logged && getPacketFromBody(body, size, packet, packetSize)) {
        relayToDevice(packet, packetSize);
        return;
    }
    // The decoder reads the block buffer; a body framed where it lay in the
    // input is copied there first.
    if (body != mReadBlockBuffer.constData())
        mReadBlockBuffer.append(body, int(size));
    mReadBlockDevice.seek(0);
    mReadBlockStream.resetStatus();
    decodeStatus status;
    const std::unique_ptr<tunnelIOBlock> block(getIOBlockFromDataStream(mReadBlockStream, &status));
    recycleBuffer(mReadBlockBuffer);
    if (!block)
        return;
    if (status == decodeStatus::Partial)
        qWarning().noquote().nospace() << mLogPrefix << " Message body partly undecodable, the rest is ignored";
    if (logged)
        qCDebug(lcInteractions).noquote().nospace()
            << mLogPrefix << "+++++   RECEIVED    +++++\n" << block->toString();
    dispatch(block.get());
}

void commandInterfaceInstance::checkForBlockToSend()
{
    handleWrite(0);
}

void commandInterfaceInstance::sendResponse(tunnelResponse *response)
{
    mBlocksToSend.append(response);
    checkForBlockToSend();
}

// The send pump: frames leave in queue order, each built only once the one
// before it has been handed to the socket completely. Called with 0 to start
// sending; a frame in progress then waits for the socket's bytesWritten.
void commandInterfaceInstance::handleWrite(qint64 aBytesWritten)
{
    const logBudget::scope logScope(mLogBudget);
    if (aBytesWritten > 0 || mWriteBlockBuffer.isEmpty())
        sendQueuedFrames();
    if (aBytesWritten > 0 && mRelayPaused && hasRoomForPackets()) {
        mRelayPaused = false;
        handleTunReadReady();
    }
}

void commandInterfaceInstance::sendQueuedFrames()
{
    forever {
        if (mWriteBlockBuffer.isEmpty()) {
            if (mBlocksToSend.isEmpty())
                return;
            startNextFrame();
        }
        if (!writeFramePart())
            return;
    }
}

// Hands the gathered packet frames to the socket, or puts them behind the
// frame in progress, which continues on the next bytesWritten. Nothing is
// queued as a message while packet frames are gathered, so they keep their
// place in the order of the output.
void commandInterfaceInstance::sendPacketFrames()
{
    if (mPacketFrames.isEmpty())
        return;
    if (!mWriteBlockBuffer.isEmpty()) {
        mWriteBlockBuffer.append(mPacketFrames);
        mWriteBlockBytesLeft += mPacketFrames.size();
        recycleBuffer(mPacketFrames);
        return;
    }
    mWriteBlockBuffer.swap(mPacketFrames);
    mWriteBlockBytesLeft = mWriteBlockBuffer.size();
    mWriteBlockBytesWritten = 0;
    if (mSocket->bytesToWrite() == 0)
        writeToKernel();
    if (mWriteBlockBytesLeft > 0)
        writeFramePart();
    else
        recycleBuffer(mWriteBlockBuffer);
}

// With nothing waiting in the socket object's own buffer, the frames in
// progress go to the kernel at once: no copy into that buffer and no round
// of the event loop before the write. What the kernel does not take, or
// everything after an error (which the socket object then finds and reports
// itself), goes through the socket object behind it, so the order holds.
void commandInterfaceInstance::writeToKernel()
{
    const qintptr descriptor = mSocket->socketDescriptor();
    if (descriptor < 0)
        return;
    const ssize_t sent = ::send(int(descriptor), mWriteBlockBuffer.constData() + mWriteBlockBytesWritten,
                                size_t(mWriteBlockBytesLeft), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0)
        return;
    mWriteBlockBytesWritten += sent;
    mWriteBlockBytesLeft -= sent;
}

// Takes the oldest message off the queue and builds its frame in place: the
// body after room for the header, then the body length into that room.
void commandInterfaceInstance::startNextFrame()
{
    const std::unique_ptr<tunnelIOBlock> block(mBlocksToSend.takeFirst());
    if (interactionsDebug())
        qCDebug(lcInteractions).noquote().nospace()
            << mLogPrefix << "+++++    SENDING    +++++\n" << block->toString();
    mWriteBlockBuffer.resize(int(kFrameHeaderSize));
    mWriteBlockDevice.seek(kFrameHeaderSize);
    mWriteBlockStream.resetStatus();
    putIOBlockToDataStream(mWriteBlockStream, block.get());
    const qint64 bodySize = mWriteBlockBuffer.size() - kFrameHeaderSize;
    qToLittleEndian<qint64>(bodySize, mWriteBlockBuffer.data());
    mWriteBlockBytesLeft = mWriteBlockBuffer.size();
    mWriteBlockBytesWritten = 0;
}

// Hands the rest of the frame in progress to the socket. True when the frame
// is complete and the next one may follow.
bool commandInterfaceInstance::writeFramePart()
{
    const qint64 written = mSocket->write(mWriteBlockBuffer.constData() + mWriteBlockBytesWritten,
                                          mWriteBlockBytesLeft);
    if (written < 0) {
        qCritical().noquote().nospace() << mLogPrefix << "Error while writing to local socket";
        return false;
    }
    if (written == 0)
        return false;
    if (interactionsDebug())
        qCDebug(lcInteractions).noquote().nospace()
            << mLogPrefix << "Written " << written << " bytes to local socket";
    mWriteBlockBytesWritten += written;
    mWriteBlockBytesLeft -= written;
    if (mWriteBlockBytesLeft > 0) {
        if (interactionsDebug())
            qCDebug(lcInteractions).noquote().nospace() << mLogPrefix << "Sent block part " << mWriteBlockBytesWritten
                                                        << " bytes, still to go " << mWriteBlockBytesLeft << " bytes";
        return false;
    }
    if (interactionsDebug())
        qCDebug(lcInteractions).noquote().nospace()
            << mLogPrefix << "Sent whole block with " << mWriteBlockBytesWritten << " bytes";
    recycleBuffer(mWriteBlockBuffer);
    return true;
}

// Unsent output: queued messages, the rest of the frame in progress, and what
// the socket still buffers.
bool commandInterfaceInstance::hasRoomForPackets() const
{
    return mBlocksToSend.size() < kMaxUnsentBlocks
           && mWriteBlockBytesLeft + mPacketFrames.size() + mSocket->bytesToWrite() < kMaxUnsentBytes;
}

bool commandInterfaceInstance::isOutputOverrun() const
{
    return mBlocksToSend.size() > kMaxUnreadBlocks
           || mWriteBlockBytesLeft + mSocket->bytesToWrite() > kMaxUnreadBytes;
}

void commandInterfaceInstance::handleDisconnect()
{
    const logBudget::scope logScope(mLogBudget);
    qDebug().noquote().nospace() << mLogPrefix << " Peer closed interface connection";
    deleteLater();
}

void commandInterfaceInstance::handleSocketError(QLocalSocket::LocalSocketError aError)
{
    const logBudget::scope logScope(mLogBudget);
    if (aError == QLocalSocket::PeerClosedError)
        return;
    qDebug().noquote().nospace() << mLogPrefix << "Error on command interface local socket (pipe) (" << aError << ")";
    mSocket->disconnectFromServer();
}
