#ifndef PEERCREDENTIALS_H
#define PEERCREDENTIALS_H

#include <QString>
#include <QVector>

#include <sys/types.h>

// Who is at the other end of a local socket: the effective uid and gid and
// the supplementary groups of the process that connected, as the kernel
// recorded them at connect time (SO_PEERCRED, SO_PEERGROUPS), and its pid.
// Nothing is looked up in the user or group databases.
struct peerCredentials
{
    bool valid = false;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    pid_t pid = 0;
    QVector<gid_t> groups;

    // The credentials of the peer of a connected local socket; not valid when
    // the kernel cannot tell them.
    static peerCredentials of(int socketDescriptor);

    bool isRoot() const { return valid && uid == 0; }
    // The group is the peer's primary or one of its supplementary groups.
    bool isMemberOf(gid_t group) const { return valid && (gid == group || groups.contains(group)); }
};

// The id of the named group in the group database; false when there is no
// such group.
bool groupIdOf(const QString &name, gid_t *group);

#endif
