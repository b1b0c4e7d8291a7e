#include "ipv4subnet.h"
#include "iptool.h"
#include "nmclitool.h"
#include "tundevice.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>

namespace {

// One nmcli command carries at most this many routes.
const int kMaxRoutesPerCommand = 100;

// One ip -batch process takes at most this many lines, which bounds its
// input and the failures it can report.
const int kMaxLinesPerBatch = 256;

// What ip is given as destination. A default route through the tunnel goes in
// as two halves, which are more specific than, and so win over, the system's
// own default route while leaving it in place.
QStringList ipDestinations(const tunRoute &route)
{
    if (route.isDefault())
        return {QStringLiteral("0.0.0.0/1"), QStringLiteral("128.0.0.0/1")};
    return {ipv4Subnet::dottedText(route.network, route.netmask)};
}

// The rows the kernel's table shows for a route that ip installed, as
// network and netmask.
QList<QPair<QHostAddress, QHostAddress>> kernelDestinations(const tunRoute &route)
{
    if (route.isDefault()) {
        const QHostAddress half(QStringLiteral("128.0.0.0"));
        return {qMakePair(QHostAddress(QHostAddress::AnyIPv4), half), qMakePair(half, half)};
    }
    return {qMakePair(route.network, route.netmask)};
}

// The line numbers, counted from 1, that ip -batch names as failed.
QList<int> failedBatchLines(const QString &errorOutput)
{
    static const QRegularExpression failed(QStringLiteral("^Command failed -:(\\d+)$"),
                                           QRegularExpression::MultilineOption);
    QList<int> lines;
    QRegularExpressionMatchIterator match = failed.globalMatch(errorOutput);
    while (match.hasNext())
        lines.append(match.next().captured(1).toInt());
    return lines;
}

// nmcli takes routes only with a prefix length.
bool hasPrefix(const tunRoute &route)
{
    if (ipv4Subnet(route.network, route.netmask).isValid())
        return true;
    qCritical().noquote().nospace() << "Bad route netmask ("
                                    << ipv4Subnet::dottedText(route.network, route.netmask) << ")";
    return false;
}

QString nmRouteText(const tunRoute &route)
{
    return ipv4Subnet(route.network, route.netmask).toString() + QLatin1Char(' ')
         + route.gateway.toString();
}

QStringList nmRouteTexts(const QList<tunRoute> &routes)
{
    QStringList texts;
    for (const tunRoute &route : routes)
        texts.append(nmRouteText(route));
    return texts;
}

void appendOnce(QStringList &list, const QString &value)
{
    if (!list.contains(value))
        list.append(value);
}

} // namespace

// Looking up never adds an entry to the map.
bool tunDevice::connectionOf(const QString &interface, QString &connection)
{
    const auto found = mNetworkManagerDeviceToConnection.constFind(interface);
    if (found == mNetworkManagerDeviceToConnection.constEnd()) {
        qCritical().noquote().nospace() << "Unable to find Network Manager connection name for device "
                                        << interface;
        return false;
    }
    connection = found.value();
    return true;
}

QString tunDevice::routeInterface(const tunRoute &route) const
{
    return route.device.isEmpty() ? mDeviceName : route.device;
}

bool tunDevice::isThroughTunnel(const tunRoute &route) const
{
    return routeInterface(route) == mDeviceName;
}

// Routes through the tunnel become properties of its NetworkManager connection
// when nmcli is there; ip serves everything else it can.
bool tunDevice::configureRoutes(QList<tunRoute> &routes, unsigned short metric)
{
    const networkBackend backend = chooseNetworkBackend();
    if (needsIpv6Guard(routes))
        acquireIpv6Guard(metric);
    QList<tunRoute> ipRoutes;
    bool batchTunnelRoutes = false;
    switch (backend) {
    case networkBackend::NetworkManagerWithIp:
    case networkBackend::NetworkManagerOnly:
        if (!addRoutesWithNetworkManager(routes, metric, backend == networkBackend::NetworkManagerWithIp, ipRoutes))
            return false;
        break;
    case networkBackend::Ip:
        ipRoutes = routes;
        batchTunnelRoutes = mIpRouteBatch;
        break;
    case networkBackend::None:
        qCritical().noquote().nospace()
            << "Nor nmcli, nor iproute2 wasn't found. Tunnel routes wasn't configured.";
        return false;
    }
    if (!addRoutesWithIp(ipRoutes, metric, batchTunnelRoutes))
        return false;
    mRoutes = routes;
    mRouteMetric = metric;
    return true;
}

