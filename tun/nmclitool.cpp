#include "nmclitool.h"
#include "tundevice.h"

namespace {

QStringList nmcli(const QStringList &args)
{
    return QStringList{tunDevice::mNetworkManagerConsolePath} + args;
}

QStringList modify(const QString &connection, const QStringList &settings)
{
    return nmcli(QStringList{"connection", "modify", connection} + settings);
}

// <sign>ipv4.dns <server> per server, then <sign>ipv4.dns-search <domains> when there are any.
QStringList dnsSettings(const QString &sign, const QList<QHostAddress> &servers,
                        const QString &domainList)
{
    QStringList settings;
    for (const QHostAddress &server : servers)
        settings << sign + "ipv4.dns" << server.toString();
    if (!domainList.isEmpty())
        settings << sign + "ipv4.dns-search" << domainList;
    return settings;
}

QStringList routeSettings(const QString &sign, const QStringList &routeTexts)
{
    QStringList settings;
    for (const QString &route : routeTexts)
        settings << sign + "ipv4.routes" << route;
    return settings;
}

} // namespace

QStringList nmcliTool::networking()
{
    return nmcli({"networking"});
}

QStringList nmcliTool::version()
{
    return nmcli({"-v"});
}

QStringList nmcliTool::activeConnections()
{
    return nmcli({"-t", "-f", "NAME,DEVICE", "con", "show", "--active"});
}

QStringList nmcliTool::deleteConnection(const QString &connection)
{
    return nmcli({"connection", "del", connection});
}

QStringList nmcliTool::addTunConnection(const QString &device, const QString &connection,
                                        const QString &addressWithPrefix)
{
    return nmcli({"connection", "add", "save", "no", "type", "tun", "ifname", device, "con-name",
                  connection, "mode", "tun", "pi", "no", "ip4", addressWithPrefix});
}

QStringList nmcliTool::connectionUp(const QString &connection)
{
    return nmcli({"connection", "up", connection});
}

QStringList nmcliTool::connectionDown(const QString &connection)
{
    return nmcli({"connection", "down", connection});
}

QStringList nmcliTool::setDnsPriority(const QString &connection)
{
    return modify(connection, {"+ipv4.dns-priority", "50"});
}

QStringList nmcliTool::addDns(const QString &connection, const QList<QHostAddress> &servers,
                              const QString &domainList)
{
    return modify(connection, dnsSettings("+", servers, domainList));
}

QStringList nmcliTool::removeDns(const QString &connection, const QList<QHostAddress> &servers,
                                 const QString &domainList)
{
    return modify(connection, dnsSettings("-", servers, domainList));
}

QStringList nmcliTool::addRoutes(const QString &connection, const QStringList &routeTexts,
                                 unsigned short metric)
{
    QStringList settings = routeSettings("+", routeTexts);
    if (metric != 0)
        settings << "ipv4.route-metric" << QString::number(metric);
    return modify(connection, settings);
}

QStringList nmcliTool::removeRoutes(const QString &connection, const QStringList &routeTexts)
{
    return modify(connection, routeSettings("-", routeTexts));
}

// A tunnel that carries the default route wins over every other connection's.
QStringList nmcliTool::setDefaultGateway(const QString &connection, const QHostAddress &gateway)
{
    return modify(connection, {"ipv4.route-metric", "50", "ipv4.gateway", gateway.toString()});
}

QStringList nmcliTool::clearDefaultGateway(const QString &connection)
{
    return modify(connection, {"ipv4.route-metric", "", "ipv4.gateway", ""});
}

QStringList nmcliTool::reapply(const QString &device)
{
    return nmcli({"device", "reapply", device});
}
