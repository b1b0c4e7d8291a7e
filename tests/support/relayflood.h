#ifndef RELAYFLOOD_H
#define RELAYFLOOD_H

// Flooding a client's tunnel from the kernel side, and the check that the
// relay still delivers afterwards. The peer address is one routed into the
// client's TUN interface (kernelnet.h sets it up).
//
//     relayFlood::sendRound(flood, payload, kPeer, 5001);     // 200 datagrams
//     const QByteArray marker = relayFlood::marker(client, flood, kPeer, 5002);
//     QCOMPARE(ipPackets::udpPayload(marker), QByteArray("marker"));

#include "ippackets.h"
#include "tunnelclient.h"

#include <QHostAddress>
#include <QUdpSocket>

namespace relayFlood {

constexpr int kDatagramsPerRound = 200;

inline void sendRound(QUdpSocket &sender, const QByteArray &payload, const QHostAddress &peer, quint16 port)
{
    for (int i = 0; i < kDatagramsPerRound; ++i)
        sender.writeDatagram(payload, peer, port);
}

// Sends the datagram "marker" to the port again and again until the client
// receives one through its tunnel: that packet, or an empty array when none
// arrived within timeoutMs.
inline QByteArray marker(TunnelClient &client, QUdpSocket &sender, const QHostAddress &peer, quint16 port,
                         int timeoutMs = 60000)
{
    QByteArray received;
    client.waitUntil(
        [&] {
            sender.writeDatagram("marker", peer, port);
            received = ipPackets::udpTo(client.takePackets(), port);
            return !received.isEmpty();
        },
        timeoutMs);
    return received;
}

} // namespace relayFlood

#endif
