#ifndef APPLYFIXTURE_H
#define APPLYFIXTURE_H

// Shared by the DNS and the apply tests: access to a device's configuration
// state and to the apply step, and recording stand-ins for ip, nmcli and
// resolvconf.

#include "tundevice.h"
#include "tunnelresponse.h"

#include <QFile>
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
    static void setExternalDeviceName(tunDevice &device, const QString &name) { device.mExternalDeviceName = name; }
    static bool &configured(tunDevice &device) { return device.mIsConfigured; }
    static tunnelResponse *apply(tunDevice &device, const tunConfigRequest &request)
    {
        return device.applyRequest(request);
    }
    static tunIP &tunIp(tunDevice &device) { return device.mTunIP; }
    static unsigned short mtu(tunDevice &device) { return device.mMtu; }
    static QList<tunRoute> &routes(tunDevice &device) { return device.mRoutes; }
    static unsigned short routeMetric(tunDevice &device) { return device.mRouteMetric; }
    static QList<tunRoute> &installedRoutes(tunDevice &device) { return device.mInstalledRoutes; }
    static QList<QHostAddress> &dnsServers(tunDevice &device) { return device.mDnsServers; }
    static QString &domainName(tunDevice &device) { return device.mDomainName; }
    static QStringList &searchDomains(tunDevice &device) { return device.mSearchDomains; }
};

namespace applyFixture {

const char kConnection[] = "Orbis VPN Tunnel (tun0)";

// Stand-ins named ip, nmcli and resolvconf that append each call, as its name
// and arguments joined by "|", to one shared file and succeed, unless the
// call, as "name arg1 arg2 ...", matches one of the shell patterns given to
// failWhen. resolvconf keeps the standard input of its last "-a".
class toolStandIns
{
public:
    toolStandIns()
    {
        for (const char *tool : {"ip", "nmcli", "resolvconf"})
            writeScript(QString::fromLatin1(tool));
    }

    QString path(const QString &tool) const { return mDir.filePath(tool); }

    // tools: any of "ip", "nmcli" and "resolvconf", separated by "+", or "none".
    void use(const QString &tools) const
    {
        const QStringList names = tools.split(QLatin1Char('+'));
        tunDevice::mIpRoute2Path = names.contains(QLatin1String("ip")) ? path(QStringLiteral("ip")) : QString();
        tunDevice::mNetworkManagerConsolePath =
            names.contains(QLatin1String("nmcli")) ? path(QStringLiteral("nmcli")) : QString();
        tunDevice::mResolvConfPath =
            names.contains(QLatin1String("resolvconf")) ? path(QStringLiteral("resolvconf")) : QString();
        tunDevice::mNetworkManagerDeviceToConnection.clear();
    }

    static void useNone()
    {
        tunDevice::mIpRoute2Path.clear();
        tunDevice::mNetworkManagerConsolePath.clear();
        tunDevice::mResolvConfPath.clear();
        tunDevice::mNetworkManagerDeviceToConnection.clear();
    }

    void failWhen(const QString &pattern)
    {
        if (pattern.isEmpty())
            return;
        QFile file(mDir.filePath(QStringLiteral("fail")));
        QVERIFY(file.open(QIODevice::Append));
        file.write(pattern.toUtf8() + '\n');
    }

    QStringList calls() const
    {
        QFile file(mDir.filePath(QStringLiteral("calls")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString resolvconfInput() const
    {
        QFile file(mDir.filePath(QStringLiteral("input")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }

    void clear()
    {
        for (const char *file : {"calls", "fail", "input"})
            QFile::remove(mDir.filePath(QString::fromLatin1(file)));
    }

private:
    void writeScript(const QString &tool)
    {
        QFile script(mDir.filePath(tool));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "name=$(basename \"$0\")\n"
                     "{ printf '%s' \"$name\"; for arg in \"$@\"; do printf '|%s' \"$arg\"; done; echo; }"
                     " >>\"$dir/calls\"\n"
                     "[ \"$name $1\" != 'resolvconf -a' ] || cat >\"$dir/input\"\n"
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

// A call as the stand-ins record it.
inline QString call(const QStringList &words)
{
    return words.join(QLatin1Char('|'));
}

// nmcli connection modify on the tunnel's connection.
inline QString tunnelModify(const QStringList &settings)
{
    return call(QStringList{"nmcli", "connection", "modify", kConnection} + settings);
}

inline QList<QHostAddress> addresses(const QStringList &texts)
{
    QList<QHostAddress> list;
    for (const QString &text : texts)
        list.append(QHostAddress(text));
    return list;
}

inline bool isOk(tunnelResponse *response)
{
    return response && response->mType == tunnelResponse::Ok && !response->mParameters.contains("ErrorInfo");
}

// "Ok", or the failure text of a Failed response.
inline QString outcome(tunnelResponse *response)
{
    if (isOk(response))
        return QStringLiteral("Ok");
    if (response && response->mType == tunnelResponse::Failed)
        return response->mParameters.value(QStringLiteral("ErrorInfo")).toString();
    return QStringLiteral("no valid response");
}

} // namespace applyFixture

#endif
