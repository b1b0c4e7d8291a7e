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
    QStringList domains = searchDomains;
    if (!domain.isEmpty())
        domains << domain;
    return domains.join(QLatin1Char(','));
}

}

// NetworkManager applies a changed connection to its device only on the next
// activation or when told to: while the tunnel is up (a reconfiguration), the
// change is reapplied at once. On a first configuration bringUp activates the
// connection, and a deconfiguration has already taken it down.
bool tunDevice::reapplyActiveConnection()
{
    return !mIsConfigured || execCmd(nmcliTool::reapply(mNetworkManagerConsolePath, mDeviceName), this);
}

bool tunDevice::configureDNSes(QList<QHostAddress> servers, bool overridePrimaryInterface,
                               QString domain, QList<QString> searchDomains)
{
    Q_UNUSED(overridePrimaryInterface)
    if (!mNetworkManagerConsolePath.isEmpty()) {
        if (!execCmd(nmcliTool::setDnsPriority(mNetworkManagerConsolePath, mConnectionName), this))
            qCritical().noquote() << "Unable to setup tunnel DNS servers priority with network manager. Proceed without it.";
        const QString domains = networkManagerDomainList(domain, searchDomains);
        if (!execCmd(nmcliTool::addDns(mNetworkManagerConsolePath, mConnectionName, servers, domains), this)
            || !reapplyActiveConnection())
            return false;
    } else if (!mResolvConfPath.isEmpty()) {
        const QString text = resolverText(servers, domain, searchDomains);
        if (!execCmdWithInput(resolvconfTool::addRecord(mResolvConfPath, mDeviceName), text, this)) {
            // resolvconf may have stored the record before failing (an update
            // hook, the time limit); nothing would ever delete it later.
            execCmd(resolvconfTool::deleteRecord(mResolvConfPath, mDeviceName), this);
            return false;
        }
    } else {
        qCritical().noquote() << kNoDnsTool;
    }
    mDnsServers = servers;
    mDomainName = domain;
    mSearchDomains = searchDomains;
    return true;
}

bool tunDevice::deconfigureDNSes()
{
    if (mDnsServers.isEmpty())
        return true;
    bool result = true;
    if (!mNetworkManagerConsolePath.isEmpty()) {
        const QString domains = networkManagerDomainList(mDomainName, mSearchDomains);
        result = execCmd(nmcliTool::removeDns(mNetworkManagerConsolePath, mConnectionName, mDnsServers, domains), this)
              && reapplyActiveConnection();
    } else if (!mResolvConfPath.isEmpty()) {
        result = execCmd(resolvconfTool::deleteRecord(mResolvConfPath, mDeviceName), this);
    } else {
        qCritical().noquote() << kNoDnsTool;
    }
    // Forgotten even when the removal failed: it is not retried.
    mDnsServers.clear();
    mDomainName.clear();
    mSearchDomains.clear();
    return result;
}