// Installs with nmcli what it should serve and hands the routes through other
// interfaces to ip when ipForOtherInterfaces. Stops at the first failure; what
// was added until then is in mInstalledRoutes. Routes put on other
// interfaces' connections are recorded before, and forgotten again when not
// added.
bool tunDevice::addRoutesWithNetworkManager(const QList<tunRoute> &routes, unsigned short metric,
                                            bool ipForOtherInterfaces, QList<tunRoute> &ipRoutes)
{
    const QList<stateRecord::cChange> changes =
        ipForOtherInterfaces ? QList<stateRecord::cChange>() : connectionRouteChanges(routes);
    stateRecord::processRecord().add(changes);
    int added = 0;
    const bool allAdded = walkRoutesWithNetworkManager(routes, metric, ipForOtherInterfaces, ipRoutes, added);
    stateRecord::processRecord().forget(changes.mid(added));
    return allAdded;
}

bool tunDevice::walkRoutesWithNetworkManager(const QList<tunRoute> &routes, unsigned short metric,
                                             bool ipForOtherInterfaces, QList<tunRoute> &ipRoutes,
                                             int &connectionRoutesAdded)
{
    QList<tunRoute> batch;
    QStringList interfacesToReapply;
    for (int index = 0; index < routes.size(); ++index) {
        const tunRoute &route = routes.at(index);
        if (!hasPrefix(route))
            return false;
        if (!isThroughTunnel(route)) {
            if (ipForOtherInterfaces) {
                ipRoutes.append(route);
            } else {
                QString connection;
                if (!connectionOf(route.device, connection)
                    || !execCmd(nmcliTool::addRoutes(mNetworkManagerConsolePath, connection, {nmRouteText(route)},
                                                     metric),
                                this))
                    return false;
                mInstalledRoutes.prepend(route);
                ++connectionRoutesAdded;
                appendOnce(interfacesToReapply, route.device);
            }
        } else if (route.isDefault()) {
            QString connection;
            if (!connectionOf(mDeviceName, connection)
                || !execCmd(nmcliTool::setDefaultGateway(mNetworkManagerConsolePath, connection, route.gateway),
                            this))
                return false;
            mInstalledRoutes.prepend(route);
        } else {
            batch.append(route);
        }
        const bool walkDone = index == routes.size() - 1;
        if (!batch.isEmpty() && (batch.size() == kMaxRoutesPerCommand || walkDone)
            && !addRouteBatch(batch, metric))
            return false;
    }
    for (const QString &interface : qAsConst(interfacesToReapply)) {
        if (!execCmd(nmcliTool::reapply(mNetworkManagerConsolePath, interface), this))
            return false;
    }
    // On a first configuration bringUp activates the tunnel's connection, and
    // with it these routes.
    return reapplyActiveConnection();
}

bool tunDevice::addRouteBatch(QList<tunRoute> &batch, unsigned short metric)
{
    QString connection;
    if (!connectionOf(mDeviceName, connection)
        || !execCmd(nmcliTool::addRoutes(mNetworkManagerConsolePath, connection, nmRouteTexts(batch), metric),
                    this))
        return false;
    for (const tunRoute &route : qAsConst(batch))
        mInstalledRoutes.prepend(route);
    batch.clear();
    return true;
}

