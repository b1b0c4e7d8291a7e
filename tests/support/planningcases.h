#ifndef PLANNINGCASES_H
#define PLANNINGCASES_H

// ConfigureTun requests at the largest sizes the service accepts (8192
// resources, 8192 exclusions), shaped to hit every costly path of route
// planning: exclusions that no resource covers, exclusions that all get host
// routes, resources that each remove or are dropped by planned ones, long
// runs of one network with other host bits, and exclusion routes that go
// through the tunnel device itself. bench_planning times them; the request
// tests check their plans against the plain quadratic planning.

#include "tunnelparameters.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

namespace planningCases {

constexpr int kListLimit = 8192;

// The tunnel the requests configure: 10.8.0.6/24 via 10.8.0.1 on tun0.
const char kDevice[] = "tun0";

// A snapshot in the /proc/net/route format: the default route via
// 192.168.1.1 on eth0, 192.168.1.0/24 on-link, and 172.16.0.0/12 via
// 192.168.1.254 on tun0 (an interface of that name before the tunnel took it),
// so that exclusion routes can go through the tunnel device too.
const char kSnapshot[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "tun0\t000010AC\tFE01A8C0\t0003\t0\t0\t100\t0000F0FF\t0\t0\t0\n";

struct planningCase
{
    QString name;
    QStringList resources; // "network/netmask"
    QStringList exclusions;
};

inline QString address(quint32 value)
{
    return QHostAddress(value).toString();
}

inline QString prefixMask(int prefix)
{
    return address(prefix == 0 ? 0 : ~quint32(0) << (32 - prefix));
}

inline QString network(quint32 value, int prefix)
{
    return address(value) + QLatin1Char('/') + prefixMask(prefix);
}

// count addresses from first on, step apart.
inline QStringList addresses(quint32 first, int count, quint32 step = 1)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << address(first + quint32(i) * step);
    return list;
}

inline QVector<planningCase> largeCases()
{
    const quint32 net10 = 0x0A000000u;
    const quint32 net172 = 0xAC100000u;
    const quint32 net192 = 0xC0000000u;
    QVector<planningCase> cases;

    planningCase disjoint{QStringLiteral("disjoint resources, exclusions outside them"), {}, addresses(net192, kListLimit)};
    for (int i = 0; i < kListLimit; ++i)
        disjoint.resources << network(net10 + quint32(i) * 256, 24);
    cases << disjoint;

    planningCase coveredLast{QStringLiteral("every exclusion covered by the last resource"), {},
                             addresses(net192, kListLimit)};
    for (int i = 0; i < kListLimit - 1; ++i)
        coveredLast.resources << network(net10 + quint32(i) * 256, 24);
    coveredLast.resources << network(0, 0);
    cases << coveredLast;

    planningCase narrowFirst{QStringLiteral("host routes first, one network removes them all"), {},
                             addresses(net192, kListLimit)};
    for (int i = 0; i < kListLimit - 1; ++i)
        narrowFirst.resources << network(net10 + quint32(i) * 7, 32);
    narrowFirst.resources << network(net10, 8);
    cases << narrowFirst;

    planningCase wideFirst{QStringLiteral("one network first, every later one inside it"), {network(net10, 8)},
                           addresses(net10, kListLimit, 3)};
    for (int i = 1; i < kListLimit; ++i)
        wideFirst.resources << network(net10 + quint32(i) * 512, 16 + i % 17);
    cases << wideFirst;

    planningCase hostBits{QStringLiteral("one network with other host bits each time"), {},
                          addresses(net10 + 1, kListLimit, 5)};
    for (int i = 0; i < kListLimit; ++i)
        hostBits.resources << network(net10 + quint32(i), 8);
    cases << hostBits;

    planningCase widening{QStringLiteral("each resource a little wider than the one before"), {},
                          addresses(net10, kListLimit, 97)};
    for (int i = 0; i < kListLimit; ++i)
        widening.resources << network(net10 + quint32(i / 32) * 0x10000u, 32 - i % 32);
    cases << widening;

    planningCase duplicates{QStringLiteral("one resource given again and again"), {},
                            addresses(net192, kListLimit)};
    for (int i = 0; i < kListLimit; ++i)
        duplicates.resources << network(net10, 8);
    cases << duplicates;

    planningCase throughTunnel{QStringLiteral("exclusion routes through the tunnel device, then removed"),
                               {network(net172, 12)}, addresses(net172, kListLimit, 9)};
    for (int i = 1; i < kListLimit; ++i)
        throughTunnel.resources << network(net172 + quint32(i) * 9, 32);
    cases << throughTunnel;

    return cases;
}

// The request's parameters: the tunnel above with MTU 1400, the resources as
// Resource0..., the exclusions as ExcludeAddress0...
inline QVariantMap parameters(const planningCase &request)
{
    QVariantMap map{{tunnelParameters::ClientAddress, QStringLiteral("10.8.0.6")},
                    {tunnelParameters::Netmask, QStringLiteral("255.255.255.0")},
                    {tunnelParameters::GatewayAddress, QStringLiteral("10.8.0.1")},
                    {tunnelParameters::MTU, 1400u}};
    for (int i = 0; i < request.resources.size(); ++i) {
        const QStringList parts = request.resources.at(i).split(QLatin1Char('/'));
        map.insert(QString::fromLatin1(tunnelParameters::Resource).arg(i),
                   QVariantMap{{tunnelParameters::Network, parts.at(0)}, {tunnelParameters::Netmask, parts.at(1)}});
    }
    for (int i = 0; i < request.exclusions.size(); ++i)
        map.insert(QString::fromLatin1(tunnelParameters::ExcludeAddress).arg(i), request.exclusions.at(i));
    return map;
}

} // namespace planningCases

#endif
