#ifndef NMCLITOOL_H
#define NMCLITOOL_H

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

// Every command line the service gives to nmcli (NetworkManager). Each builder
// is a pure function of its arguments: the list starts with the program path
// `nmcli` it is given; addresses are dotted.
class nmcliTool
{
public:
    // The metric of a tunnel's default route under NetworkManager.
    static constexpr unsigned short kDefaultRouteMetric = 50;

    // Queries, run with LANG=C only.
    static QStringList networking(const QString &nmcli);
    static QStringList version(const QString &nmcli);
    static QStringList activeConnections(const QString &nmcli);

    static QStringList deleteConnection(const QString &nmcli, const QString &connection);
    // connection add save no type tun ifname <device> con-name <connection> mode tun pi no ip4 <address>/<prefix>
    static QStringList addTunConnection(const QString &nmcli, const QString &device,
                                        const QString &connection, const QString &addressWithPrefix);
    static QStringList connectionUp(const QString &nmcli, const QString &connection);
    static QStringList connectionDown(const QString &nmcli, const QString &connection);

    // connection modify <connection> +ipv4.dns-priority 50
    static QStringList setDnsPriority(const QString &nmcli, const QString &connection);
    // connection modify <connection> +ipv4.dns <server>... [+ipv4.dns-search <domains>]
    static QStringList addDns(const QString &nmcli, const QString &connection,
                              const QList<QHostAddress> &servers, const QString &domainList);
    // connection modify <connection> -ipv4.dns <server>... [-ipv4.dns-search <domains>]
    static QStringList removeDns(const QString &nmcli, const QString &connection,
                                 const QList<QHostAddress> &servers, const QString &domainList);

    // connection modify <connection> +ipv4.routes <route text>... [ipv4.route-metric <metric>]
    // A route text is "<network>/<prefix length> <gateway>"; metric 0 adds no metric.
    static QStringList addRoutes(const QString &nmcli, const QString &connection,
                                 const QStringList &routeTexts, unsigned short metric);
    // connection modify <connection> -ipv4.routes <route text>...
    static QStringList removeRoutes(const QString &nmcli, const QString &connection,
                                    const QStringList &routeTexts);
    // connection modify <connection> ipv4.route-metric 50 ipv4.gateway <gateway>
    static QStringList setDefaultGateway(const QString &nmcli, const QString &connection,
                                         const QHostAddress &gateway);
    // connection modify <connection> ipv4.route-metric "" ipv4.gateway ""
    static QStringList clearDefaultGateway(const QString &nmcli, const QString &connection);
    // device reapply <device>
    static QStringList reapply(const QString &nmcli, const QString &device);
};

#endif
