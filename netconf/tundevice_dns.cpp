/*
 * Configures and removes the tunnel's DNS settings through NetworkManager or resolvconf, whichever
 * chooseDnsBackend picks. configureDNSes formats the servers, domain and search list for that
 * backend and stores them only once the backend has taken them, so deconfigureDNSes can rebuild
 * the same text and remove the same entries. On the resolvconf path, the resolver record is added
 * to the process state record before the tool runs and forgotten when it fails or is deleted.
 */
#include "nmclitool.h"
#include "resolvconftool.h"
#include "tundevice.h"

#include <QDebug>

namespace {

const char kNoDnsTool[] = "Nor nmcli, nor resolvconf wasn't found. DNS options unconfigured.";

// The text registered with resolvconf: nameservers in order, then the domain,
// then the search list.
QString resolverText(const QList<QHostAddress> &servers, const QString &domain,
                     const QStringList &searchDomains)
{
    QString text;
    for (const QHostAddress &server : servers)
        text += QStringLiteral("nameserver ") + server.toString() + QLatin1Char('\n');
    if (!domain.isEmpty())
        text += QStringLiteral("domain ") + domain + QLatin1Char('\n');
    if (!searchDomains.isEmpty())
        text += QStringLiteral("search ") + searchDomains.join(QLatin1Char(' ')) + QLatin1Char('\n');
    return text;
}

// NetworkManager takes the search domains and the domain as one list.
QString networkManagerDomainList(const QString &domain, const QStringList &searchDomains)
{
    // Example: search {"a","b"} with domain "corp" gives "a,b,corp", with the domain last.
    QStringList domains = searchDomains;
    if (!domain.isEmpty())
        domains << domain;
    return domains.join(QLatin1Char(','));
}

}

bool tunDevice::configureDNSes(QList<QHostAddress> servers, bool overridePrimaryInterface,
                               QString domain, QList<QString> searchDomains)
{
    Q_UNUSED(overridePrimaryInterface)
    switch (chooseDnsBackend()) {
    case dnsBackend::NetworkManager:
        if (!addDnsWithNetworkManager(servers, networkManagerDomainList(domain, searchDomains)))
            return false;
        break;
    case dnsBackend::ResolvConf:
        if (!addDnsWithResolvConf(resolverText(servers, domain, searchDomains)))
            return false;
        break;
    case dnsBackend::None:
        qCritical().noquote() << kNoDnsTool;
        break;
    }
    // Stored only after the backend call succeeded, so a failed configuration leaves the earlier
    // values for deconfigureDNSes.
    mDnsServers = servers;
    mDomainName = domain;
    mSearchDomains = searchDomains;
    return true;
}

bool tunDevice::addDnsWithNetworkManager(const QList<QHostAddress> &servers, const QString &domainList)
{
    // A failed priority setting is only logged; the servers are still added.
    if (!execCmd(nmcliTool::setDnsPriority(mNetworkManagerConsolePath, mConnectionName), this))
        qCritical().noquote()
            << "Unable to setup tunnel DNS servers priority with network manager. Proceed without it.";
    // The reapply runs only on a reconfiguration that keeps the interface; otherwise activation
    // applies the change.
    return execCmd(nmcliTool::addDns(mNetworkManagerConsolePath, mConnectionName, servers, domainList), this)
        && reapplyActiveConnection();
}

bool tunDevice::addDnsWithResolvConf(const QString &record)
{
    // Recorded before resolvconf runs; the failure path below forgets it again.
    stateRecord::processRecord().add({resolverRecordChange()});
    if (execCmdWithInput(resolvconfTool::addRecord(mResolvConfPath, mDeviceName), record, this))
        return true;
    // resolvconf may have stored the record before failing (an update hook,
    // the time limit); nothing would ever delete it later.
    execCmd(resolvconfTool::deleteRecord(mResolvConfPath, mDeviceName), this);
    stateRecord::processRecord().forget({resolverRecordChange()});
    return false;
}

// The resolver record outlives the service unless removed.
stateRecord::cChange tunDevice::resolverRecordChange() const
{
    stateRecord::cChange change;
    change.kind = stateRecord::cChange::ResolverRecord;
    change.owner = mDeviceName;
    change.device = mDeviceName;
    return change;
}

bool tunDevice::deconfigureDNSes()
{
    // No stored servers means no DNS tool is called, and the result is success.
    if (mDnsServers.isEmpty())
        return true;
    bool result = true;
    switch (chooseDnsBackend()) {
    case dnsBackend::NetworkManager: {
        // Rebuilt from the stored values exactly as configureDNSes built it, so nmcli gets the
        // same entries to remove.
        const QString domains = networkManagerDomainList(mDomainName, mSearchDomains);
        result = execCmd(nmcliTool::removeDns(mNetworkManagerConsolePath, mConnectionName, mDnsServers, domains),
                         this)
              && reapplyActiveConnection();
        break;
    }
    case dnsBackend::ResolvConf:
        result = execCmd(resolvconfTool::deleteRecord(mResolvConfPath, mDeviceName), this);
        // Forgotten even when deleteRecord fails.
        stateRecord::processRecord().forget({resolverRecordChange()});
        break;
    case dnsBackend::None:
        qCritical().noquote() << kNoDnsTool;
        break;
    }
    // Forgotten even when the removal failed: it is not retried.
    mDnsServers.clear();
    mDomainName.clear();
    mSearchDomains.clear();
    return result;
}