// With batchTunnelRoutes, routes through the tunnel go to ip -batch in runs
// of consecutive routes; every other route has commands of its own.
// Routes through other interfaces (never batched) are recorded before ip
// runs, and forgotten again when not added: a route that ip refused as
// existing is not ours.
bool tunDevice::addRoutesWithIp(const QList<tunRoute> &routes, unsigned short metric, bool batchTunnelRoutes)
{
    const unsigned short ipMetric = metric != 0 ? metric : mDefaultRouteMetric;
    const QList<stateRecord::cChange> changes = ipRouteChanges(routes, ipMetric);
    stateRecord::processRecord().add(changes);
    int added = 0;
    const bool allAdded = addEachRouteWithIp(routes, ipMetric, batchTunnelRoutes, added);
    stateRecord::processRecord().forget(changes.mid(added));
    return allAdded;
}

bool tunDevice::addEachRouteWithIp(const QList<tunRoute> &routes, unsigned short ipMetric, bool batchTunnelRoutes,
                                   int &otherRoutesAdded)
{
    ipRouteBatch batch;
    for (const tunRoute &route : routes) {
        QStringList lines;
        if (batchTunnelRoutes && batchLines(route, ipMetric, true, lines)) {
            if (batch.lines.size() + lines.size() > kMaxLinesPerBatch && !addRouteLines(batch, ipMetric))
                return false;
            batch.append(route, lines);
            continue;
        }
        if (!addRouteLines(batch, ipMetric))
            return false;
        for (const QString &destination : ipDestinations(route)) {
            if (!execCmd(ipTool::addRoute(mIpRoute2Path, destination, route.gateway, routeInterface(route), ipMetric),
                         this))
                return false;
            if (!isThroughTunnel(route))
                ++otherRoutesAdded;
        }
        tunRoute installed = route;
        if (!isThroughTunnel(route))
            installed.metric = ipMetric;
        mInstalledRoutes.prepend(installed);
    }
    return addRouteLines(batch, ipMetric);
}

// One change per ip command for a route through another interface; the
// tunnel's own routes go with the interface.
QList<stateRecord::cChange> tunDevice::ipRouteChanges(const QList<tunRoute> &routes, unsigned short metric) const
{
    QList<stateRecord::cChange> changes;
    for (const tunRoute &route : routes) {
        if (isThroughTunnel(route))
            continue;
        for (const QString &destination : ipDestinations(route)) {
            stateRecord::cChange change;
            change.kind = stateRecord::cChange::Route;
            change.owner = mDeviceName;
            change.destination = destination;
            change.gateway = route.gateway.toString();
            change.device = route.device;
            change.metric = metric;
            changes.append(change);
        }
    }
    return changes;
}

// The routes that nmcli puts on other interfaces' connections, in the order
// it adds them; one without a connection ends the walk.
QList<stateRecord::cChange> tunDevice::connectionRouteChanges(const QList<tunRoute> &routes) const
{
    QList<stateRecord::cChange> changes;
    for (const tunRoute &route : routes) {
        if (isThroughTunnel(route))
            continue;
        const auto connection = mNetworkManagerDeviceToConnection.constFind(route.device);
        if (connection == mNetworkManagerDeviceToConnection.constEnd()
            || !ipv4Subnet(route.network, route.netmask).isValid())
            break;
        changes.append(connectionRouteChange(route, connection.value()));
    }
    return changes;
}

stateRecord::cChange tunDevice::connectionRouteChange(const tunRoute &route, const QString &connection) const
{
    stateRecord::cChange change;
    change.kind = stateRecord::cChange::ConnectionRoute;
    change.owner = mDeviceName;
    change.connection = connection;
    change.device = route.device;
    change.route = nmRouteText(route);
    return change;
}

// The commands a route through the tunnel would get, as lines for ip -batch:
// false for other routes, or when a line cannot carry the command unchanged.
bool tunDevice::batchLines(const tunRoute &route, unsigned short ipMetric, bool adding, QStringList &lines) const
{
    if (!isThroughTunnel(route))
        return false;
    for (const QString &destination : ipDestinations(route)) {
        const QString device = routeInterface(route);
        const QStringList command = adding
                                        ? ipTool::addRoute(mIpRoute2Path, destination, route.gateway, device, ipMetric)
                                        : ipTool::deleteRoute(mIpRoute2Path, destination, route.gateway, device);
        QString line;
        if (!ipTool::batchLine(command, line))
            return false;
        lines.append(line);
    }
    return true;
}

