#include "tundevice.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <unistd.h>

bool tunDevice::readPacket(QByteArray &packet)
{
    if (mReadQueue.isEmpty())
        return false;
    // A full queue had switched reading off; taking one packet makes room.
    if (mReadQueue.size() == kMaxQueuedPackets)
        mReadNotifier->setEnabled(true);
    packet = mReadQueue.takeFirst();
    return true;
}

bool tunDevice::writePacket(const QByteArray &packet)
{
    if (mWriteQueue.size() >= kMaxQueuedPackets) {
        qCritical().noquote().nospace() << "Packet queue full, droping packet";
        return true;
    }
    if (mWriteQueue.isEmpty() && mPendingWrite.isEmpty() && mWriteNotifier) {
        const ssize_t written = ::write(mFd, packet.constData(), size_t(packet.size()));
        if (written >= 0 || errno != EAGAIN)
            return true;
    }
    mWriteQueue.append(packet);
    if (mWriteQueue.size() == 1) {
        if (!mWriteNotifier) {
            qCritical().noquote().nospace() << "Unable to set";
            return false;
        }
        mWriteNotifier->setEnabled(true);
    }
    return true;
}

// Drains the descriptor until it is empty or the queue is full. The kernel
// keeps what is not read, and drops packets once its own queue overflows:
// that is how a client that does not keep up slows the traffic down.
void tunDevice::handleReadNotify()
{
    for (;;) {
        const ssize_t length = ::read(mFd, mReadBuffer.data(), size_t(mReadBuffer.size()));
        if (length > 0) {
            mReadQueue.append(QByteArray(mReadBuffer.constData(), int(length)));
            if (mReadQueue.size() >= kMaxQueuedPackets) {
                mReadNotifier->setEnabled(false);
                break;
            }
            continue;
        }
        const int error = errno;
        if (length == 0) {
            qDebug().noquote().nospace() << "EOF while read from TUN device";
        } else if (error != EAGAIN) {
            qDebug().noquote().nospace() << "Error read from TUN device (" << strerror(error) << ")";
            // The interface was deleted under the descriptor: it reports an
            // error to every poll from now on, and reading on would spin.
            if (error == EBADFD)
                mReadNotifier->setEnabled(false);
        }
        break;
    }
    emit packetReadyForReading();
}

void tunDevice::handleWriteNotify()
{
    for (;;) {
        if (mPendingWrite.isEmpty()) {
            if (mWriteQueue.isEmpty()) {
                mWriteNotifier->setEnabled(false);
                return;
            }
            mPendingWrite = mWriteQueue.takeFirst();
        }
        const ssize_t written = ::write(mFd, mPendingWrite.constData(), size_t(mPendingWrite.size()));
        if (written < 0) {
            // The descriptor says when it takes packets again, so the packet
            // in hand waits for that. Other errors are about this packet or
            // the interface; retrying them while the descriptor still
            // reports writable would only spin.
            const int error = errno;
            if (error == EAGAIN)
                return;
            qDebug().noquote().nospace() << "Error write to TUN device (" << strerror(error) << ")";
            mPendingWrite.clear();
            return;
        }
        if (written < mPendingWrite.size())
            qDebug().noquote().nospace() << "Write of " << mPendingWrite.size()
                                         << " bytes to TUN device failed, written only " << written
                                         << " bytes from buffer";
        mPendingWrite.clear();
    }
}
