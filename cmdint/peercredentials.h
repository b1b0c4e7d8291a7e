#ifndef PEERCREDENTIALS_H
#define PEERCREDENTIALS_H

#include <sys/types.h>

// Who is at the other end of a local socket: the effective uid and gid and
// the pid of the process that connected, as the kernel recorded them at
// connect time (SO_PEERCRED).
struct peerCredentials
{
    bool valid = false;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    pid_t pid = 0;

    // The credentials of the peer of a connected local socket; not valid when
    // the kernel cannot tell them.
    static peerCredentials of(int socketDescriptor);

    bool isRoot() const { return valid && uid == 0; }
};

#endif
