#ifndef NETCONFFIXTURE_H
#define NETCONFFIXTURE_H

// Shared by the request, address and route tests: access to a device's
// configuration state, recording stand-ins for ip and nmcli, and the real ip
// for checking what the kernel holds inside the test's private network
// namespace.

#include "tundevice.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class tunDeviceTestPeer
{
public:
    static void setNames(tunDevice &device, const QString &name)
    {
        device.mDeviceName = name;
        device.mConnectionName = QStringLiteral("Orbis VPN Tunnel (") + name + QLatin1Char(')');
    }
    static void setConfigured(tunDevice &device, bool configured) { device.mIsConfigured = configured; }
    static void setExternalDeviceName(tunDevice &device, const QString &name) { device.mExternalDeviceName = name; }
    static void useRouteTable(tunDevice &device, const QByteArray &text) { device.mRouteTable = routeTable(text); }
    static QSet<QHostAddress> &excludeAddresses(tunDevice &device) { return device.mExcludeAddresses; }
    static tunIP &tunIp(tunDevice &device) { return device.mTunIP; }
    static unsigned short mtu(tunDevice &device) { return device.mMtu; }
    static unsigned short interfaceMetric(tunDevice &device) { return device.mInterfaceMetric; }
    static bool overridePrimaryInterface(tunDevice &device) { return device.mOverridePrimaryInterface; }
    static QList<tunRoute> &routes(tunDevice &device) { return device.mRoutes; }
    static unsigned short &routeMetric(tunDevice &device) { return device.mRouteMetric; }
    static QList<tunRoute> &installedRoutes(tunDevice &device) { return device.mInstalledRoutes; }
    static unsigned short defaultRouteMetric(tunDevice &device) { return device.mDefaultRouteMetric; }
    static bool readRequest(tunDevice &device, const QVariantMap &parameters, tunConfigRequest &request,
                            QString &failure)
    {
        return device.readRequest(parameters, request, failure);
    }
};

namespace netconfFixture {

inline QString realIp()
{
    return QStandardPaths::findExecutable(QStringLiteral("ip"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                           QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

inline void useTools(const QString &ip, const QString &nmcli)
{
    tunDevice::mIpRoute2Path = ip;
    tunDevice::mNetworkManagerConsolePath = nmcli;
    tunDevice::mResolvConfPath.clear();
    tunDevice::mNetworkManagerDeviceToConnection.clear();
}

// Kernel changes are only ever made inside the namespaces of in-namespace.sh.
inline bool inPrivateNamespace()
{
    return qgetenv("ORBIS_IN_NAMESPACE") == "1";
}

// "10.0.0.0/255.0.0.0 via 10.8.0.1" or "... via 192.168.1.1 dev eth0"; without
// a device the route goes through the tunnel.
inline tunRoute route(const QString &text)
{
    const QStringList words = text.split(QLatin1Char(' '));
    const QStringList destination = words.at(0).split(QLatin1Char('/'));
    tunRoute route{QHostAddress(destination.at(0)), QHostAddress(destination.at(1)), QHostAddress(words.at(2)), {}};
    if (words.size() > 4)
        route.device = words.at(4);
    return route;
}

inline QList<tunRoute> routes(const QStringList &texts)
{
    QList<tunRoute> list;
    for (const QString &text : texts)
        list.append(route(text));
    return list;
}

inline QString routeText(const tunRoute &route)
{
    QString text = route.network.toString() + QLatin1Char('/') + route.netmask.toString() + QLatin1String(" via ")
                 + route.gateway.toString();
    if (!route.device.isEmpty())
        text += QLatin1String(" dev ") + route.device;
    return text;
}

inline QStringList routeTexts(const QList<tunRoute> &routes)
{
    QStringList texts;
    for (const tunRoute &route : routes)
        texts.append(routeText(route));
    return texts;
}

// Stand-ins named ip and nmcli that append each call (their own name, then
// one argument a line) to one shared file and succeed, unless the call, as
// "name arg1 arg2 ...", matches one of the shell patterns given to failWhen.
class toolRecorder
{
public:
    toolRecorder()
    {
        for (const char *tool : {"ip", "nmcli"})
            writeScript(QString::fromLatin1(tool));
    }

    QString path(const QString &tool) const { return mDir.filePath(tool); }

    void failWhen(const QString &pattern)
    {
        QFile file(mDir.filePath(QStringLiteral("fail")));
        QVERIFY(file.open(QIODevice::Append));
        file.write(pattern.toUtf8() + '\n');
    }

    // Each call as one text, its arguments joined by "|".
    QStringList calls() const
    {
        QFile file(mDir.filePath(QStringLiteral("calls")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList calls;
        QStringList current;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line == "\x1e") {
                calls.append(current.join(QLatin1Char('|')));
                current.clear();
            } else {
                current.append(QString::fromUtf8(line));
            }
        }
        return calls;
    }

    void clear()
    {
        QFile::remove(mDir.filePath(QStringLiteral("calls")));
        QFile::remove(mDir.filePath(QStringLiteral("fail")));
    }

private:
    void writeScript(const QString &tool)
    {
        QFile script(mDir.filePath(tool));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "name=$(basename \"$0\")\n"
                     "{ printf '%s\\n' \"$name\"; for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done; printf '\\036\\n'; }"
                     " >>\"$dir/calls\"\n"
                     "call=\"$name $*\"\n"
                     "[ -f \"$dir/fail\" ] || exit 0\n"
                     "while IFS= read -r pattern; do\n"
                     "    case \"$call\" in $pattern) exit 1 ;; esac\n"
                     "done <\"$dir/fail\"\n"
                     "exit 0\n");
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    QTemporaryDir mDir;
};

// Runs the real ip with the given arguments; true when it succeeded.
inline bool runIp(const QStringList &args, QString *output = nullptr)
{
    QProcess process;
    process.start(realIp(), args);
    if (!process.waitForFinished(15000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "ip" << args << "failed:" << process.readAllStandardError();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return true;
}

inline QString ipOutput(const QStringList &args)
{
    QString output;
    runIp(args, &output);
    return output;
}

// The lines ip prints, trimmed, sorted, without empty ones.
inline QStringList ipLines(const QStringList &args)
{
    QStringList lines;
    for (const QString &line : ipOutput(args).split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines.append(line.simplified());
    }
    lines.sort();
    return lines;
}

// A veth uplink with an address and the system's default route through a
// gateway on it, as a machine has before any tunnel exists. (veth rather than
// dummy: the dummy driver is a module that containers often lack.)
inline bool addFakeUplink()
{
    return runIp({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplinkpeer"})
        && runIp({"addr", "add", "192.168.77.2/24", "dev", "uplink0"})
        && runIp({"link", "set", "uplinkpeer", "up"})
        && runIp({"link", "set", "uplink0", "up"})
        && runIp({"route", "add", "default", "via", "192.168.77.1", "dev", "uplink0"});
}

inline bool openTun(tunDevice &device, const QString &name)
{
    tunnelCommand command(tunnelCommand::OpenTun);
    command.mParameters.insert(tunnelParameters::DesiredDeviceNames, QStringList{name});
    return device.openDevice(&command);
}

} // namespace netconfFixture

#endif
