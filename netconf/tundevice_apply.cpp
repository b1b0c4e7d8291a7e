#include "tundevice.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QDebug>
#include <QScopedValueRollback>

#include <memory>

namespace {

tunnelResponse *okResponse()
{
    return new tunnelResponse(tunnelResponse::Ok);
}

tunnelResponse *loggedFailure(const char *logText, const char *errorInfo)
{
    qCritical().noquote() << logText;
    return tunnelResponse::failed(errorInfo);
}

} // namespace

tunnelResponse *tunDevice::applyRequest(const tunConfigRequest &request)
{
    return mIsConfigured ? reconfigure(request) : configureFirst(request);
}

// Where no client waits for the answer: the reasons are in the log already.
void tunDevice::deconfigureUnanswered(bool keepLinkState)
{
    const std::unique_ptr<tunnelResponse> unanswered(deconfigure(keepLinkState));
}

tunnelResponse *tunDevice::configureFirst(const tunConfigRequest &request)
{
    // What an earlier, failed first configuration applied is still there; the
    // tools cannot add the same address (ip) or connection (NetworkManager) a
    // second time, so it goes first. Where nothing was applied nothing runs.
    deconfigureUnanswered(true);
    tunIP ip = request.ip;
    if (!configureIp(ip, request.mtu, request.interfaceMetric, request.overridePrimaryInterface))
        return tunnelResponse::failed("Ip configuration failed");
    if (!applyRoutes(request))
        return tunnelResponse::failed("Routes configuration failed");
    if (!applyDns(request))
        return tunnelResponse::failed("DNS configuration failed");
    if (!bringUp())
        return tunnelResponse::failed("Interface can't be brought up");
    mIsConfigured = true;
    return okResponse();
}

bool tunDevice::applyRoutes(const tunConfigRequest &request)
{
    QList<tunRoute> routes = request.routes;
    return routes.isEmpty() || configureRoutes(routes, request.routeMetric);
}

// A domain or search domains without any DNS server are not applied.
bool tunDevice::applyDns(const tunConfigRequest &request)
{
    return request.dnsServers.isEmpty()
        || configureDNSes(request.dnsServers, request.overridePrimaryInterface, request.domainName,
                          request.searchDomains);
}

bool tunDevice::dnsGroupChanged(const tunConfigRequest &request) const
{
    // Null and empty domain names compare equal.
    return request.dnsServers != mDnsServers || request.domainName != mDomainName
        || request.searchDomains != mSearchDomains;
}

bool tunDevice::routeGroupChanged(const tunConfigRequest &request) const
{
    return request.routes != mRoutes || request.routeMetric != mRouteMetric;
}

bool tunDevice::interfaceGroupChanged(const tunConfigRequest &request) const
{
    return request.ip != mTunIP || request.mtu != mMtu || request.interfaceMetric != mInterfaceMetric
        || request.overridePrimaryInterface != mOverridePrimaryInterface;
}

// Taking the address away takes the tunnel's routes with it, and under
// NetworkManager the connection with its routes and DNS settings. So when the
// interface changes, what depends on it is removed before and applied again
// after, exactly as a first configuration would apply it; the groups that
// neither changed nor depend on it stay untouched.
tunnelResponse *tunDevice::reconfigure(const tunConfigRequest &request)
{
    if (!interfaceGroupChanged(request))
        return reconfigureGroups(request, dnsGroupChanged(request), routeGroupChanged(request), false);
    const bool dnsLivesOnConnection = chooseDnsBackend() == dnsBackend::NetworkManager;
    // The tunnel's connection is replaced rather than changed: as on a first
    // configuration nothing is reapplied to it, and bringUp activates the new
    // one. The device stays configured whatever the outcome.
    const QScopedValueRollback<bool> replacing(mReplacingInterface, true);
    return reconfigureGroups(request, dnsGroupChanged(request) || dnsLivesOnConnection, true, true);
}

tunnelResponse *tunDevice::reconfigureGroups(const tunConfigRequest &request, bool dnsChanged,
                                             bool routesChanged, bool interfaceChanged)
{
    if (dnsChanged) {
        qDebug().noquote() << "DNS reconfiguration needed";
        if (!deconfigureDNSes())
            return loggedFailure("DNS reconfiguration failed", "DNS reconfiguration failed");
    }
    if (routesChanged) {
        qDebug().noquote() << "Route reconfiguration needed";
        // Where the new routes take the default route too, the IPv6 leak guard
        // stays: removing it and adding it again would let IPv6 out between.
        const QScopedValueRollback<bool> keepingGuard(mKeepingIpv6Guard, needsIpv6Guard(request.routes));
        if (!deconfigureRoutes())
            return loggedFailure("Route reconfiguration failed", "Route reconfiguration failed");
    }
    if (interfaceChanged) {
        qDebug().noquote() << "Interface reconfiguration needed";
        if (!deconfigureIp())
            return loggedFailure("Interface reconfiguration failed", "Ip reconfiguration failed");
        tunIP ip = request.ip;
        if (!configureIp(ip, request.mtu, request.interfaceMetric, request.overridePrimaryInterface))
            return tunnelResponse::failed("Ip reconfiguration failed");
    }
    const char *failure = reapplyGroups(request, dnsChanged, routesChanged, interfaceChanged);
    if (!failure)
        return okResponse();
    if (interfaceChanged) {
        // Under NetworkManager the new connection is activated only at the
        // end, so an incomplete one carries nothing. The whole configuration
        // is taken back, leaving the device configured, so that the next
        // request finds everything changed and applies it again instead of
        // answering Ok for a tunnel that is down.
        deconfigureUnanswered(true);
    }
    return tunnelResponse::failed(failure);
}

// Routes and DNS where they changed, then a new interface brought up; the
// failure text to answer with, or null.
const char *tunDevice::reapplyGroups(const tunConfigRequest &request, bool dnsChanged, bool routesChanged,
                                     bool interfaceChanged)
{
    if (routesChanged && !applyRoutes(request))
        return "Routes reconfiguration failed";
    if (dnsChanged && !applyDns(request))
        return "DNS reconfiguration failed";
    if (interfaceChanged && !bringUp())
        return "Interface can't be brought up";
    return nullptr;
}

tunnelResponse *tunDevice::deconfigure(bool keepLinkState)
{
    if (!mExternalDeviceName.isEmpty())
        return okResponse();
    bool failed = false;
    if (!keepLinkState && mIsConfigured) {
        if (!bringDown()) {
            qCritical().noquote() << "Interface can't be brought down";
            failed = true;
        }
        mIsConfigured = false;
    }
    if (!deconfigureDNSes()) {
        qCritical().noquote() << "DNS deconfiguration failed";
        failed = true;
    }
    if (!deconfigureRoutes()) {
        qCritical().noquote() << "Route deconfiguration failed";
        failed = true;
    }
    if (!deconfigureIp()) {
        qCritical().noquote() << "Interface deconfiguration failed";
        failed = true;
    }
    return failed ? tunnelResponse::failed("Tunnel interface deconfiguration failed") : okResponse();
}
