#include "nmclitool.h"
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
void removeStaleConnection(const QString &nmcli, const QString &connection, QObject *parent)
{
    qWarning().noquote().nospace() << "Found stale Orbis vpn connection (" << connection << "), removing it";
    if (!tunDevice::execCmd(nmcliTool::deleteConnection(nmcli, connection), parent))
        qWarning().noquote().nospace() << "Unable to delete stale Orbis vpn connection (" << connection << ")";
}

// Fills `connections`, interface to connection, with the other active ones.
bool readActiveConnections(const QString &nmcli, QMap<QString, QString> &connections, QObject *parent)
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
        if (staleConnectionPattern.match(connection).hasMatch())
            removeStaleConnection(nmcli, connection, parent);
        else
            connections[device] = connection;
    }
    return true;
}

// NetworkManager is used only when it is running, switched on, recent enough
// and able to list its connections.
bool isNetworkManagerUsable(const QString &nmcli, QMap<QString, QString> &connections, QObject *parent)
{
    return isNetworkingEnabled(nmcli, parent) && isVersionSupported(nmcli, parent)
           && readActiveConnections(nmcli, connections, parent);
}

} // namespace

void tunDevice::initEnvironment(QObject *parent)
{
    mIpRoute2Path = findTool(QStringLiteral("ip"));
    mNetworkManagerConsolePath = findTool(QStringLiteral("nmcli"));
    if (!mNetworkManagerConsolePath.isEmpty()
        && !isNetworkManagerUsable(mNetworkManagerConsolePath, mNetworkManagerDeviceToConnection, parent))
        mNetworkManagerConsolePath.clear();
    mResolvConfPath = findTool(QStringLiteral("resolvconf"));

    if (!mIpRoute2Path.isEmpty())
        qDebug().noquote().nospace() << "ipRoute2 support enabled";
    if (!mNetworkManagerConsolePath.isEmpty())
        qDebug().noquote().nospace() << "NetworkManager support enabled";
    if (!mResolvConfPath.isEmpty())
        qDebug().noquote().nospace() << "ResolvConf support enabled";
}
