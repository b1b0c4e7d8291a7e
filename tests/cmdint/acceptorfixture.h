#ifndef ACCEPTORFIXTURE_H
#define ACCEPTORFIXTURE_H

// Shared by the tests whose acceptor and connections live in the test's own
// process while clients reach them through real local sockets: connecting a
// client and finding the connection object that serves it, and the prefix
// of that connection's log lines.
//
//     using namespace acceptorFixture;
//     commandInterfaceAcceptor acceptor(nullptr);
//     QVERIFY(acceptor.startListening());
//     TunnelClient client;
//     commandInterfaceInstance *instance = connectClient(acceptor, client);
//     QVERIFY(instance);
//     QVERIFY(log.messages().contains(prefixOf(instance) + " Peer closed interface connection"));

#include "commandinterfaceacceptor.h"
#include "commandinterfaceinstance.h"
#include "tunnelclient.h"

namespace acceptorFixture {

// "  Ix" and the connection's address as 16 hex digits, then a space.
inline QString prefixOf(const QObject *instance)
{
    return QStringLiteral("  Ix%1 ").arg(quintptr(instance), 16, 16, QLatin1Char('0'));
}

// Connects the client; the connection object the acceptor made for it, or null.
inline commandInterfaceInstance *connectClient(commandInterfaceAcceptor &acceptor, TunnelClient &client)
{
    const int before = acceptor.findChildren<commandInterfaceInstance *>().size();
    if (!client.connectToService())
        return nullptr;
    if (!client.waitUntil([&] { return acceptor.findChildren<commandInterfaceInstance *>().size() > before; }))
        return nullptr;
    return acceptor.findChildren<commandInterfaceInstance *>().constLast();
}

} // namespace acceptorFixture

#endif
