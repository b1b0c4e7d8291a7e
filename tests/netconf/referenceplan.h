#ifndef REFERENCEPLAN_H
#define REFERENCEPLAN_H

// The route planning of a ConfigureTun request written the plain way: every
// resource compared with every pending exclusion and every planned route.
// Slow (quadratic), but short enough to be obviously right; the tests hold
// the service's indexed planning against it on many inputs.

#include "ipv4subnet.h"
#include "routetable.h"
#include "tunip.h"
#include "tunroute.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

struct referencePlan
{
    QList<tunRoute> routes;
    // Exclusions no resource covered, in the order they were given.
    QList<QHostAddress> pending;
    // The debug lines of planning: skipped and removed resources, then the plan.
    QStringList messages;
};

// pending: the pending exclusions in the order the device iterates them.
namespace referencePlanning {

// A route as 32-bit numbers, so that the quadratic walks stay quick enough
// for the largest requests.
struct numericRoute
{
    tunRoute route;
    quint32 network;
    quint32 netmask;
};

inline numericRoute numeric(const tunRoute &route)
{
    return {route, route.network.toIPv4Address(), route.netmask.toIPv4Address()};
}

} // namespace referencePlanning

// pending: the pending exclusions in the order the device iterates them.
inline referencePlan planReference(const QList<QPair<QHostAddress, QHostAddress>> &resources,
                                   const QList<QHostAddress> &pending, const routeTable &snapshot, const tunIP &ip,
                                   const QString &device)
{
    using referencePlanning::numericRoute;
    referencePlan plan;
    QList<numericRoute> routes;
    QVector<quint32> open;
    for (const QHostAddress &address : pending)
        open.append(address.toIPv4Address());
    QVector<bool> settled(open.size(), false);
    for (const auto &resource : resources) {
        const quint32 mask = resource.second.toIPv4Address();
        const quint32 network = resource.first.toIPv4Address() & mask;
        for (int i = 0; i < open.size(); ++i) {
            if (settled.at(i) || (open.at(i) & mask) != network)
                continue;
            const QPair<QHostAddress, QString> previous = snapshot.getExceptionGatewayForAddress(pending.at(i));
            if (!previous.first.isNull())
                routes.append(referencePlanning::numeric(
                    {pending.at(i), QHostAddress(QHostAddress::Broadcast), previous.first, previous.second}));
            settled[i] = true;
        }
    }
    for (int i = 0; i < pending.size(); ++i) {
        if (!settled.at(i))
            plan.pending.append(pending.at(i));
    }

    const ipv4Subnet tunnelNetwork(ip.address, ip.netmask);
    for (const auto &resource : resources) {
        const QString text = ipv4Subnet::dottedText(resource.first, resource.second);
        if (ipv4Subnet(resource.first, resource.second) == tunnelNetwork) {
            plan.messages << QStringLiteral("Resource network %1 match network of tunnel adapter itself, skipping it")
                                 .arg(text);
            continue;
        }
        const numericRoute candidate = referencePlanning::numeric({resource.first, resource.second, ip.gateway, device});
        bool dropped = false;
        for (auto it = routes.begin(); it != routes.end();) {
            if (it->route.device != device) {
                ++it;
                continue;
            }
            if (it->network == candidate.network && it->netmask == candidate.netmask) {
                plan.messages << QStringLiteral("Duplicate resource network supplied, skip this resource ") + text;
                dropped = true;
                break;
            }
            if (candidate.netmask > it->netmask && (candidate.network & it->netmask) == (it->network & it->netmask)) {
                plan.messages << QStringLiteral("Network resource %1 contained by already present resource subnet "
                                                "%2, skip this resource")
                                     .arg(text, ipv4Subnet::dottedText(it->route.network, it->route.netmask));
                dropped = true;
                break;
            }
            if (candidate.netmask < it->netmask
                && (it->network & candidate.netmask) == (candidate.network & candidate.netmask)) {
                plan.messages << QStringLiteral("Network resource %1 contains previously added resource subnet "
                                                "%2, removing previous resource")
                                     .arg(text, ipv4Subnet::dottedText(it->route.network, it->route.netmask));
                it = routes.erase(it);
                continue;
            }
            ++it;
        }
        if (!dropped)
            routes.append(candidate);
    }
    for (const numericRoute &route : routes)
        plan.routes.append(route.route);

    plan.messages << QStringLiteral("Planned to configure %1 routes for resources and exceptions:")
                         .arg(plan.routes.size());
    for (const tunRoute &route : plan.routes) {
        QString line = ipv4Subnet::dottedText(route.network, route.netmask) + QLatin1String(" -> ")
                     + route.gateway.toString();
        if (!route.device.isEmpty())
            line += QLatin1String(" (") + route.device + QLatin1Char(')');
        plan.messages << line;
    }
    return plan;
}

#endif
