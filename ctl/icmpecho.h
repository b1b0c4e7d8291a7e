#ifndef ICMPECHO_H
#define ICMPECHO_H

#include <QByteArray>
#include <QHostAddress>

// ICMP echo over bare IPv4 packets, as they pass through a tunnel: the
// request the admin tool writes into it and the test of the kernel's reply.
namespace icmpEcho {

// A complete IPv4 echo request with both checksums right.
QByteArray request(const QHostAddress &source, const QHostAddress &destination, quint16 identifier,
                   quint16 sequence, const QByteArray &payload);

// True when packet is the intact reply to request: addresses swapped,
// identifier, sequence and payload the same, both checksums right.
bool isReplyTo(const QByteArray &packet, const QByteArray &request);

} // namespace icmpEcho

#endif
