#ifndef RESOURCECOVERINDEX_H
#define RESOURCECOVERINDEX_H

#include "resourcenetwork.h"

#include <QHash>
#include <QVector>

#include <array>

// Finds the first resource (by index) whose network covers an address: one
// hash of masked networks per prefix length, so a look-up costs at most 33
// hash probes however many resources there are. Every netmask must be
// contiguous.
class resourceCoverIndex
{
public:
    explicit resourceCoverIndex(const QVector<resourceNetwork> &resources);

    // The index of the first covering resource, or -1.
    int firstCovering(quint32 address) const;

private:
    static quint32 maskOf(int prefix);

    std::array<QHash<quint32, int>, 33> mFirstByPrefix;
    quint64 mUsedPrefixes = 0;
};

#endif
