#ifndef RESOURCENETWORK_H
#define RESOURCENETWORK_H

#include <QHostAddress>

// A network of a ConfigureTun request that is to be reached through the
// tunnel, as the client gave it (the network may hold host bits).
struct resourceNetwork
{
    QHostAddress network;
    QHostAddress netmask;
};

#endif
