#include "ipv4subnet.h"
#include "logging.h"
#include "resourcecoverindex.h"
#include "routeplan.h"
#include "tundevice.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QDebug>
#include <QVariantMap>

#include <algorithm>

namespace {

const char kAddressesIncorrect[] = "Supplied client address, netmask or gateway address is incorrect";
const char kExclusionIncorrect[] = "Supplied exclusion address is incorrect";
const char kMtuIncorrect[] = "Supplied MTU value is incorrect";
const char kResourceIncorrect[] = "Supplied resource network/netmask values incorrect";
const char kDomainNameInvalid[] = "Domain name invalid";
const char kTooManyEntries[] = "Supplied request has too many entries";

// Requests come from any local user; the bound keeps one request, and the
// exclusions pending from one request to the next, small enough to read and
// plan in a few milliseconds.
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

// The index a key's tail stands for when written as "%1" writes numbers
// (decimal, no sign, no leading zero); -1 for any other text.
int decimalIndex(const QStringRef &digits)
{
    if (digits.isEmpty() || digits.size() > 9 || (digits.size() > 1 && digits.at(0) == QLatin1Char('0')))
        return -1;
    int value = 0;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

// The values of the indexed keys of pattern ("Name%1") in index order, up to
// the first index missing; at most one more than a request may hold, so that
// a longer list shows. One ordered walk over the keys that start with the
// name, instead of a look-up per index.
QVector<QVariant> indexedValues(const QVariantMap &parameters, const char *pattern)
{
    const QString name = QString::fromLatin1(pattern).remove(QStringLiteral("%1"));
    QVector<QVariant> values(kMaxListEntries + 1);
    QVector<bool> present(kMaxListEntries + 1, false);
    for (auto it = parameters.lowerBound(name); it != parameters.cend() && it.key().startsWith(name); ++it) {
        const int index = decimalIndex(it.key().midRef(name.size()));
        if (index < 0 || index > kMaxListEntries)
            continue;
        values[index] = it.value();
        present[index] = true;
    }
    const int count = present.indexOf(false);
    if (count >= 0)
        values.resize(count);
    return values;
}

bool readTunnelAddresses(const QVariantMap &parameters, tunIP &ip)
{
    return parseIPv4(parameters.value(tunnelParameters::ClientAddress), ip.address)
        && parseIPv4(parameters.value(tunnelParameters::Netmask), ip.netmask)
        && parseIPv4(parameters.value(tunnelParameters::GatewayAddress), ip.gateway);
}

// A value that is no map has neither key, and so fails like a bad address.
// A netmask that is no run of leading one bits fails too: no tool can install
// a route with it.
bool readResource(const QVariant &value, resourceNetwork &resource)
{
    const QVariantMap values = value.toMap();
    return parseIPv4(values.value(tunnelParameters::Network), resource.network)
        && parseIPv4(values.value(tunnelParameters::Netmask), resource.netmask)
        && routePlan::prefixLength(resource.netmask.toIPv4Address()) >= 0;
}

// The resources in index order up to the first bad one; false if there is one.
bool readResources(const QVector<QVariant> &values, QVector<resourceNetwork> &resources)
{
    resources.reserve(values.size());
    for (const QVariant &value : values) {
        resourceNetwork resource;
        if (!readResource(value, resource))
            return false;
        resources.append(resource);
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

bool readDnsParameters(const QVariantMap &parameters, const QVector<QVariant> &servers,
                       const QVector<QVariant> &searchDomains, tunConfigRequest &request, QString &failure)
{
    for (int index = 0; index < servers.size(); ++index) {
        QHostAddress server;
        if (!parseIPv4(servers.at(index), server)) {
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
    for (int index = 0; index < searchDomains.size(); ++index) {
        const QString domain = searchDomains.at(index).toString();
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
    if (!Logger::isLogged(QtDebugMsg))
        return;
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
    const QVector<QVariant> exclusions = indexedValues(parameters, tunnelParameters::ExcludeAddress);
    const QVector<QVariant> resourceValues = indexedValues(parameters, tunnelParameters::Resource);
    const QVector<QVariant> dnsServers = indexedValues(parameters, tunnelParameters::Dns);
    const QVector<QVariant> searchDomains = indexedValues(parameters, tunnelParameters::SearchDomain);
    for (const QVector<QVariant> *list : {&exclusions, &resourceValues, &dnsServers, &searchDomains}) {
        if (list->size() > kMaxListEntries) {
            failure = QLatin1String(kTooManyEntries);
            return false;
        }
    }
    if (!readTunnelAddresses(parameters, request.ip)) {
        failure = QLatin1String(kAddressesIncorrect);
        return false;
    }
    request.overridePrimaryInterface = !parameters.contains(tunnelParameters::OverridePrimaryInterface)
                                    || parameters.value(tunnelParameters::OverridePrimaryInterface).toBool();
    if (!readExcludeAddresses(exclusions, failure))
        return false;
    if (!readMtu(parameters, request.mtu)) {
        failure = QLatin1String(kMtuIncorrect);
        return false;
    }
    request.interfaceMetric = static_cast<unsigned short>(parameters.value(tunnelParameters::InterfaceMetric).toUInt());
    request.routeMetric = static_cast<unsigned short>(parameters.value(tunnelParameters::RouteMetric).toUInt());
    // Exclusions covered by the resources before a bad one are settled even
    // though the request fails.
    QVector<resourceNetwork> resources;
    const bool resourcesValid = readResources(resourceValues, resources);
    routePlan plan(mDeviceName);
    planExclusionRoutes(resources, plan);
    if (!resourcesValid) {
        failure = QLatin1String(kResourceIncorrect);
        return false;
    }
    planResourceRoutes(resources, request.ip, plan);
    request.routes = plan.routes();
    logPlan(request.routes);
    return readDnsParameters(parameters, dnsServers, searchDomains, request, failure);
}

// Addresses read before a bad one stay pending. Pending addresses outlive
// the request, so their number is bounded too.
bool tunDevice::readExcludeAddresses(const QVector<QVariant> &values, QString &failure)
{
    for (const QVariant &value : values) {
        QHostAddress address;
        if (!parseIPv4(value, address)) {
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

// First pass: every pending exclusion that a resource covers gets a host
// route on the path the system used before the tunnel, when the snapshot
// knows a gateway. The first resource (by index) that covers an exclusion
// settles it either way; one that no resource covers waits for a later
// request. Routes come in resource order, and for one resource in the order
// of the pending set.
void tunDevice::planExclusionRoutes(const QVector<resourceNetwork> &resources, routePlan &plan)
{
    const resourceCoverIndex index(resources);
    QVector<QPair<int, QHostAddress>> settled;
    for (auto it = mExcludeAddresses.begin(); it != mExcludeAddresses.end();) {
        const int resource = index.firstCovering(it->toIPv4Address());
        if (resource < 0) {
            ++it;
            continue;
        }
        settled.append({resource, *it});
        it = mExcludeAddresses.erase(it);
    }
    std::stable_sort(settled.begin(), settled.end(),
                     [](const QPair<int, QHostAddress> &a, const QPair<int, QHostAddress> &b) {
                         return a.first < b.first;
                     });
    for (const auto &exclusion : settled) {
        const QPair<QHostAddress, QString> previous = mRouteTable.getExceptionGatewayForAddress(exclusion.second);
        if (!previous.first.isNull())
            plan.append({exclusion.second, QHostAddress(QHostAddress::Broadcast), previous.first, previous.second});
    }
}

// Second pass: one route through the tunnel per resource, except the tunnel's
// own network, which the interface address already routes.
void tunDevice::planResourceRoutes(const QVector<resourceNetwork> &resources, const tunIP &ip, routePlan &plan)
{
    const ipv4Subnet tunnelNetwork(ip.address, ip.netmask);
    for (const resourceNetwork &resource : resources) {
        if (ipv4Subnet(resource.network, resource.netmask) == tunnelNetwork) {
            qDebug().noquote().nospace() << "Resource network "
                                         << ipv4Subnet::dottedText(resource.network, resource.netmask)
                                         << " match network of tunnel adapter itself, skipping it";
            continue;
        }
        plan.addResource({resource.network, resource.netmask, ip.gateway, mDeviceName});
    }
}
