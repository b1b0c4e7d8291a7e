#ifndef ROUTEPLAN_H
#define ROUTEPLAN_H

#include "tunroute.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVector>

// The planned route list of one ConfigureTun request. Resource routes are kept
// free of duplicates and of networks inside wider ones: a candidate inside a
// planned route is dropped, planned routes inside the candidate make way for
// it, each with its debug line.
//
// The routes through the tunnel device are indexed in a binary trie of their
// prefixes, so placing one candidate costs one walk down its prefix (plus the
// routes it removes) instead of a comparison with every planned route. Every
// netmask must be contiguous.
class routePlan
{
public:
    explicit routePlan(const QString &tunnelDevice);

    // Appends a route unconditionally (an exclusion's host route).
    void append(const tunRoute &route);
    // Places a resource route as described above.
    void addResource(const tunRoute &candidate);

    // The planned routes in list order.
    QList<tunRoute> routes() const;

    // The prefix length of a contiguous netmask, -1 for any other mask.
    static int prefixLength(quint32 netmask);

private:
    struct Entry
    {
        tunRoute route;
        quint32 network = 0;
        int prefix = 0;
        bool removed = false;
        // The next entry with the same prefix and masked network, in list order.
        int nextInGroup = -1;
    };

    // One trie node per prefix bit string; the group holds the entries whose
    // masked network is exactly that string.
    struct Node
    {
        int child[2] = {-1, -1};
        int groupHead = -1;
        int groupTail = -1;
    };

    int insert(const tunRoute &route);
    int earliestCover(quint32 network, int prefix, int &node, bool &duplicate) const;
    QVector<int> entriesBelow(int node) const;
    void remove(int entry);

    static void logDropped(const tunRoute &candidate, const tunRoute &planned, bool duplicate);
    static void logRemoved(const tunRoute &candidate, const tunRoute &planned);
    static quint64 exactKey(quint32 network, int prefix);
    static int bitAt(quint32 network, int depth);

    QString mTunnelDevice;
    QVector<Entry> mEntries;
    QVector<Node> mNodes;
    // Network and prefix of every route through the tunnel device still planned.
    QHash<quint64, int> mExact;
};

#endif
