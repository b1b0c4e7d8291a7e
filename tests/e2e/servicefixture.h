#ifndef SERVICEFIXTURE_H
#define SERVICEFIXTURE_H

// What the end-to-end tests need around the service binary (serviceProcess):
// its tools, real or recorded, the kernel's view of addresses and routes,
// and the requests they send.
//
// The service finds its tools on its search path and in /usr/sbin, /usr/bin,
// /sbin and /bin (here /sbin and /bin are links into /usr). A test keeps a
// copy of each tool it replaces (keepOriginal) and then lays a toolRecorder
// script over the installed file (wrapInstalled, or
// toolRecorder::replaceInstalled with an answer of its own); the bind mount
// exists only in the test's mount namespace. The test's own ip commands run
// the kept copy, so that they stay out of the record.
//
//     QVERIFY(keepOriginal("ip", "/usr/bin/ip"));
//     QVERIFY(wrapInstalled(mTools, "ip", "/usr/bin/ip"));
//     QVERIFY(addFakeUplink());
//     ... the service configures a tunnel ...
//     QCOMPARE(mTools.calls(), expected);
//     QCOMPARE(kernelRoutes(), uplinkRoutes());

#include "kernelnet.h"
#include "serviceprocess.h"
#include "toolrecorder.h"
#include "tunnelclient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace serviceFixture {

using kernelNet::addFakeUplink;
using kernelNet::runIp;

constexpr int kWaitMs = serviceProcess::kWaitMs;

inline QString originalTool(const QString &name)
{
    return QStringLiteral("/run/orbis-e2e/original/") + name;
}

// A copy of the installed tool, to be run where the test needs the real one;
// from then on the test's own ip commands run the copy of ip.
inline bool keepOriginal(const QString &tool, const QString &installedPath)
{
    QDir().mkpath(QFileInfo(originalTool(tool)).path());
    QFile::remove(originalTool(tool));
    if (!QFile::copy(installedPath, originalTool(tool)))
        return false;
    if (tool == QLatin1String("ip"))
        kernelNet::ipProgram() = originalTool(tool);
    return true;
}

// The installed tool (kept with keepOriginal), with every call recorded.
inline bool wrapInstalled(toolRecorder &tools, const QString &tool, const QString &installedPath)
{
    return tools.replaceInstalled(tool, installedPath, toolRecorder::passTo(originalTool(tool)));
}

// A call as toolRecorder records it.
inline QString call(const QStringList &words)
{
    return words.join(QLatin1Char('|'));
}

inline QJsonArray ipJson(const QStringList &args)
{
    QString output;
    if (!runIp(QStringList{"-j"} + args, &output))
        return {};
    return QJsonDocument::fromJson(output.toUtf8()).array();
}

// Every IPv4 route of the main table as "<destination> [via <gateway>] dev
// <device> [metric <metric>]", sorted.
inline QStringList kernelRoutes()
{
    QStringList routes;
    for (const QJsonValue &value : ipJson({"-4", "route", "show"})) {
        const QJsonObject route = value.toObject();
        QString text = route.value("dst").toString();
        if (route.contains("gateway"))
            text += " via " + route.value("gateway").toString();
        text += " dev " + route.value("dev").toString();
        if (route.contains("metric"))
            text += " metric " + QString::number(route.value("metric").toInt());
        routes.append(text);
    }
    routes.sort();
    return routes;
}

// The routes of a machine with only the uplink.
inline QStringList uplinkRoutes()
{
    return {"192.168.77.0/24 dev uplink0", "default via 192.168.77.1 dev uplink0"};
}

// The IPv4 addresses of an interface as "<address>/<prefix length>".
inline QStringList kernelAddresses(const QString &device)
{
    QStringList addresses;
    for (const QJsonValue &link : ipJson({"-4", "addr", "show"})) {
        if (link.toObject().value("ifname").toString() != device)
            continue;
        for (const QJsonValue &info : link.toObject().value("addr_info").toArray())
            addresses.append(info.toObject().value("local").toString() + "/"
                             + QString::number(info.toObject().value("prefixlen").toInt()));
    }
    return addresses;
}

inline int kernelMtu(const QString &device)
{
    const QJsonArray links = ipJson({"link", "show", "dev", device});
    return links.isEmpty() ? -1 : links.first().toObject().value("mtu").toInt();
}

// The names of all tun* interfaces.
inline QStringList tunInterfaces()
{
    QStringList names;
    for (const QJsonValue &link : ipJson({"link", "show"})) {
        const QString name = link.toObject().value("ifname").toString();
        if (name.startsWith("tun"))
            names.append(name);
    }
    return names;
}

inline QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(missing)");
    return QString::fromUtf8(file.readAll());
}

// Connects the client and opens a tunnel; the name the service gave it.
inline QString connectAndOpen(TunnelClient &client)
{
    return client.connectToService() ? client.openTunnel() : QString();
}

// "Ok", or the failure text of a Failed response.
inline QString outcome(const TunnelMessage &response)
{
    if (response.isOk())
        return QStringLiteral("Ok");
    if (response.isFailed())
        return response.errorInfo();
    return QStringLiteral("no response");
}

inline QVariantMap resource(const QString &network, const QString &netmask)
{
    return {{"Network", network}, {"Netmask", netmask}};
}

// Address and MTU, two resources, one exclusion that the second resource
// covers (reached through the uplink before the tunnel), two DNS servers, a
// domain and two search domains.
inline QVariantMap fullRequest()
{
    return {{"ClientAddress", "10.8.0.6"},
            {"Netmask", "255.255.255.0"},
            {"GatewayAddress", "10.8.0.1"},
            {"MTU", 1400u},
            {"Resource0", resource("10.10.0.0", "255.255.0.0")},
            {"Resource1", resource("192.0.2.0", "255.255.255.0")},
            {"ExcludeAddress0", "192.0.2.5"},
            {"Dns0", "10.0.0.1"},
            {"Dns1", "10.0.0.2"},
            {"DomainName", "d1"},
            {"SearchDomain0", "s1"},
            {"SearchDomain1", "s2"}};
}

inline QVariantMap changed(QVariantMap request, const QVariantMap &changes)
{
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        request.insert(it.key(), it.value());
    return request;
}

} // namespace serviceFixture

#endif
