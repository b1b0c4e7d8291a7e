#include "iptool.h"
#include "nmclitool.h"
#include "resolvconftool.h"
#include "staterecord.h"
#include "tundevice.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// The service usually runs from an init system whose search path may lack the
// administrator directories where these tools live.
QString findTool(const QString &name)
{
    const QString onSearchPath = QStandardPaths::findExecutable(name);
    if (!onSearchPath.isEmpty())
        return onSearchPath;
    static const QStringList toolDirectories = {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"),
                                                QStringLiteral("/sbin"), QStringLiteral("/bin")};
    return QStandardPaths::findExecutable(name, toolDirectories);
}

bool queryNetworkManager(const QStringList &args, QString &output, QObject *parent)
{
    return tunDevice::execCmdWithInputOutput(args, QString(), output, parent);
}

bool isNetworkingEnabled(const QString &nmcli, QObject *parent)
{
    QString output;
    return queryNetworkManager(nmcliTool::networking(nmcli), output, parent)
           && output.startsWith(QLatin1String("enabled"));
}

// The connection properties the service sets exist from NetworkManager 1.1 on.
bool isVersionSupported(const QString &nmcli, QObject *parent)
{
    static const QRegularExpression versionPattern(QStringLiteral("version (\\d+)\\.(\\d+)\\.(\\d+)"));
    QString output;
    if (!queryNetworkManager(nmcliTool::version(nmcli), output, parent))
        return false;
    const QRegularExpressionMatch match = versionPattern.match(output);
    if (!match.hasMatch())
        return false;
    const int major = match.captured(1).toInt();
    const int minor = match.captured(2).toInt();
    return major != 0 && !(major == 1 && minor == 0);
}

// A tunnel connection that is still active belongs to an earlier run of the
// service that could not clean up; its interface is gone or about to be.
// True when it is gone.
bool removeStaleConnection(const QString &nmcli, const QString &connection, QObject *parent)
{
    qWarning().noquote().nospace() << "Found stale Orbis vpn connection (" << connection << "), removing it";
    if (tunDevice::execCmd(nmcliTool::deleteConnection(nmcli, connection), parent))
        return true;
    qWarning().noquote().nospace() << "Unable to delete stale Orbis vpn connection (" << connection << ")";
    return false;
}

// Fills `connections`, interface to connection, with the other active ones;
// the stale tunnel connections it deleted go to `removed`.
bool readActiveConnections(const QString &nmcli, QMap<QString, QString> &connections, QStringList &removed,
                           QObject *parent)
{
    static const QRegularExpression staleConnectionPattern(QStringLiteral("Orbis VPN Tunnel \\(.+\\)"));
    QString output;
    if (!queryNetworkManager(nmcliTool::activeConnections(nmcli), output, parent))
        return false;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() != 2)
            continue;
        const QString &connection = parts.at(0);
        const QString &device = parts.at(1);
        if (!staleConnectionPattern.match(connection).hasMatch())
            connections[device] = connection;
        else if (removeStaleConnection(nmcli, connection, parent))
            removed.append(connection);
    }
    return true;
}

// NetworkManager is used only when it is running, switched on, recent enough
// and able to list its connections.
bool isNetworkManagerUsable(const QString &nmcli, QMap<QString, QString> &connections, QStringList &removed,
                            QObject *parent)
{
    return isNetworkingEnabled(nmcli, parent) && isVersionSupported(nmcli, parent)
           && readActiveConnections(nmcli, connections, removed, parent);
}