// ip stops at the first line that fails: the routes whose lines all came
// before it are installed and recorded, as one command per route would have
// left them. When ip ends without naming a line (time-out, crash), the
// kernel's table tells which of them went in.
bool tunDevice::addRouteLines(ipRouteBatch &batch, unsigned short ipMetric)
{
    if (batch.routes.isEmpty())
        return true;
    QString errorOutput;
    const bool added = execCmdWithLines(ipTool::routeBatch(mIpRoute2Path, false), batch.lines, errorOutput, this);
    const QList<int> failed = failedBatchLines(errorOutput);
    if (added || !failed.isEmpty()) {
        const int linesDone = added ? batch.lines.size() : failed.first() - 1;
        if (!added)
            logFailedBatchLine(batch, failed.first());
        for (int index = 0; index < batch.routes.size(); ++index) {
            if (batch.lastLines.at(index) <= linesDone)
                mInstalledRoutes.prepend(batch.routes.at(index));
        }
    } else {
        qCritical().noquote().nospace()
            << "ip batch ended without naming a failed line; the kernel's table tells which routes were added";
        const routeTable table;
        for (const tunRoute &route : qAsConst(batch.routes)) {
            if (isInKernel(table, route, ipMetric))
                mInstalledRoutes.prepend(route);
        }
    }
    batch = ipRouteBatch();
    return added;
}

bool tunDevice::isInKernel(const routeTable &table, const tunRoute &route, unsigned short ipMetric) const
{
    const QList<routeTable::cRoute> &rows = table.routes();
    for (const auto &destination : kernelDestinations(route)) {
        const bool found = std::any_of(rows.cbegin(), rows.cend(), [&](const routeTable::cRoute &row) {
            return row.network == destination.first && row.netmask == destination.second
                   && row.gateway == route.gateway && row.device == mDeviceName && row.metric == ipMetric;
        });
        if (!found)
            return false;
    }
    return true;
}

void tunDevice::logFailedBatchLine(const ipRouteBatch &batch, int line) const
{
    qCritical().noquote().nospace() << "ip batch line " << line << " failed: " << batch.lines.value(line - 1);
}

// Removes newest first. A failed removal is noted and the rest still goes; the
// lists are emptied all the same. The IPv6 leak guard goes first, unless a
// reconfiguration keeps it for the routes that follow.
bool tunDevice::deconfigureRoutes()
{
    if (!mKeepingIpv6Guard)
        releaseIpv6Guard();
    const networkBackend backend = chooseNetworkBackend();
    QList<tunRoute> ipRoutes;
    bool batchTunnelRoutes = false;
    bool allRemoved = true;
    switch (backend) {
    case networkBackend::NetworkManagerWithIp:
    case networkBackend::NetworkManagerOnly: {
        QList<stateRecord::cChange> removed;
        const bool walked = removeRoutesWithNetworkManager(backend == networkBackend::NetworkManagerWithIp, ipRoutes,
                                                           allRemoved, removed);
        stateRecord::processRecord().forget(removed);
        if (!walked) {
            // The routes already taken for ip are tracked nowhere else now, and
            // removing the tunnel would not take them along.
            removeRoutesWithIp(ipRoutes, false);
            return false;
        }
        break;
    }
    case networkBackend::Ip:
        ipRoutes = mInstalledRoutes;
        batchTunnelRoutes = mIpRouteBatch;
        break;
    case networkBackend::None:
        qCritical().noquote().nospace()
            << "Nor nmcli, nor iproute2 wasn't found. Tunnel routes wasn't deconfigured.";
        return false;
    }
    if (!removeRoutesWithIp(ipRoutes, batchTunnelRoutes))
        allRemoved = false;
    mInstalledRoutes.clear();
    mRoutes.clear();
    return allRemoved;
}

