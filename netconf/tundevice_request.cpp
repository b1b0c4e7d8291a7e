#include "ipv4subnet.h"
#include "tundevice.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QDebug>
#include <QVariantMap>

namespace {

const char kAddressesIncorrect[] = "Supplied client address, netmask or gateway address is incorrect";
const char kExclusionIncorrect[] = "Supplied exclusion address is incorrect";
const char kMtuIncorrect[] = "Supplied MTU value is incorrect";
const char kResourceIncorrect[] = "Supplied resource network/netmask values incorrect";
const char kDomainNameInvalid[] = "Domain name invalid";
const char kTooManyEntries[] = "Supplied request has too many entries";

// Planning compares every resource with every planned route and pending
// exclusion: without a bound one request from any local user could keep the
// service (and every other tunnel) busy for many minutes.
const int kMaxListEntries = 8192;

const unsigned kMinimumMtu = 68;
const unsigned kMaximumMtu = 65535;

// Planning works on 32-bit IPv4 numbers, so an address of any other kind
// (IPv6 included) would silently stand for 0.0.0.0: only IPv4 is accepted.
bool parseIPv4(const QVariant &value, QHostAddress &address)
{
    QHostAddress parsed;
    if (!parsed.setAddress(value.toString()) || parsed.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    address = parsed;
    return true;
}

// Domains end up in resolver text and in nmcli's comma-separated lists: a line
// break would add resolver lines, a comma or blank would split one domain into
// several.
bool isSafeDomain(const QString &domain)
{
    for (const QChar c : domain) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == QLatin1Char(','))
            return false;
    }
    return true;
}

QString indexedKey(const char *pattern, int index)
{
    return QString::fromLatin1(pattern).arg(index);
}

bool readTunnelAddresses(const QVariantMap &parameters, tunIP &ip)
{
    return parseIPv4(parameters.value(tunnelParameters::ClientAddress), ip.address)
        && parseIPv4(parameters.value(tunnelParameters::Netmask), ip.netmask)
        && parseIPv4(parameters.value(tunnelParameters::GatewayAddress), ip.gateway);
}

// A value that is no map has neither key, and so fails like a bad address.
bool readResource(const QVariantMap &parameters, int index, QHostAddress &network,
                  QHostAddress &netmask)
{
    const QVariantMap resource = parameters.value(indexedKey(tunnelParameters::Resource, index)).toMap();
    return parseIPv4(resource.value(tunnelParameters::Network), network)
        && parseIPv4(resource.value(tunnelParameters::Netmask), netmask);
}

// Indexed keys count from 0 up to the first index missing.
int indexedCount(const QVariantMap &parameters, const char *pattern)
{
    int count = 0;
    while (parameters.contains(indexedKey(pattern, count)))
        ++count;
    return count;
}

bool withinListLimits(const QVariantMap &parameters)
{
    for (const char *pattern : {tunnelParameters::ExcludeAddress, tunnelParameters::Resource, tunnelParameters::Dns,
                                tunnelParameters::SearchDomain}) {
        if (indexedCount(parameters, pattern) > kMaxListEntries)
            return false;
    }
    return true;
}

bool readMtu(const QVariantMap &parameters, unsigned short &mtu)
{
    const unsigned value = parameters.value(tunnelParameters::MTU).toUInt();
    if (value < kMinimumMtu || value > kMaximumMtu) {
        qCritical().noquote().nospace() << "Bad MTU (" << value << ")";
        return false;
    }
    mtu = static_cast<unsigned short>(value);
    return true;
}

