#include "commandinterfaceinstance.h"

#include "tundevice.h"
#include "tunnelcommand.h"
#include "tunnelpacket.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QDebug>

#include <memory>

namespace {

// Looked up for every packet: built once rather than per lookup.
const QString kCommandIdKey = QLatin1String(tunnelParameters::CommandId);
const QString kPacketBodyKey = QLatin1String(tunnelParameters::PacketBody);

} // namespace

void commandInterfaceInstance::dispatch(tunnelIOBlock *block)
{
    switch (block->mClass) {
    case tunnelIOBlock::Command: {
        const uint commandId = block->mParameters.value(kCommandIdKey).toUInt();
        tunnelResponse *response = processCommand(static_cast<tunnelCommand *>(block));
        response->mParameters.insert(kCommandIdKey, QVariant::fromValue(commandId));
        sendResponse(response);
        break;
    }
    case tunnelIOBlock::Packet:
        dispatchPacket(block);
        break;
    default:
        // Responses are the service's to send; one from the client means nothing.
        break;
    }
}

void commandInterfaceInstance::dispatchPacket(tunnelIOBlock *block)
{
    const QByteArray packet = block->mParameters.value(kPacketBodyKey).toByteArray();
    relayToDevice(packet.constData(), packet.size());
}

void commandInterfaceInstance::relayToDevice(const char *packet, int size)
{
    if (size == 0)
        return;
    if (!mTunDevice) {
        if (interactionsDebug())
            qCDebug(lcInteractions).noquote().nospace()
                << mLogPrefix << " Can't write packet until there is no tunnel device created";
        return;
    }
    if (!mTunDevice->writePacket(packet, size)) {
        qCritical().noquote().nospace() << mLogPrefix
                                        << "Unable to write packet to TUN device, closing interface connection";
        deleteLater();
    }
}

tunnelResponse *commandInterfaceInstance::processCommand(tunnelCommand *command)
{
    switch (command->mType) {
    case tunnelCommand::OpenTun: {
        if (mTunDevice) {
            qDebug().noquote().nospace() << mLogPrefix << "TUN device already exists";
            return tunnelResponse::failed("Tunnel already open");
        }
        // Owned here until it is open; a Qt child of the connection from then on.
        std::unique_ptr<tunDevice> device(new tunDevice(QStringLiteral("ntun2"), this));
        connect(device.get(), &tunDevice::packetReadyForReading, this, &commandInterfaceInstance::handleTunReadReady);
        qDebug().noquote().nospace() << mLogPrefix << "TUN interface created";
        if (!device->openDevice(command)) {
            device.reset();
            qDebug().noquote().nospace() << mLogPrefix << "Unable to open TUN device";
            return tunnelResponse::failed("Failed to open tunnel device");
        }
        mTunDevice = device.release();
        qDebug().noquote().nospace() << mLogPrefix << "TUN device opened";
        auto *response = new tunnelResponse(tunnelResponse::Ok);
        response->mParameters.insert(QLatin1String(tunnelParameters::OpenedTunnelName), mTunDevice->deviceName());
        return response;
    }
    case tunnelCommand::CloseTun:
        if (!mTunDevice)
            return tunnelResponse::failed("Tunnel wasn't open");
        delete mTunDevice;
        mTunDevice = nullptr;
        qDebug().noquote().nospace() << mLogPrefix << "TUN interface destroyed";
        return new tunnelResponse(tunnelResponse::Ok);
    case tunnelCommand::ConfigureTun:
        if (!mTunDevice)
            return tunnelResponse::failed("ConfigureTun command while tunnel wasn't open");
        return mTunDevice->configure(command);
    case tunnelCommand::DeconfigureTun:
        if (!mTunDevice)
            return tunnelResponse::failed("DeconfigureTun command while tunnel wasn't open");
        return mTunDevice->deconfigure(false);
    default:
        return tunnelResponse::failed("Unknown command");
    }
}

// Moves the packets the device has read into the output, but only while the
// client keeps up: with too much output unsent the packets stay in the
// device, whose bounded queue then leaves the kernel to drop. The next
// bytesWritten that makes room calls this again. A burst of packets leaves
// in one write.
void commandInterfaceInstance::handleTunReadReady()
{
    const logBudget::scope logScope(mLogBudget);
    if (!mTunDevice)
        return;
    forever {
        if (!hasRoomForPackets()) {
            mRelayPaused = true;
            break;
        }
        if (!mTunDevice->readPacket(mTunPacket))
            break;
        queuePacket(mTunPacket);
    }
    sendPacketFrames();
}

// Gathers the packet's frame with the others of its burst. While messages
// wait in the queue, the packet goes behind them as a message too, and so
// does every packet while interactions are logged in full.
void commandInterfaceInstance::queuePacket(const QByteArray &packet)
{
    if (!mBlocksToSend.isEmpty() || interactionsDebug()) {
        auto *block = new tunnelPacket(tunnelPacket::NetPacket);
        block->mParameters.insert(kPacketBodyKey, packet);
        mBlocksToSend.append(block);
        checkForBlockToSend();
        return;
    }
    // A burst beyond what the buffer keeps goes in several writes.
    if (mPacketFrames.size() + kPacketFrameHeadSize + packet.size() > kRetainedBufferCapacity)
        sendPacketFrames();
    appendPacketFrame(mPacketFrames, packet.constData(), packet.size());
}
