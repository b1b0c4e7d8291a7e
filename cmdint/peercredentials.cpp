/*
 * Reads what the kernel recorded about the peer of a connected local socket, and looks up a group
 * name's id. peerCredentials::of fills uid, gid and pid from SO_PEERCRED, then adds the
 * supplementary groups. A failed SO_PEERCRED leaves the result invalid, while a failed group query
 * only leaves the groups empty.
 */
#include "peercredentials.h"

#include <cerrno>

#include <QByteArray>

#include <grp.h>
#include <sys/socket.h>

namespace {

// The peer's supplementary groups; the kernel says how much room it needs
// when the first guess is too small.
QVector<gid_t> peerGroups(int socketDescriptor)
{
    QVector<gid_t> groups(64);
    // The first try has room for 64 groups. On ERANGE the kernel sets length to the size it needs,
    // so the second try fits: a peer in 100 groups gets 400 bytes, which becomes 100 entries.
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(int(length / sizeof(gid_t)));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(int(length / sizeof(gid_t)));
    }
    return {};
}

} // namespace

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
    credentials.groups = peerGroups(socketDescriptor);
    return credentials;
}

bool groupIdOf(const QString &name, gid_t *group)
{
    const QByteArray encoded = name.toLocal8Bit();
    QByteArray buffer(16384, Qt::Uninitialized);
    struct group entry = {};
    struct group *found = nullptr;
    // The buffer doubles from 16 KiB while getgrnam_r reports ERANGE, up to 16 MiB. found stays
    // null when there is no such group or on any other error.
    while (::getgrnam_r(encoded.constData(), &entry, buffer.data(), size_t(buffer.size()), &found) == ERANGE
           && buffer.size() < (1 << 24))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return false;
    *group = found->gr_gid;
    return true;
}