bool readDnsParameters(const QVariantMap &parameters, tunConfigRequest &request, QString &failure)
{
    for (int index = 0; parameters.contains(indexedKey(tunnelParameters::Dns, index)); ++index) {
        QHostAddress server;
        if (!parseIPv4(parameters.value(indexedKey(tunnelParameters::Dns, index)), server)) {
            failure = QStringLiteral("Dns address %1 invalid").arg(index);
            return false;
        }
        request.dnsServers.append(server);
    }
    if (parameters.contains(tunnelParameters::DomainName)) {
        request.domainName = parameters.value(tunnelParameters::DomainName).toString();
        if (!isSafeDomain(request.domainName)) {
            failure = QLatin1String(kDomainNameInvalid);
            return false;
        }
    }
    for (int index = 0; parameters.contains(indexedKey(tunnelParameters::SearchDomain, index)); ++index) {
        const QString domain = parameters.value(indexedKey(tunnelParameters::SearchDomain, index)).toString();
        if (domain.isNull() || !isSafeDomain(domain)) {
            failure = QStringLiteral("Search domain %1 invalid").arg(index);
            return false;
        }
        request.searchDomains.append(domain);
    }
    return true;
}

void logPlan(const QList<tunRoute> &routes)
{
    qDebug().noquote().nospace() << "Planned to configure " << routes.size()
                                 << " routes for resources and exceptions:";
    for (const tunRoute &route : routes) {
        QString line = ipv4Subnet::dottedText(route.network, route.netmask) + QLatin1String(" -> ")
                     + route.gateway.toString();
        if (!route.device.isEmpty())
            line += QLatin1String(" (") + route.device + QLatin1Char(')');
        qDebug().noquote().nospace() << line;
    }
}

} // namespace

tunnelResponse *tunDevice::configure(tunnelCommand *command)
{
    if (mIsConfigured) {
        qDebug().noquote().nospace()
            << "Interface already configured. Trying reconfiguration for changed par configured tunnel interface";
    }
    if (!mExternalDeviceName.isEmpty()) {
        qDebug().noquote().nospace() << "External tun name set. Let external party do all configuration";
        return new tunnelResponse(tunnelResponse::Ok);
    }
    tunConfigRequest request;
    QString failure;
    if (!readRequest(command->mParameters, request, failure))
        return tunnelResponse::failed(failure);
    return applyRequest(request);
}

// Reads, checks and plans; only mExcludeAddresses changes, also on failure.
bool tunDevice::readRequest(const QVariantMap &parameters, tunConfigRequest &request,
                            QString &failure)
{
    if (!withinListLimits(parameters)) {
        failure = QLatin1String(kTooManyEntries);
        return false;
    }
    if (!readTunnelAddresses(parameters, request.ip)) {
        failure = QLatin1String(kAddressesIncorrect);
        return false;
    }
    request.overridePrimaryInterface = !parameters.contains(tunnelParameters::OverridePrimaryInterface)
                                    || parameters.value(tunnelParameters::OverridePrimaryInterface).toBool();
    if (!readExcludeAddresses(parameters, failure))
        return false;
    if (!readMtu(parameters, request.mtu)) {
        failure = QLatin1String(kMtuIncorrect);
        return false;
    }
    request.interfaceMetric = static_cast<unsigned short>(parameters.value(tunnelParameters::InterfaceMetric).toUInt());
    request.routeMetric = static_cast<unsigned short>(parameters.value(tunnelParameters::RouteMetric).toUInt());
    if (!planExclusionRoutes(parameters, request.routes)) {
        failure = QLatin1String(kResourceIncorrect);
        return false;
    }
    planResourceRoutes(parameters, request.ip, request.routes);
    logPlan(request.routes);
    return readDnsParameters(parameters, request, failure);
}

// Addresses read before a bad one stay pending. Pending addresses outlive
// the request, so their number is bounded too.
bool tunDevice::readExcludeAddresses(const QVariantMap &parameters, QString &failure)
{
    for (int index = 0; parameters.contains(indexedKey(tunnelParameters::ExcludeAddress, index)); ++index) {
        QHostAddress address;
        if (!parseIPv4(parameters.value(indexedKey(tunnelParameters::ExcludeAddress, index)), address)) {
            failure = QLatin1String(kExclusionIncorrect);
            return false;
        }
        if (!mExcludeAddresses.contains(address) && mExcludeAddresses.size() >= kMaxListEntries) {
            failure = QLatin1String(kTooManyEntries);
            return false;
        }
        mExcludeAddresses.insert(address);
    }
    return true;
}

