#include "routeplan.h"

#include "ipv4subnet.h"
#include "logging.h"

#include <QDebug>

#include <algorithm>
#include <bitset>

routePlan::routePlan(const QString &tunnelDevice) : mTunnelDevice(tunnelDevice), mNodes(1) {}

void routePlan::append(const tunRoute &route)
{
    insert(route);
}

// A planned route (through the tunnel device) that equals the candidate or
// contains it stops the candidate; by construction no planned route lies
// inside another, so when one does, none lies inside the candidate, and the
// first of them in list order is the one named. Otherwise every planned route
// inside the candidate goes, in list order, and the candidate is appended.
void routePlan::addResource(const tunRoute &candidate)
{
    const quint32 network = candidate.network.toIPv4Address();
    const int prefix = prefixLength(candidate.netmask.toIPv4Address());
    int node = -1;
    bool duplicate = false;
    const int cover = earliestCover(network, prefix, node, duplicate);
    if (cover >= 0) {
        if (Logger::isLogged(QtDebugMsg))
            logDropped(candidate, mEntries.at(cover).route, duplicate);
        return;
    }
    if (node >= 0) {
        const bool logged = Logger::isLogged(QtDebugMsg);
        for (const int inside : entriesBelow(node)) {
            if (logged)
                logRemoved(candidate, mEntries.at(inside).route);
            remove(inside);
        }
        mNodes[node].child[0] = -1;
        mNodes[node].child[1] = -1;
    }
    insert(candidate);
}

QList<tunRoute> routePlan::routes() const
{
    QList<tunRoute> list;
    for (const Entry &entry : mEntries) {
        if (!entry.removed)
            list.append(entry.route);
    }
    return list;
}

int routePlan::prefixLength(quint32 netmask)
{
    const int length = int(std::bitset<32>(netmask).count());
    if (length == 0)
        return 0;
    return netmask == ~quint32(0) << (32 - length) ? length : -1;
}

int routePlan::insert(const tunRoute &route)
{
    const int index = mEntries.size();
    Entry entry;
    entry.route = route;
    entry.network = route.network.toIPv4Address();
    entry.prefix = prefixLength(route.netmask.toIPv4Address());
    mEntries.append(entry);
    if (route.device != mTunnelDevice || entry.prefix < 0)
        return index;

    int node = 0;
    for (int depth = 0; depth < entry.prefix; ++depth) {
        const int bit = bitAt(entry.network, depth);
        if (mNodes.at(node).child[bit] < 0) {
            mNodes[node].child[bit] = mNodes.size();
            mNodes.append(Node());
        }
        node = mNodes.at(node).child[bit];
    }
    Node &group = mNodes[node];
    if (group.groupTail >= 0)
        mEntries[group.groupTail].nextInGroup = index;
    else
        group.groupHead = index;
    group.groupTail = index;
    mExact.insert(exactKey(entry.network, entry.prefix), index);
    return index;
}

// The first planned route in list order that equals the candidate or contains
// it, or -1. node becomes the trie node of the candidate's own prefix, or -1
// when no planned route lies at or below it.
int routePlan::earliestCover(quint32 network, int prefix, int &node, bool &duplicate) const
{
    int earliest = mExact.value(exactKey(network, prefix), -1);
    duplicate = earliest >= 0;
    int current = 0;
    for (int depth = 0; depth < prefix && current >= 0; ++depth) {
        const int head = mNodes.at(current).groupHead;
        if (head >= 0 && (earliest < 0 || head < earliest)) {
            earliest = head;
            duplicate = false;
        }
        current = mNodes.at(current).child[bitAt(network, depth)];
    }
    node = current;
    return earliest;
}

// Every planned route with a longer prefix under node, in list order.
QVector<int> routePlan::entriesBelow(int node) const
{
    QVector<int> found;
    QVector<int> pending{mNodes.at(node).child[0], mNodes.at(node).child[1]};
    while (!pending.isEmpty()) {
        const int current = pending.takeLast();
        if (current < 0)
            continue;
        const Node &visited = mNodes.at(current);
        for (int entry = visited.groupHead; entry >= 0; entry = mEntries.at(entry).nextInGroup)
            found.append(entry);
        pending.append(visited.child[0]);
        pending.append(visited.child[1]);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void routePlan::remove(int entry)
{
    Entry &removed = mEntries[entry];
    removed.removed = true;
    mExact.remove(exactKey(removed.network, removed.prefix));
}

void routePlan::logDropped(const tunRoute &candidate, const tunRoute &planned, bool duplicate)
{
    const QString candidateText = ipv4Subnet::dottedText(candidate.network, candidate.netmask);
    if (duplicate) {
        qDebug().noquote().nospace() << "Duplicate resource network supplied, skip this resource " << candidateText;
        return;
    }
    qDebug().noquote().nospace() << "Network resource " << candidateText
                                 << " contained by already present resource subnet "
                                 << ipv4Subnet::dottedText(planned.network, planned.netmask) << ", skip this resource";
}

void routePlan::logRemoved(const tunRoute &candidate, const tunRoute &planned)
{
    qDebug().noquote().nospace() << "Network resource " << ipv4Subnet::dottedText(candidate.network, candidate.netmask)
                                 << " contains previously added resource subnet "
                                 << ipv4Subnet::dottedText(planned.network, planned.netmask)
                                 << ", removing previous resource";
}

quint64 routePlan::exactKey(quint32 network, int prefix)
{
    return (quint64(network) << 6) | quint64(prefix);
}

int routePlan::bitAt(quint32 network, int depth)
{
    return int((network >> (31 - depth)) & 1u);
}
