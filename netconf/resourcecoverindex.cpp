/*
 * Indexes resources by prefix length so that a look-up probes at most one hash per used length.
 * The constructor skips non-contiguous netmasks and marks each used length as a bit. firstCovering
 * masks the address at every marked length and keeps the smallest resource index found.
 */
#include "resourcecoverindex.h"

#include "routeplan.h"

resourceCoverIndex::resourceCoverIndex(const QVector<resourceNetwork> &resources)
{
    for (int index = 0; index < resources.size(); ++index) {
        const int prefix = routePlan::prefixLength(resources.at(index).netmask.toIPv4Address());
        if (prefix < 0)
            continue;
        const quint32 masked = resources.at(index).network.toIPv4Address() & maskOf(prefix);
        // The first resource of a network wins; later ones never look at it.
        if (!mFirstByPrefix[prefix].contains(masked))
            mFirstByPrefix[prefix].insert(masked, index);
        mUsedPrefixes |= quint64(1) << prefix;
    }
}

int resourceCoverIndex::firstCovering(quint32 address) const
{
    int first = -1;
    for (int prefix = 0; prefix <= 32; ++prefix) {
        if (!(mUsedPrefixes & (quint64(1) << prefix)))
            continue;
        const int index = mFirstByPrefix[prefix].value(address & maskOf(prefix), -1);
        if (index >= 0 && (first < 0 || index < first))
            first = index;
    }
    return first;
}

quint32 resourceCoverIndex::maskOf(int prefix)
{
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; prefix 24, for
    // example, gives 0xFFFFFF00.
    return prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
}
