#ifndef UPCOMMAND_H
#define UPCOMMAND_H

#include "serviceconnection.h"
#include "upoptions.h"

#include <QEventLoop>
#include <QObject>
#include <QUdpSocket>

// `orbis-tunctl up`: a plain, unencrypted tunnel for lab set-ups and tests.
// It opens and configures a tunnel on the running service and relays every
// packet between the service and a UDP peer, one datagram per IP packet,
// until SIGINT or SIGTERM; then it removes the configuration and closes the
// tunnel. Only datagrams from the peer's address and port are taken in.
class upCommand : public QObject
{
    Q_OBJECT
public:
    explicit upCommand(const upOptions &options, QObject *parent = nullptr);

    // The exit status.
    int run();

private slots:
    void handleServicePacket(const QByteArray &packet);
    void handleDatagrams();
    void handleServiceLost();
    void handleStop();

private:
    bool setUp();
    bool takeDown();

    upOptions mOptions;
    serviceConnection mConnection;
    QUdpSocket mPeerSocket;
    QString mDeviceName;
    QEventLoop mRelayLoop;
    bool mStopping = false;
    quint64 mPacketsToPeer = 0;
    quint64 mPacketsFromPeer = 0;
    quint64 mPacketsDropped = 0;
};

#endif
