#include "nmclitool.h"
#include "tundevice.h"

// Address and routes rest on the same two tools: under NetworkManager the
// routes through the tunnel belong to the connection that carries the
// address, so one choice serves both and they can never disagree.
tunDevice::networkBackend tunDevice::chooseNetworkBackend()
{
    if (!mNetworkManagerConsolePath.isEmpty())
        return mIpRoute2Path.isEmpty() ? networkBackend::NetworkManagerOnly : networkBackend::NetworkManagerWithIp;
    return mIpRoute2Path.isEmpty() ? networkBackend::None : networkBackend::Ip;
}

tunDevice::dnsBackend tunDevice::chooseDnsBackend()
{
    if (!mNetworkManagerConsolePath.isEmpty())
        return dnsBackend::NetworkManager;
    return mResolvConfPath.isEmpty() ? dnsBackend::None : dnsBackend::ResolvConf;
}

// While a reconfiguration replaces the interface, the old connection goes and
// a new one comes up at the end, as on a first configuration.
bool tunDevice::connectionNeedsReapply() const
{
    return mIsConfigured && !mReplacingInterface;
}

// NetworkManager applies a changed connection to its device only on the next
// activation or when told to: while the tunnel is up (a reconfiguration), the
// change is reapplied at once. On a first configuration bringUp activates the
// connection, and a deconfiguration has already taken it down.
bool tunDevice::reapplyActiveConnection()
{
    return !connectionNeedsReapply() || execCmd(nmcliTool::reapply(mNetworkManagerConsolePath, mDeviceName), this);
}
