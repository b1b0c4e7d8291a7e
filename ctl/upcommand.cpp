#include "upcommand.h"

#include "console.h"
#include "signalhandler.h"
#include "tunnelparameters.h"

#include <QNetworkDatagram>

namespace {

constexpr int kConnectTimeoutMs = 5000;
// The service waits up to 15 s for each tool it runs, and a configuration
// runs several.
constexpr int kCommandTimeoutMs = 90000;
// While the service does not take packets as fast as the peer sends them,
// up to this many bytes wait in the socket; datagrams beyond are dropped, as
// a router drops what it cannot forward.
constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024;

} // namespace

upCommand::upCommand(const upOptions &options, QObject *parent) : QObject(parent), mOptions(options) {}

int upCommand::run()
{
    // Packets the tunnel emits while it is being configured reach the peer too.
    connect(&mConnection, &serviceConnection::packetReceived, this, &upCommand::handleServicePacket);
    if (!setUp())
        return 1;
    connect(&mConnection, &serviceConnection::disconnected, this, &upCommand::handleServiceLost);
    connect(&mPeerSocket, &QUdpSocket::readyRead, this, &upCommand::handleDatagrams);
    // Until here SIGINT and SIGTERM simply end the tool, and the service
    // removes the tunnel of a client that has gone. From here on they start
    // the removal, queued: it waits for the service's answers, which the
    // signal handler must not hold up.
    SignalHandler signalHandler({SIGINT, SIGTERM}, nullptr);
    connect(&signalHandler, &SignalHandler::sigINT, this, &upCommand::handleStop, Qt::QueuedConnection);
    connect(&signalHandler, &SignalHandler::sigTERM, this, &upCommand::handleStop, Qt::QueuedConnection);
    console::print(QStringLiteral("%1 is up: %2").arg(mDeviceName, mOptions.summary()));
    console::print(QStringLiteral("Relaying packets with %1:%2 over UDP port %3; SIGINT or SIGTERM ends it")
                       .arg(mOptions.peerAddress().toString())
                       .arg(mOptions.peerPort())
                       .arg(mPeerSocket.localPort()));
    handleDatagrams();
    return mRelayLoop.exec();
}

// A tunnel whose configuration failed is closed again before the error is
// reported.
bool upCommand::setUp()
{
    if (!mPeerSocket.bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        console::error(QStringLiteral("cannot open a UDP socket: ") + mPeerSocket.errorString());
        return false;
    }
    if (!mConnection.connectToService(kConnectTimeoutMs)) {
        console::error(mConnection.errorString());
        return false;
    }
    QVariantMap answer;
    if (!mConnection.execute(tunnelCommand::OpenTun, {}, kCommandTimeoutMs, &answer)) {
        console::error(mConnection.errorString());
        return false;
    }
    mDeviceName = answer.value(QLatin1String(tunnelParameters::OpenedTunnelName)).toString();
    if (!mConnection.execute(tunnelCommand::ConfigureTun, mOptions.configureRequest(), kCommandTimeoutMs)) {
        console::error(mConnection.errorString());
        takeDown();
        return false;
    }
    return true;
}

// DeconfigureTun, then CloseTun even when that failed; true when both went through.
bool upCommand::takeDown()
{
    bool removed = true;
    for (const tunnelCommand::CommandType type : {tunnelCommand::DeconfigureTun, tunnelCommand::CloseTun}) {
        if (!mConnection.execute(type, {}, kCommandTimeoutMs)) {
            console::error(mConnection.errorString());
            removed = false;
        }
    }
    mConnection.disconnectFromService();
    return removed;
}

void upCommand::handleServicePacket(const QByteArray &packet)
{
    if (mPeerSocket.writeDatagram(packet, mOptions.peerAddress(), mOptions.peerPort()) == packet.size())
        ++mPacketsToPeer;
    else
        ++mPacketsDropped;
}

void upCommand::handleDatagrams()
{
    while (mPeerSocket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = mPeerSocket.receiveDatagram();
        if (datagram.senderAddress() != mOptions.peerAddress() || datagram.senderPort() != mOptions.peerPort()
            || datagram.data().isEmpty())
            continue;
        if (mStopping || mConnection.bytesToWrite() > kMaxQueuedBytes) {
            ++mPacketsDropped;
            continue;
        }
        mConnection.sendPacket(datagram.data());
        ++mPacketsFromPeer;
    }
}

void upCommand::handleServiceLost()
{
    if (mStopping)
        return;
    mStopping = true;
    console::error(mConnection.lostReason() + QStringLiteral("; the service removes the tunnel itself"));
    mRelayLoop.exit(1);
}

void upCommand::handleStop()
{
    if (mStopping)
        return;
    mStopping = true;
    console::print(QStringLiteral("Stopping: %1 packets to the peer, %2 from it, %3 dropped; removing %4")
                       .arg(mPacketsToPeer)
                       .arg(mPacketsFromPeer)
                       .arg(mPacketsDropped)
                       .arg(mDeviceName));
    const bool removed = takeDown();
    if (removed)
        console::print(QStringLiteral("%1 removed").arg(mDeviceName));
    mRelayLoop.exit(removed ? 0 : 1);
}