// The commands that take a recorded change back, each list starting with the
// path of the tool that made it; empty when that tool is not available.
QList<QStringList> removalOf(const stateRecord::cChange &change, const QString &ip, const QString &nmcli,
                             const QString &resolvconf)
{
    using Change = stateRecord::cChange;
    switch (change.kind) {
    case Change::Route:
        if (ip.isEmpty())
            return {};
        return {ipTool::deleteRoute(ip, change.destination, change.gateway, change.device, change.metric)};
    case Change::ResolverRecord:
        if (resolvconf.isEmpty())
            return {};
        return {resolvconfTool::deleteRecord(resolvconf, change.device)};
    case Change::Connection:
        if (nmcli.isEmpty())
            return {};
        return {nmcliTool::deleteConnection(nmcli, change.connection)};
    case Change::ConnectionRoute:
        if (nmcli.isEmpty())
            return {};
        return {nmcliTool::removeRoutes(nmcli, change.connection, {change.route}),
                nmcliTool::reapply(nmcli, change.device)};
    case Change::UnreachableRoute:
        if (ip.isEmpty())
            return {};
        return {ipTool::deleteUnreachableRoute(ip, change.destination, change.metric)};
    }
    return {};
}

void takeBack(const stateRecord::cChange &change, const QList<QStringList> &commands, QObject *parent)
{
    if (commands.isEmpty()) {
        qWarning().noquote().nospace() << "Unable to remove " << change.description()
                                       << ": its tool is not available";
        return;
    }
    qWarning().noquote().nospace() << "Removing " << change.description() << " left by an earlier run";
    for (const QStringList &command : commands) {
        if (!tunDevice::execCmd(command, parent)) {
            qWarning().noquote().nospace() << "Unable to remove " << change.description()
                                           << "; it may have been gone already";
            return;
        }
    }
}

} // namespace

void tunDevice::initEnvironment(QObject *parent)
{
    mIpRoute2Path = findTool(QStringLiteral("ip"));
    mNetworkManagerConsolePath = findTool(QStringLiteral("nmcli"));
    QStringList removedConnections;
    if (!mNetworkManagerConsolePath.isEmpty()
        && !isNetworkManagerUsable(mNetworkManagerConsolePath, mNetworkManagerDeviceToConnection, removedConnections,
                                   parent))
        mNetworkManagerConsolePath.clear();
    mResolvConfPath = findTool(QStringLiteral("resolvconf"));

    if (!mIpRoute2Path.isEmpty())
        qDebug().noquote().nospace() << "ipRoute2 support enabled";
    if (!mNetworkManagerConsolePath.isEmpty())
        qDebug().noquote().nospace() << "NetworkManager support enabled";
    if (!mResolvConfPath.isEmpty())
        qDebug().noquote().nospace() << "ResolvConf support enabled";
    recoverEarlierRun(removedConnections, parent);
}

// Newest first, as a removal of the configuration would go. A change whose
// removal fails was most likely gone already (the kernel, a restarted
// NetworkManager or an administrator removed it); either way it is not tried
// again, and the record starts empty.
void tunDevice::recoverEarlierRun(const QStringList &removedConnections, QObject *parent)
{
    stateRecord &record = stateRecord::processRecord();
    QList<stateRecord::cChange> changes;
    QString reason;
    QStringList skipped;
    switch (record.read(changes, reason, skipped)) {
    case stateRecord::Missing:
        qDebug().noquote().nospace() << "No state file " << record.path() << ": nothing left by an earlier run";
        return;
    case stateRecord::Unusable:
        qWarning().noquote().nospace() << "Ignoring state file " << record.path() << ": " << reason;
        record.clear();
        return;
    case stateRecord::Read:
        break;
    }
    for (const QString &entry : qAsConst(skipped))
        qWarning().noquote().nospace() << "Ignoring entry of state file " << record.path() << ": " << entry;
    qInfo().noquote().nospace() << "State file " << record.path() << " lists " << changes.size()
                                << " changes left by an earlier run";
    for (auto change = changes.crbegin(); change != changes.crend(); ++change) {
        if (change->kind == stateRecord::cChange::Connection && removedConnections.contains(change->connection)) {
            qInfo().noquote().nospace() << "Earlier run's " << change->description() << " already removed";
            continue;
        }
        takeBack(*change, removalOf(*change, mIpRoute2Path, mNetworkManagerConsolePath, mResolvConfPath), parent);
    }
    record.clear();
}
