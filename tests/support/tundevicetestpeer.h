#ifndef TUNDEVICETESTPEER_H
#define TUNDEVICETESTPEER_H

// The tests' view into a tunDevice's private state (tunDevice names this
// class its friend). A peer is a light handle on one device: make one where
// it is needed, read or set through it, and let it go.
//
//     tunDeviceTestPeer peer(*device);
//     peer.setNames(QStringLiteral("tun0"));
//     peer.tunIp() = tunIP();                          // reference accessors also set
//     QCOMPARE(peer.writeQueueSize(), 0);
//     tunDeviceTestPeer::ipPath() = kernelNet::ipPath();  // the process-wide tables
//     std::unique_ptr<tunnelResponse> response(tunDeviceTestPeer(*device).apply(request));
//
// Accessors that return a reference let a test put the device into a state
// no public call reaches directly (configured, with routes installed, ...).

#include "tundevice.h"

#include <QSocketNotifier>

class tunDeviceTestPeer
{
public:
    explicit tunDeviceTestPeer(tunDevice &device) : mDevice(device) {}

    // --- The opened device (tun/) ---

    int fd() const { return mDevice.mFd; }
    bool isOpened() const { return mDevice.mIsOpened; }
    int defaultRouteMetric() const { return mDevice.mDefaultRouteMetric; }
    QString connectionName() const { return mDevice.mConnectionName; }
    const QSocketNotifier *readNotifier() const { return mDevice.mReadNotifier; }
    const QSocketNotifier *writeNotifier() const { return mDevice.mWriteNotifier; }
    bool readEnabled() const { return mDevice.mReadNotifier->isEnabled(); }
    bool writeEnabled() const { return mDevice.mWriteNotifier->isEnabled(); }
    int readQueueSize() const { return mDevice.mReadQueue.size(); }
    int writeQueueSize() const { return mDevice.mWriteQueue.size(); }
    bool hasPendingWrite() const { return !mDevice.mPendingWrite.isEmpty(); }
    void handleReadNotify() const { mDevice.handleReadNotify(); }

    // --- Naming, as opening the interface `name` sets it ---

    void setNames(const QString &name) const
    {
        mDevice.mDeviceName = name;
        mDevice.mConnectionName = QStringLiteral("Orbis VPN Tunnel (") + name + QLatin1Char(')');
    }
    void setExternalDeviceName(const QString &name) const { mDevice.mExternalDeviceName = name; }
    // The routing snapshot, as text in the /proc/net/route format.
    void useRouteTable(const QByteArray &text) const { mDevice.mRouteTable = routeTable(text); }

    // --- Requests and their application (netconf/) ---

    bool readRequest(const QVariantMap &parameters, tunConfigRequest &request, QString &failure) const
    {
        return mDevice.readRequest(parameters, request, failure);
    }
    // The caller owns the response.
    tunnelResponse *apply(const tunConfigRequest &request) const { return mDevice.applyRequest(request); }

    // --- The configuration record ---

    bool &configured() const { return mDevice.mIsConfigured; }
    QSet<QHostAddress> &excludeAddresses() const { return mDevice.mExcludeAddresses; }
    tunIP &tunIp() const { return mDevice.mTunIP; }
    unsigned short mtu() const { return mDevice.mMtu; }
    unsigned short interfaceMetric() const { return mDevice.mInterfaceMetric; }
    bool overridePrimaryInterface() const { return mDevice.mOverridePrimaryInterface; }
    QList<tunRoute> &routes() const { return mDevice.mRoutes; }
    unsigned short &routeMetric() const { return mDevice.mRouteMetric; }
    QList<tunRoute> &installedRoutes() const { return mDevice.mInstalledRoutes; }
    QList<QHostAddress> &dnsServers() const { return mDevice.mDnsServers; }
    QString &domainName() const { return mDevice.mDomainName; }
    QStringList &searchDomains() const { return mDevice.mSearchDomains; }

    // --- The process-wide tables (static: no device needed) ---

    static QString &ipPath() { return tunDevice::mIpRoute2Path; }
    static QString &nmcliPath() { return tunDevice::mNetworkManagerConsolePath; }
    static QString &resolvconfPath() { return tunDevice::mResolvConfPath; }
    // Interface name to NetworkManager connection name.
    static QMap<QString, QString> &connections() { return tunDevice::mNetworkManagerDeviceToConnection; }
    static QSet<QString> &openedDevices() { return tunDevice::mOpenedDevicesSet; }
    static QSet<unsigned short> &defaultRouteMetrics() { return tunDevice::mDevicesDefaultRouteMetrics; }
    // The IPv6 leak guard: the interfaces that hold it and its installed destinations.
    static QSet<QString> &ipv6GuardOwners() { return tunDevice::mIpv6GuardOwners; }
    static QStringList &ipv6GuardRoutes() { return tunDevice::mIpv6GuardRoutes; }

private:
    tunDevice &mDevice;
};

#endif
