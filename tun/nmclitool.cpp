/*
 * Builds nmcli argument lists for the tunnel's NetworkManager connection and queries; nothing is
 * run or stored here. Each public builder goes through command, which puts the given program path
 * first, and the connection settings go through modify, which adds "connection modify
 * <connection>" before them. The DNS and route builders share helpers that repeat one signed
 * property per item, so the same helper makes both the adding list with "+" and the removing list
 * with "-".
 */
#include "nmclitool.h"

namespace {

// Program path first, then the arguments unchanged, each as its own list item.
QStringList command(const QString &nmcli, const QStringList &args)
{
    return QStringList{nmcli} + args;
}

QStringList modify(const QString &nmcli, const QString &connection, const QStringList &settings)
{
    return command(nmcli, QStringList{"connection", "modify", connection} + settings);
}

// <sign>ipv4.dns <server> per server, then <sign>ipv4.dns-search <domains> when there are any.
QStringList dnsSettings(const QString &sign, const QList<QHostAddress> &servers,
                        const QString &domainList)
{
    QStringList settings;
    for (const QHostAddress &server : servers)
        settings << sign + "ipv4.dns" << server.toString();
    // An empty domain list adds no dns-search pair, so removeDns then leaves the search domains as
    // they are.
    if (!domainList.isEmpty())
        settings << sign + "ipv4.dns-search" << domainList;
    return settings;
}

QStringList routeSettings(const QString &sign, const QStringList &routeTexts)
{
    QStringList settings;
    // One sign plus ipv4.routes pair for each route text, in the given order.
    for (const QString &route : routeTexts)
        settings << sign + "ipv4.routes" << route;
    return settings;
}

} // namespace

QStringList nmcliTool::networking(const QString &nmcli)
{
    return command(nmcli, {"networking"});
}

QStringList nmcliTool::version(const QString &nmcli)
{
    return command(nmcli, {"-v"});
}

QStringList nmcliTool::activeConnections(const QString &nmcli)
{
    return command(nmcli, {"-t", "-f", "NAME,DEVICE", "con", "show", "--active"});
}

QStringList nmcliTool::deleteConnection(const QString &nmcli, const QString &connection)
{
    return command(nmcli, {"connection", "del", connection});
}

QStringList nmcliTool::addTunConnection(const QString &nmcli, const QString &device,
                                        const QString &connection, const QString &addressWithPrefix)
{
    // "save no" keeps the connection from being written to disk, and "pi no" asks for packets
    // without the packet information header.
    return command(nmcli, {"connection", "add", "save", "no", "type", "tun", "ifname", device, "con-name",
                           connection, "mode", "tun", "pi", "no", "ip4", addressWithPrefix});
}

QStringList nmcliTool::connectionUp(const QString &nmcli, const QString &connection)
{
    return command(nmcli, {"connection", "up", connection});
}

QStringList nmcliTool::connectionDown(const QString &nmcli, const QString &connection)
{
    return command(nmcli, {"connection", "down", connection});
}

QStringList nmcliTool::setDnsPriority(const QString &nmcli, const QString &connection)
{
    return modify(nmcli, connection, {"+ipv4.dns-priority", "50"});
}

QStringList nmcliTool::addDns(const QString &nmcli, const QString &connection,
                              const QList<QHostAddress> &servers, const QString &domainList)
{
    return modify(nmcli, connection, dnsSettings("+", servers, domainList));
}

QStringList nmcliTool::removeDns(const QString &nmcli, const QString &connection,
                                 const QList<QHostAddress> &servers, const QString &domainList)
{
    return modify(nmcli, connection, dnsSettings("-", servers, domainList));
}

QStringList nmcliTool::addRoutes(const QString &nmcli, const QString &connection,
                                 const QStringList &routeTexts, unsigned short metric)
{
    QStringList settings = routeSettings("+", routeTexts);
    // Metric 0 leaves the connection's route metric as it is; metric 300, for example, appends
    // ipv4.route-metric 300 with no sign, so that value replaces the old one.
    if (metric != 0)
        settings << "ipv4.route-metric" << QString::number(metric);
    return modify(nmcli, connection, settings);
}

QStringList nmcliTool::removeRoutes(const QString &nmcli, const QString &connection,
                                    const QStringList &routeTexts)
{
    return modify(nmcli, connection, routeSettings("-", routeTexts));
}

// A tunnel that carries the default route wins over every other connection's.
QStringList nmcliTool::setDefaultGateway(const QString &nmcli, const QString &connection,
                                         const QHostAddress &gateway)
{
    // With no sign, both properties are replaced rather than added to.
    return modify(nmcli, connection, {"ipv4.route-metric", QString::number(kDefaultRouteMetric), "ipv4.gateway",
                                      gateway.toString()});
}

QStringList nmcliTool::clearDefaultGateway(const QString &nmcli, const QString &connection)
{
    // Empty values clear both properties, which undoes setDefaultGateway.
    return modify(nmcli, connection, {"ipv4.route-metric", "", "ipv4.gateway", ""});
}

QStringList nmcliTool::reapply(const QString &nmcli, const QString &device)
{
    // Makes the device take the connection's changed settings.
    return command(nmcli, {"device", "reapply", device});
}
