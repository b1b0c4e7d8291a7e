#include "peercredentials.h"

#include <sys/socket.h>

peerCredentials peerCredentials::of(int socketDescriptor)
{
    peerCredentials credentials;
    ucred peer = {};
    socklen_t length = sizeof(peer);
    if (socketDescriptor < 0 || ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return credentials;
    credentials.valid = true;
    credentials.uid = peer.uid;
    credentials.gid = peer.gid;
    credentials.pid = peer.pid;
    return credentials;
}
