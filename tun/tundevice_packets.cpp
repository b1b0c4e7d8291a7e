#include "tundevice.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

namespace {

// Spare arrays hold a full Ethernet-sized packet; a bigger packet gets an
// array of its own, given back after use. The spares cover bursts of up to
// 256 packets and keep at most 512 KiB.
constexpr int kSparePacketCapacity = 2048;
constexpr int kMaxSparePackets = 256;

} // namespace

// The array the caller passes in held its previous packet, which it is done
// with: its storage is kept for a packet still to be read.
bool tunDevice::readPacket(QByteArray &packet)
{
    if (mReadQueue.isEmpty())
        return false;
    // A full queue had switched reading off; taking one packet makes room.
    if (mReadQueue.size() == kMaxQueuedPackets)
        mReadNotifier->setEnabled(true);
    keepSparePacket(packet);
    packet.swap(mReadQueue.first());
    mReadQueue.removeFirst();
    return true;
}

void tunDevice::keepSparePacket(QByteArray &packet)
{
    if (packet.capacity() != kSparePacketCapacity || mSparePackets.size() >= kMaxSparePackets)
        return;
    mSparePackets.append(QByteArray());
    mSparePackets.last().swap(packet);
}

// An array of a spare's size, on spare storage when there is some.
QByteArray tunDevice::takeSparePacket()
{
    QByteArray packet;
    if (!mSparePackets.isEmpty()) {
        packet.swap(mSparePackets.last());
        mSparePackets.removeLast();
    } else {
        packet.reserve(kSparePacketCapacity);
    }
    packet.resize(kSparePacketCapacity);
    return packet;
}

// A packet with nothing waiting before it goes to the descriptor at once:
// a TUN write does not block, so the queue is only for what the descriptor
// refuses for the moment. Queueing every packet for the write notifier
// instead would let one read of a client's bulk output overflow the queue.
bool tunDevice::writePacket(const QByteArray &packet)
{
    return writePacket(packet.constData(), packet.size());
}

bool tunDevice::writePacket(const char *packet, int size)
{
    if (mWriteQueue.size() >= kMaxQueuedPackets) {
        qCritical().noquote().nospace() << "Packet queue full, droping packet";
        return true;
    }
    if (mWriteNotifier && mWriteQueue.isEmpty() && mPendingWrite.isEmpty() && writeToDevice(packet, size))
        return true;
    mWriteQueue.append(QByteArray(packet, size));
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
        QByteArray packet;
        int error = 0;
        const ssize_t length = readFromDevice(packet, error);
        if (length > 0) {
            mReadQueue.append(packet);
            if (mReadQueue.size() >= kMaxQueuedPackets) {
                mReadNotifier->setEnabled(false);
                break;
            }
            continue;
        }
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

// Reads one packet straight into spare storage; only the rest of a packet
// larger than that lands in the read buffer and is joined to its start.
ssize_t tunDevice::readFromDevice(QByteArray &packet, int &error)
{
    packet = takeSparePacket();
    iovec parts[] = {{packet.data(), size_t(packet.size())}, {mReadBuffer.data(), size_t(mReadBuffer.size())}};
    const ssize_t length = ::readv(mFd, parts, 2);
    error = errno;
    if (length <= 0) {
        keepSparePacket(packet);
        return length;
    }
    if (length <= kSparePacketCapacity) {
        packet.resize(int(length));
        return length;
    }
    QByteArray whole(int(length), Qt::Uninitialized);
    memcpy(whole.data(), packet.constData(), size_t(kSparePacketCapacity));
    memcpy(whole.data() + kSparePacketCapacity, mReadBuffer.constData(), size_t(length) - kSparePacketCapacity);
    keepSparePacket(packet);
    packet.swap(whole);
    return length;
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
        if (!writeToDevice(mPendingWrite.constData(), mPendingWrite.size()))
            return;
        mPendingWrite.clear();
    }
}

// Writes one packet. False only when the descriptor cannot take it for now
// (EAGAIN): it then says when it can, and the packet waits for that. A packet
// written short or refused otherwise is done with: the error is about the
// packet or the interface, and retrying while the descriptor still reports
// writable would only spin.
bool tunDevice::writeToDevice(const char *packet, int size)
{
    const ssize_t written = ::write(mFd, packet, size_t(size));
    if (written < 0) {
        const int error = errno;
        if (error == EAGAIN)
            return false;
        qDebug().noquote().nospace() << "Error write to TUN device (" << strerror(error) << ")";
    } else if (written < size) {
        qDebug().noquote().nospace() << "Write of " << size << " bytes to TUN device failed, written only "
                                     << written << " bytes from buffer";
    }
    return true;
}
