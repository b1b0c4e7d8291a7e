#include "iptool.h"
#include "nmclitool.h"
#include "tundevice.h"

#include <QDebug>
#include <QFile>

namespace {

// More specific than any IPv6 default route, less specific than the prefixes
// of the uplinks and than fe80::/64: together they take the whole IPv6
// internet and leave on-link and link-local addresses alone.
const QStringList kGuardDestinations = {QStringLiteral("::/1"), QStringLiteral("8000::/1")};

// Without the IPv6 module, or with IPv6 switched off, nothing can leak.
bool isIpv6Enabled()
{
    QFile disabled(QStringLiteral("/proc/sys/net/ipv6/conf/all/disable_ipv6"));
    if (!disabled.open(QIODevice::ReadOnly))
        return false;
    return disabled.readAll().trimmed() != "1";
}

stateRecord::cChange guardChange(const QString &destination, unsigned short metric)
{
    stateRecord::cChange change;
    change.kind = stateRecord::cChange::UnreachableRoute;
    change.destination = destination;
    change.metric = metric;
    return change;
}

} // namespace

bool tunDevice::needsIpv6Guard(const QList<tunRoute> &routes) const
{
    if (!mIpv6LeakProtection)
        return false;
    for (const tunRoute &route : routes) {
        if (route.isDefault() && isThroughTunnel(route))
            return true;
    }
    return false;
}

// The metric of the tunnel's own default route, as the backend installs it.
unsigned short tunDevice::ipv6GuardMetric(unsigned short metric) const
{
    switch (chooseNetworkBackend()) {
    case networkBackend::NetworkManagerWithIp:
    case networkBackend::NetworkManagerOnly:
        return nmcliTool::kDefaultRouteMetric;
    case networkBackend::Ip:
    case networkBackend::None:
        break;
    }
    return metric != 0 ? metric : mDefaultRouteMetric;
}

// The first full tunnel installs the guard, with its own metric; the others
// share it, and a reconfiguration that kept it finds its device an owner
// already. ip installs it also under NetworkManager, which does not manage
// routes without a device. A failure is a warning only: the tunnel works
// without the guard.
void tunDevice::acquireIpv6Guard(unsigned short metric)
{
    const bool firstOwner = mIpv6GuardOwners.isEmpty();
    mIpv6GuardOwners.insert(mDeviceName);
    if (!firstOwner)
        return;
    if (mIpRoute2Path.isEmpty() || !isIpv6Enabled()) {
        qWarning().noquote().nospace() << "IPv6 leak protection not installed: "
                                       << (mIpRoute2Path.isEmpty() ? "iproute2 not found" : "IPv6 is not enabled");
        return;
    }
    mIpv6GuardMetric = ipv6GuardMetric(metric);
    for (const QString &destination : kGuardDestinations) {
        const stateRecord::cChange change = guardChange(destination, mIpv6GuardMetric);
        stateRecord::processRecord().add({change});
        if (!execCmd(ipTool::addUnreachableRoute(mIpRoute2Path, destination, mIpv6GuardMetric), this)) {
            stateRecord::processRecord().forget({change});
            qWarning().noquote().nospace() << "IPv6 leak protection not installed: ip -6 failed";
            releaseIpv6GuardRoutes();
            return;
        }
        mIpv6GuardRoutes.append(destination);
    }
}

// The last full tunnel removes the guard.
void tunDevice::releaseIpv6Guard()
{
    if (!mIpv6GuardOwners.remove(mDeviceName) || !mIpv6GuardOwners.isEmpty())
        return;
    releaseIpv6GuardRoutes();
}

void tunDevice::releaseIpv6GuardRoutes()
{
    while (!mIpv6GuardRoutes.isEmpty()) {
        const QString destination = mIpv6GuardRoutes.takeLast();
        if (!execCmd(ipTool::deleteUnreachableRoute(mIpRoute2Path, destination, mIpv6GuardMetric), this))
            qWarning().noquote().nospace() << "Unable to remove IPv6 route unreachable " << destination;
        stateRecord::processRecord().forget({guardChange(destination, mIpv6GuardMetric)});
    }
}
