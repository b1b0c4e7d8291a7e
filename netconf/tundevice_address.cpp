#include "ipv4subnet.h"
#include "iptool.h"
#include "nmclitool.h"
#include "tundevice.h"

#include <QDebug>

namespace {

// "<address>/<prefix length>" for the tools; false, before anything runs, for
// a netmask that is no prefix.
bool addressArgument(const tunIP &ip, QString &argument)
{
    const ipv4Subnet subnet(ip.address, ip.netmask);
    if (!subnet.isValid()) {
        qCritical().noquote().nospace() << "Bad interface address or netmask ("
                                        << ipv4Subnet::dottedText(ip.address, ip.netmask) << ")";
        return false;
    }
    argument = ip.address.toString() + QLatin1Char('/') + QString::number(subnet.prefixLength());
    return true;
}

} // namespace

// With NetworkManager the interface becomes an unsaved tun connection and ip
// only sets the MTU; without it ip does everything, the link going up at once.
bool tunDevice::configureIp(tunIP &ipConfig, unsigned short mtu, unsigned short interfaceMetric,
                            bool overridePrimaryInterface)
{
    QString argument;
    if (!addressArgument(ipConfig, argument))
        return false;
    switch (chooseNetworkBackend()) {
    case networkBackend::NetworkManagerWithIp:
        if (!addAddressWithNetworkManager(argument, mtu))
            return false;
        break;
    case networkBackend::Ip:
        if (!addAddressWithIp(argument, mtu))
            return false;
        break;
    case networkBackend::NetworkManagerOnly: // the MTU needs ip
    case networkBackend::None:
        qCritical().noquote().nospace()
            << "nmlci and iproute2 wasn't found. Tunnel interface wasn't created/configured.";
        return false;
    }
    mTunIP = ipConfig;
    mMtu = mtu;
    mInterfaceMetric = interfaceMetric;
    mOverridePrimaryInterface = overridePrimaryInterface;
    return true;
}

bool tunDevice::addAddressWithNetworkManager(const QString &addressWithPrefix, unsigned short mtu)
{
    if (!execCmd(ipTool::setMtu(mIpRoute2Path, mDeviceName, mtu, false), this))
        return false;
    mNetworkManagerDeviceToConnection.insert(mDeviceName, mConnectionName);
    stateRecord::processRecord().add({connectionChange()});
    if (execCmd(nmcliTool::addTunConnection(mNetworkManagerConsolePath, mDeviceName, mConnectionName,
                                            addressWithPrefix),
                this))
        return true;
    stateRecord::processRecord().forget({connectionChange()});
    return false;
}

// NetworkManager keeps an unsaved connection until it is deleted or
// NetworkManager stops, whatever happens to the service.
stateRecord::cChange tunDevice::connectionChange() const
{
    stateRecord::cChange change;
    change.kind = stateRecord::cChange::Connection;
    change.owner = mDeviceName;
    change.connection = mConnectionName;
    return change;
}

bool tunDevice::addAddressWithIp(const QString &addressWithPrefix, unsigned short mtu)
{
    return execCmd(ipTool::setMtu(mIpRoute2Path, mDeviceName, mtu, true), this)
        && execCmd(ipTool::addAddress(mIpRoute2Path, mDeviceName, addressWithPrefix), this);
}

// Once a tool has run the record is forgotten, even when it failed: the
// address may be half removed, and a later configuration starts afresh.
bool tunDevice::deconfigureIp()
{
    if (mTunIP.address.isNull())
        return true;
    QString argument;
    if (!addressArgument(mTunIP, argument))
        return false;
    bool removed = false;
    switch (chooseNetworkBackend()) {
    case networkBackend::NetworkManagerWithIp:
    case networkBackend::NetworkManagerOnly:
        mNetworkManagerDeviceToConnection.remove(mDeviceName);
        removed = execCmd(nmcliTool::deleteConnection(mNetworkManagerConsolePath, mConnectionName), this);
        stateRecord::processRecord().forget({connectionChange()});
        break;
    case networkBackend::Ip: {
        const bool addressRemoved = execCmd(ipTool::deleteAddress(mIpRoute2Path, mDeviceName, argument), this);
        const bool linkDown = execCmd(ipTool::setLinkDown(mIpRoute2Path, mDeviceName), this);
        removed = addressRemoved && linkDown;
        break;
    }
    case networkBackend::None:
        qCritical().noquote().nospace()
            << "nmlci and iproute2 wasn't found. Tunnel interface wasn't deconfigured.";
        return false;
    }
    mTunIP = tunIP();
    return removed;
}

bool tunDevice::bringUp()
{
    switch (chooseNetworkBackend()) {
    case networkBackend::NetworkManagerWithIp:
        return execCmd(nmcliTool::connectionUp(mNetworkManagerConsolePath, mConnectionName), this);
    case networkBackend::Ip:
        // configureIp brought the link up with its MTU.
        return true;
    case networkBackend::NetworkManagerOnly:
    case networkBackend::None:
        break;
    }
    qCritical().noquote().nospace() << "nmlci wasn't found. Tunnel interface can't go up.";
    return false;
}

bool tunDevice::bringDown()
{
    switch (chooseNetworkBackend()) {
    case networkBackend::NetworkManagerWithIp:
    case networkBackend::NetworkManagerOnly:
        return execCmd(nmcliTool::connectionDown(mNetworkManagerConsolePath, mConnectionName), this);
    case networkBackend::Ip:
        // deconfigureIp takes the link down.
        return true;
    case networkBackend::None:
        break;
    }
    qCritical().noquote().nospace() << "nmlci wasn't found. Tunnel interface can't go down.";
    return false;
}
