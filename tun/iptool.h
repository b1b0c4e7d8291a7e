#ifndef IPTOOL_H
#define IPTOOL_H

#include <QHostAddress>
#include <QString>
#include <QStringList>

// Every command line the service gives to ip (iproute2). Each builder is a
// pure function of its arguments: the list starts with the program path `ip`
// it is given; addresses are written in dotted form.
class ipTool
{
public:
    // link set dev <device> mtu <mtu> [up]
    static QStringList setMtu(const QString &ip, const QString &device, unsigned short mtu, bool up);
    // link set dev <device> down
    static QStringList setLinkDown(const QString &ip, const QString &device);
    // addr add dev <device> local <address>/<prefix length>
    static QStringList addAddress(const QString &ip, const QString &device, const QString &addressWithPrefix);
    // addr del dev <device> local <address>/<prefix length>
    static QStringList deleteAddress(const QString &ip, const QString &device, const QString &addressWithPrefix);
    // route add <destination> via <gateway> dev <device> metric <metric>
    static QStringList addRoute(const QString &ip, const QString &destination,
                                const QHostAddress &gateway, const QString &device, unsigned short metric);
    // route del <destination> via <gateway> dev <device>
    static QStringList deleteRoute(const QString &ip, const QString &destination,
                                   const QHostAddress &gateway, const QString &device);
    // <ip> [-force] -batch -: route commands on standard input, one a line.
    // Without -force ip stops at the first line that fails; with it, ip goes
    // on and reports every failed line.
    static QStringList routeBatch(const QString &ip, bool force);
    // One command of this class as a line of a batch: its arguments after the
    // program, separated by spaces. False when an argument would not reach ip
    // unchanged through a batch line (ip splits lines at white space, cuts
    // them at '#', and reads quotes and a trailing backslash).
    static bool batchLine(const QStringList &command, QString &line);
    // route del <destination> via <gateway> dev <device> metric <metric>: only
    // the route of that metric, where another one may share the rest.
    static QStringList deleteRoute(const QString &ip, const QString &destination, const QString &gateway,
                                   const QString &device, unsigned short metric);
    // -6 route add unreachable <destination> metric <metric>: IPv6 traffic to
    // the destination fails at once ("No route to host").
    static QStringList addUnreachableRoute(const QString &ip, const QString &destination, unsigned short metric);
    // -6 route del unreachable <destination> metric <metric>
    static QStringList deleteUnreachableRoute(const QString &ip, const QString &destination, unsigned short metric);
};

#endif