// False only where removal cannot go on (a route without prefix, a missing
// connection, the tunnel's gateway left in place): the routes not yet taken
// stay in mInstalledRoutes. Routes through other interfaces go to ipRoutes
// when ipForOtherInterfaces.
bool tunDevice::removeRoutesWithNetworkManager(bool ipForOtherInterfaces, QList<tunRoute> &ipRoutes,
                                               bool &allRemoved, QList<stateRecord::cChange> &removed)
{
    QList<tunRoute> batch;
    QStringList interfacesToReapply;
    while (!mInstalledRoutes.isEmpty()) {
        const tunRoute route = mInstalledRoutes.takeFirst();
        if (!hasPrefix(route))
            return false;
        if (!isThroughTunnel(route)) {
            if (ipForOtherInterfaces) {
                ipRoutes.append(route);
            } else {
                QString connection;
                if (!connectionOf(route.device, connection))
                    return false;
                if (!execCmd(nmcliTool::removeRoutes(mNetworkManagerConsolePath, connection, {nmRouteText(route)}), this))
                    allRemoved = false;
                removed.append(connectionRouteChange(route, connection));
                appendOnce(interfacesToReapply, route.device);
            }
        } else if (route.isDefault()) {
            QString connection;
            if (!connectionOf(mDeviceName, connection)
                || !execCmd(nmcliTool::clearDefaultGateway(mNetworkManagerConsolePath, connection), this))
                return false;
        } else {
            batch.append(route);
        }
        if (!batch.isEmpty() && (batch.size() == kMaxRoutesPerCommand || mInstalledRoutes.isEmpty())) {
            QString connection;
            if (!connectionOf(mDeviceName, connection))
                return false;
            if (!execCmd(nmcliTool::removeRoutes(mNetworkManagerConsolePath, connection, nmRouteTexts(batch)), this))
                allRemoved = false;
            batch.clear();
        }
    }
    for (const QString &interface : qAsConst(interfacesToReapply)) {
        if (!execCmd(nmcliTool::reapply(mNetworkManagerConsolePath, interface), this))
            allRemoved = false;
    }
    // A deconfiguration takes the connection down first: only a reconfiguration
    // reapplies the tunnel's connection here.
    if (!reapplyActiveConnection())
        allRemoved = false;
    return true;
}

bool tunDevice::removeRoutesWithIp(const QList<tunRoute> &routes, bool batchTunnelRoutes)
{
    bool allRemoved = true;
    ipRouteBatch batch;
    for (const tunRoute &route : routes) {
        QStringList lines;
        if (batchTunnelRoutes && batchLines(route, 0, false, lines)) {
            if (batch.lines.size() + lines.size() > kMaxLinesPerBatch && !removeRouteLines(batch))
                allRemoved = false;
            batch.append(route, lines);
            continue;
        }
        if (!removeRouteLines(batch))
            allRemoved = false;
        for (const QString &destination : ipDestinations(route)) {
            if (!execCmd(ipRouteRemoval(route, destination), this))
                allRemoved = false;
        }
    }
    // Forgotten also when the removal failed, as the route lists forget them.
    stateRecord::processRecord().forget(ipRouteChanges(routes, 0));
    return removeRouteLines(batch) && allRemoved;
}

// A route through another interface goes by the metric it went in with: a
// route an admin has to the same host through the same gateway, with another
// metric, stays.
QStringList tunDevice::ipRouteRemoval(const tunRoute &route, const QString &destination) const
{
    if (route.metric == 0)
        return ipTool::deleteRoute(mIpRoute2Path, destination, route.gateway, routeInterface(route));
    return ipTool::deleteRoute(mIpRoute2Path, destination, route.gateway.toString(), routeInterface(route),
                               route.metric);
}

// With -force ip goes on past a line that fails and names each one, as one
// command per route would have gone on and failed for each.
bool tunDevice::removeRouteLines(ipRouteBatch &batch)
{
    if (batch.routes.isEmpty())
        return true;
    QString errorOutput;
    const bool removed = execCmdWithLines(ipTool::routeBatch(mIpRoute2Path, true), batch.lines, errorOutput, this);
    for (const int line : failedBatchLines(errorOutput))
        logFailedBatchLine(batch, line);
    batch = ipRouteBatch();
    return removed;
}