// First pass over the resources: checks each one and gives every pending
// exclusion it covers a host route on the path the system used before the
// tunnel, when the snapshot knows a gateway. A covered exclusion is settled
// either way; one that no resource covers waits for a later request.
bool tunDevice::planExclusionRoutes(const QVariantMap &parameters, QList<tunRoute> &routes)
{
    const int count = indexedCount(parameters, tunnelParameters::Resource);
    for (int index = 0; index < count; ++index) {
        QHostAddress network;
        QHostAddress netmask;
        if (!readResource(parameters, index, network, netmask))
            return false;
        for (auto it = mExcludeAddresses.begin(); it != mExcludeAddresses.end();) {
            if (!ipv4Subnet::sameNetwork(*it, network, netmask)) {
                ++it;
                continue;
            }
            const QPair<QHostAddress, QString> previous = mRouteTable.getExceptionGatewayForAddress(*it);
            if (!previous.first.isNull())
                routes.append({*it, QHostAddress(QHostAddress::Broadcast), previous.first, previous.second});
            it = mExcludeAddresses.erase(it);
        }
    }
    return true;
}

// Second pass: one route through the tunnel per resource, except the tunnel's
// own network, which the interface address already routes. Every resource was
// checked by the first pass.
void tunDevice::planResourceRoutes(const QVariantMap &parameters, const tunIP &ip,
                                   QList<tunRoute> &routes)
{
    const ipv4Subnet tunnelNetwork(ip.address, ip.netmask);
    const int count = indexedCount(parameters, tunnelParameters::Resource);
    for (int index = 0; index < count; ++index) {
        QHostAddress network;
        QHostAddress netmask;
        readResource(parameters, index, network, netmask);
        if (ipv4Subnet(network, netmask) == tunnelNetwork) {
            qDebug().noquote().nospace() << "Resource network " << ipv4Subnet::dottedText(network, netmask)
                                         << " match network of tunnel adapter itself, skipping it";
            continue;
        }
        addResourceRoute({network, netmask, ip.gateway, mDeviceName}, routes);
    }
}

// Keeps the resource routes free of duplicates and of networks inside wider
// ones: a candidate inside a planned route is dropped, planned routes inside
// the candidate make way for it. Exclusion routes are never touched.
void tunDevice::addResourceRoute(const tunRoute &candidate, QList<tunRoute> &routes)
{
    const QString candidateText = ipv4Subnet::dottedText(candidate.network, candidate.netmask);
    const quint32 candidateMask = candidate.netmask.toIPv4Address();
    for (auto it = routes.begin(); it != routes.end();) {
        if (it->device != mDeviceName) {
            ++it;
            continue;
        }
        const quint32 plannedMask = it->netmask.toIPv4Address();
        if (it->network == candidate.network && it->netmask == candidate.netmask) {
            qDebug().noquote().nospace() << "Duplicate resource network supplied, skip this resource "
                                         << candidateText;
            return;
        }
        if (candidateMask > plannedMask && ipv4Subnet::sameNetwork(candidate.network, it->network, it->netmask)) {
            qDebug().noquote().nospace() << "Network resource " << candidateText
                                         << " contained by already present resource subnet "
                                         << ipv4Subnet::dottedText(it->network, it->netmask)
                                         << ", skip this resource";
            return;
        }
        if (candidateMask < plannedMask && ipv4Subnet::sameNetwork(it->network, candidate.network, candidate.netmask)) {
            qDebug().noquote().nospace() << "Network resource " << candidateText
                                         << " contains previously added resource subnet "
                                         << ipv4Subnet::dottedText(it->network, it->netmask)
                                         << ", removing previous resource";
            it = routes.erase(it);
            continue;
        }
        ++it;
    }
    routes.append(candidate);
}
