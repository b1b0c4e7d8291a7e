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
    if (mIpRoute2Path.isEmpty()) {
        qCritical().noquote().nospace()
            << "nmlci and iproute2 wasn't found. Tunnel interface wasn't created/configured.";
        return false;
    }
    if (!mNetworkManagerConsolePath.isEmpty()) {
        if (!execCmd(ipTool::setMtu(mIpRoute2Path, mDeviceName, mtu, false), this))
            return false;
        mNetworkManagerDeviceToConnection.insert(mDeviceName, mConnectionName);
        if (!execCmd(nmcliTool::addTunConnection(mNetworkManagerConsolePath, mDeviceName, mConnectionName, argument), this))
            return false;
    } else {
        if (!execCmd(ipTool::setMtu(mIpRoute2Path, mDeviceName, mtu, true), this))
            return false;
        if (!execCmd(ipTool::addAddress(mIpRoute2Path, mDeviceName, argument), this))
            return false;
    }
    mTunIP = ipConfig;
    mMtu = mtu;
    mInterfaceMetric = interfaceMetric;
    mOverridePrimaryInterface = overridePrimaryInterface;
    return true;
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
    if (!mNetworkManagerConsolePath.isEmpty()) {
        mNetworkManagerDeviceToConnection.remove(mDeviceName);
        removed = execCmd(nmcliTool::deleteConnection(mNetworkManagerConsolePath, mConnectionName), this);
    } else if (!mIpRoute2Path.isEmpty()) {
        const bool addressRemoved = execCmd(ipTool::deleteAddress(mIpRoute2Path, mDeviceName, argument), this);
        const bool linkDown = execCmd(ipTool::setLinkDown(mIpRoute2Path, mDeviceName), this);
        removed = addressRemoved && linkDown;
    } else {
        qCritical().noquote().nospace()
            << "nmlci and iproute2 wasn't found. Tunnel interface wasn't deconfigured.";
        return false;
    }
    mTunIP = tunIP();
    return removed;
}

bool tunDevice::bringUp()
{
    if (mIpRoute2Path.isEmpty()) {
        qCritical().noquote().nospace() << "nmlci wasn't found. Tunnel interface can't go up.";
        return false;
    }
    if (mNetworkManagerConsolePath.isEmpty())
        return true;
    return execCmd(nmcliTool::connectionUp(mNetworkManagerConsolePath, mConnectionName), this);
}

bool tunDevice::bringDown()
{
    if (!mNetworkManagerConsolePath.isEmpty())
        return execCmd(nmcliTool::connectionDown(mNetworkManagerConsolePath, mConnectionName), this);
    if (mIpRoute2Path.isEmpty()) {
        qCritical().noquote().nospace() << "nmlci wasn't found. Tunnel interface can't go down.";
        return false;
    }
    return true;
}
