#ifndef NETCONFFIXTURE_H
#define NETCONFFIXTURE_H

// Shared by the configuration tests (request, address, routes, DNS, apply):
// routes and command lines written as short texts, the tools tunDevice is to
// run, and devices on real TUN interfaces for the cases that check the
// kernel. The device's private state is reached through tunDeviceTestPeer,
// the tools' command lines through toolRecorder, the kernel through
// kernelNet; all three come with this header.
//
//     using namespace netconfFixture;
//     toolRecorder tools;
//     QVERIFY(tools.standIns({"ip", "nmcli", "resolvconf"}));
//     tools.use(QStringLiteral("ip"));
//     QList<tunRoute> planned = routes({"10.0.0.0/255.0.0.0 via 10.8.0.1"});
//     QVERIFY(device.configureRoutes(planned, 0));
//     QCOMPARE(tools.calls(), QStringList{call({"ip", "route", "add", "10.0.0.0/255.0.0.0", "via", "10.8.0.1",
//                                               "dev", "tun0", "metric", "470"})});
//     QCOMPARE(routeTexts(tunDeviceTestPeer(device).installedRoutes()), QStringList{"10.0.0.0/255.0.0.0 via 10.8.0.1"});

#include "kernelnet.h"
#include "toolrecorder.h"
#include "tundevice.h"
#include "tundevicetestpeer.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QtTest>

namespace netconfFixture {

using kernelNet::addFakeUplink;
using kernelNet::ipLines;
using kernelNet::ipOutput;

// The NetworkManager connection of the tunnel on tun0.
const char kConnection[] = "Orbis VPN Tunnel (tun0)";

// Kernel changes are only ever made inside the namespaces of in-namespace.sh.
inline bool inPrivateNamespace()
{
    return qgetenv("ORBIS_IN_NAMESPACE") == "1";
}

// tunDevice runs the real ip and no other tool.
inline void useRealIp()
{
    toolRecorder::useNone();
    tunDeviceTestPeer::ipPath() = kernelNet::ipPath();
}

inline bool openTun(tunDevice &device, const QString &name)
{
    tunnelCommand command(tunnelCommand::OpenTun);
    command.mParameters.insert(tunnelParameters::DesiredDeviceNames, QStringList{name});
    return device.openDevice(&command);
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

inline QList<QHostAddress> addresses(const QStringList &texts)
{
    QList<QHostAddress> list;
    for (const QString &text : texts)
        list.append(QHostAddress(text));
    return list;
}

// Request parameters with the tunnel's address, netmask, gateway and MTU 1400;
// "network/netmask" texts become Resource0, Resource1, ..., addresses
// ExcludeAddress0, ...; a valid routeMetric becomes RouteMetric.
inline QVariantMap requestParameters(const QStringList &resources = {}, const QStringList &exclusions = {},
                                     const QVariant &routeMetric = QVariant())
{
    QVariantMap parameters{{tunnelParameters::ClientAddress, QStringLiteral("10.8.0.6")},
                           {tunnelParameters::Netmask, QStringLiteral("255.255.255.0")},
                           {tunnelParameters::GatewayAddress, QStringLiteral("10.8.0.1")},
                           {tunnelParameters::MTU, 1400u}};
    for (int i = 0; i < resources.size(); ++i) {
        const QStringList parts = resources.at(i).split(QLatin1Char('/'));
        parameters.insert(QString::fromLatin1(tunnelParameters::Resource).arg(i),
                          QVariantMap{{tunnelParameters::Network, parts.at(0)},
                                      {tunnelParameters::Netmask, parts.at(1)}});
    }
    for (int i = 0; i < exclusions.size(); ++i)
        parameters.insert(QString::fromLatin1(tunnelParameters::ExcludeAddress).arg(i), exclusions.at(i));
    if (routeMetric.isValid())
        parameters.insert(tunnelParameters::RouteMetric, routeMetric);
    return parameters;
}

// A call as toolRecorder records it.
inline QString call(const QStringList &words)
{
    return words.join(QLatin1Char('|'));
}

// nmcli connection modify on a connection.
inline QString connectionModify(const QString &connection, const QStringList &settings)
{
    return call(QStringList{"nmcli", "connection", "modify", connection} + settings);
}

// nmcli connection modify on the tunnel's connection.
inline QString tunnelModify(const QStringList &settings)
{
    return connectionModify(QString::fromLatin1(kConnection), settings);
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

} // namespace netconfFixture

#endif
