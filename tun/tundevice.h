#ifndef TUNDEVICE_H
#define TUNDEVICE_H

#include "resourcenetwork.h"
#include "routetable.h"
#include "staterecord.h"
#include "tunconfigrequest.h"
#include "tunip.h"
#include "tunroute.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVector>

class QSocketNotifier;
class routePlan;
class tunnelCommand;
class tunnelResponse;

// One kernel TUN interface of one command interface connection: opening and
// closing it, its packet queues, and its configuration (address, routes, DNS).
// The static members are the tables every device of the process shares.
//
// The operations are split by concern: tun/ holds the device, packet,
// command-runner and tool-discovery parts, netconf/ the configuration parts.
//
// The design gives tunDevice QThread as its base, but no thread is ever
// started: the device lives and works on the event loop of its connection.
class tunDevice : public QThread
{
    Q_OBJECT
public:
    static constexpr int kMaxQueuedPackets = 1024;
    // The largest packet a TUN interface can deliver (MTU up to 65535).
    static constexpr int kReadBufferSize = 65535;
    static constexpr int kCommandTimeoutMs = 15000;
    static constexpr unsigned short kFirstDefaultRouteMetric = 470;

    tunDevice(QString name, QObject *parent);
    ~tunDevice() override;

    // Device (tundevice.cpp)
    bool openDevice(tunnelCommand *command);
    bool closeDevice();
    QString deviceName() const { return mDeviceName; }

    // Packets (tundevice_packets.cpp)
    bool readPacket(QByteArray &packet);
    bool writePacket(const QByteArray &packet);
    // The same for a packet that lives in someone else's buffer: it is
    // copied only if it has to wait.
    bool writePacket(const char *packet, int size);

    // Command runner (tundevice_exec.cpp). The first element of args is the
    // program's absolute path; true only for a normal exit with code 0 in time.
    static bool execCmd(QStringList args, QObject *parent, int timeoutMs = kCommandTimeoutMs);
    static bool execCmdWithInput(QStringList args, QString input, QObject *parent,
                                 int timeoutMs = kCommandTimeoutMs);
    static bool execCmdWithInputOutput(QStringList args, QString input, QString &output,
                                       QObject *parent, int timeoutMs = kCommandTimeoutMs);
    // Feeds the lines to the program's standard input, one per line, for a
    // tool that reads its commands from there (ip -batch -). The log names
    // the number of lines rather than showing them. errorOutput receives the
    // program's standard error once it ended, whatever its exit code; after a
    // time-out, a crash or a failed start it is left as it was.
    static bool execCmdWithLines(QStringList args, QStringList lines, QString &errorOutput, QObject *parent,
                                 int timeoutMs = kCommandTimeoutMs);

    // Tool discovery and stale-state clean-up (tundevice_environment.cpp)
    static void initEnvironment(QObject *parent);
    // Settings key ipRouteBatch, for every device of the process.
    static void setIpRouteBatch(bool enabled) { mIpRouteBatch = enabled; }
    // Settings key ipv6LeakProtection, for every device of the process.
    static void setIpv6LeakProtection(bool enabled) { mIpv6LeakProtection = enabled; }
    // Takes back what the state record lists from a run that could not; the
    // connections in removedConnections were deleted as stale already.
    static void recoverEarlierRun(const QStringList &removedConnections, QObject *parent);

    // Request and planning (netconf/tundevice_request.cpp)
    tunnelResponse *configure(tunnelCommand *command);

    // Applying and removing (netconf/tundevice_apply.cpp)
    tunnelResponse *deconfigure(bool keepLinkState);

    // Interface address and link state (netconf/tundevice_address.cpp)
    bool configureIp(tunIP &ipConfig, unsigned short mtu, unsigned short interfaceMetric,
                     bool overridePrimaryInterface);
    bool deconfigureIp();
    bool bringUp();
    bool bringDown();

    // Routes (netconf/tundevice_routes.cpp)
    bool configureRoutes(QList<tunRoute> &routes, unsigned short metric);
    bool deconfigureRoutes();

    // DNS (netconf/tundevice_dns.cpp)
    bool configureDNSes(QList<QHostAddress> servers, bool overridePrimaryInterface, QString domain,
                        QList<QString> searchDomains);
    bool deconfigureDNSes();

signals:
    void packetReadyForReading();

private slots:
    void handleReadNotify();
    void handleWriteNotify();

private:
    friend class tunDeviceTestPeer;

    // Process-wide tables, shared by every device of the process. The tool
    // paths are set by initEnvironment; an empty path means the tool is not
    // used.
    static QSet<QString> mOpenedDevicesSet;
    static QSet<unsigned short> mDevicesDefaultRouteMetrics;
    static QString mNetworkManagerConsolePath;
    static QMap<QString, QString> mNetworkManagerDeviceToConnection;
    static QString mIpRoute2Path;
    static QString mResolvConfPath;
    // Under ip, the routes through the tunnel of one call go to ip -batch
    // instead of one ip process each.
    static bool mIpRouteBatch;
    // While a tunnel takes the IPv4 default route, unreachable routes keep
    // IPv6 traffic from leaving outside it. The owners are the interfaces
    // whose routes need the guard; the routes are the guard's destinations
    // installed, with their metric.
    static bool mIpv6LeakProtection;
    static QSet<QString> mIpv6GuardOwners;
    static QStringList mIpv6GuardRoutes;
    static unsigned short mIpv6GuardMetric;

    // Routes through the tunnel gathered for one ip -batch run, with their
    // command lines; lastLines holds, per route, the number of its last line.
    struct ipRouteBatch
    {
        QList<tunRoute> routes;
        QStringList lines;
        QList<int> lastLines;

        void append(const tunRoute &route, const QStringList &routeLines)
        {
            routes.append(route);
            lines.append(routeLines);
            lastLines.append(lines.size());
        }
    };

    // Which tools carry the configuration (netconf/tundevice_backends.cpp).
    // Every operation switches on the choice, so each case is spelled out.
    enum class networkBackend {
        NetworkManagerWithIp, // the tunnel's connection; ip sets the MTU and other interfaces' routes
        NetworkManagerOnly,   // can remove what NetworkManager holds, cannot set up (no MTU)
        Ip,
        None
    };
    enum class dnsBackend { NetworkManager, ResolvConf, None };
    static networkBackend chooseNetworkBackend();
    static dnsBackend chooseDnsBackend();
    bool connectionNeedsReapply() const;
    bool reapplyActiveConnection();

    // Device (tundevice.cpp)
    static unsigned short nextDefaultRouteMetric();
    static int requestInterface(int fd, const QString &name, short flags, QString &grantedName);
    bool writeToDevice(const char *packet, int size);
    ssize_t readFromDevice(QByteArray &packet, int &error);
    QByteArray takeSparePacket();
    void keepSparePacket(QByteArray &packet);

    // Applying and removing (netconf/tundevice_apply.cpp)
    tunnelResponse *applyRequest(const tunConfigRequest &request);
    void deconfigureUnanswered(bool keepLinkState);
    tunnelResponse *configureFirst(const tunConfigRequest &request);
    tunnelResponse *reconfigure(const tunConfigRequest &request);
    tunnelResponse *reconfigureGroups(const tunConfigRequest &request, bool dnsChanged, bool routesChanged,
                                      bool interfaceChanged);
    const char *reapplyGroups(const tunConfigRequest &request, bool dnsChanged, bool routesChanged,
                              bool interfaceChanged);
    bool applyRoutes(const tunConfigRequest &request);
    bool applyDns(const tunConfigRequest &request);
    bool dnsGroupChanged(const tunConfigRequest &request) const;
    bool routeGroupChanged(const tunConfigRequest &request) const;
    bool interfaceGroupChanged(const tunConfigRequest &request) const;

    // Request and planning (netconf/tundevice_request.cpp)
    bool readRequest(const QVariantMap &parameters, tunConfigRequest &request, QString &failure);
    bool readExcludeAddresses(const QVector<QVariant> &values, QString &failure);
    void planExclusionRoutes(const QVector<resourceNetwork> &resources, routePlan &plan);
    void planResourceRoutes(const QVector<resourceNetwork> &resources, const tunIP &ip, routePlan &plan);

    // Routes (netconf/tundevice_routes.cpp)
    static bool connectionOf(const QString &interface, QString &connection);
    QString routeInterface(const tunRoute &route) const;
    bool isThroughTunnel(const tunRoute &route) const;
    bool addRoutesWithNetworkManager(const QList<tunRoute> &routes, unsigned short metric,
                                     bool ipForOtherInterfaces, QList<tunRoute> &ipRoutes);
    bool walkRoutesWithNetworkManager(const QList<tunRoute> &routes, unsigned short metric,
                                      bool ipForOtherInterfaces, QList<tunRoute> &ipRoutes,
                                      int &connectionRoutesAdded);
    bool addRouteBatch(QList<tunRoute> &batch, unsigned short metric);
    bool addRoutesWithIp(const QList<tunRoute> &routes, unsigned short metric, bool batchTunnelRoutes);
    bool addEachRouteWithIp(const QList<tunRoute> &routes, unsigned short ipMetric, bool batchTunnelRoutes,
                            int &otherRoutesAdded);
    bool removeRoutesWithNetworkManager(bool ipForOtherInterfaces, QList<tunRoute> &ipRoutes, bool &allRemoved,
                                        QList<stateRecord::cChange> &removed);
    QList<stateRecord::cChange> ipRouteChanges(const QList<tunRoute> &routes, unsigned short metric) const;
    QList<stateRecord::cChange> connectionRouteChanges(const QList<tunRoute> &routes) const;
    stateRecord::cChange connectionRouteChange(const tunRoute &route, const QString &connection) const;
    bool removeRoutesWithIp(const QList<tunRoute> &routes, bool batchTunnelRoutes);
    bool batchLines(const tunRoute &route, unsigned short ipMetric, bool adding, QStringList &lines) const;
    QStringList ipRouteRemoval(const tunRoute &route, const QString &destination) const;
    bool addRouteLines(ipRouteBatch &batch, unsigned short ipMetric);
    bool removeRouteLines(ipRouteBatch &batch);
    bool isInKernel(const routeTable &table, const tunRoute &route, unsigned short ipMetric) const;
    void logFailedBatchLine(const ipRouteBatch &batch, int line) const;

    // IPv6 leak guard (netconf/tundevice_ipv6guard.cpp)
    bool needsIpv6Guard(const QList<tunRoute> &routes) const;
    unsigned short ipv6GuardMetric(unsigned short metric) const;
    void acquireIpv6Guard(unsigned short metric);
    void releaseIpv6Guard();
    void releaseIpv6GuardRoutes();

    // Interface address (netconf/tundevice_address.cpp)
    bool addAddressWithNetworkManager(const QString &addressWithPrefix, unsigned short mtu);
    bool addAddressWithIp(const QString &addressWithPrefix, unsigned short mtu);
    stateRecord::cChange connectionChange() const;

    // DNS (netconf/tundevice_dns.cpp)
    bool addDnsWithNetworkManager(const QList<QHostAddress> &servers, const QString &domainList);
    bool addDnsWithResolvConf(const QString &record);
    stateRecord::cChange resolverRecordChange() const;

    unsigned short mDefaultRouteMetric;
    routeTable mRouteTable;
    QStringList mDesiredDeviceNames;
    QString mExternalDeviceName;
    QString mConnectionName;
    QString mDeviceName;
    QList<QByteArray> mWriteQueue;
    QList<QByteArray> mReadQueue;
    int mFd = -1;
    QSocketNotifier *mReadNotifier = nullptr;
    QSocketNotifier *mWriteNotifier = nullptr;
    // kReadBufferSize bytes, so that no packet is ever cut short: what does
    // not fit a spare array is read into it.
    QByteArray mReadBuffer;
    // A packet taken off mWriteQueue that the descriptor has not taken yet.
    QByteArray mPendingWrite;
    // Arrays of packets the owner has done with, kept to hold the next
    // packets read, so that relaying allocates nothing per packet.
    QList<QByteArray> mSparePackets;
    bool mIsOpened = false;

    // Configuration state
    tunIP mTunIP;
    unsigned short mMtu = 0;
    unsigned short mInterfaceMetric = 0;
    bool mOverridePrimaryInterface = false;
    QSet<QHostAddress> mExcludeAddresses;
    QList<tunRoute> mRoutes;
    unsigned short mRouteMetric = 0;
    QList<tunRoute> mInstalledRoutes;
    QList<QHostAddress> mDnsServers;
    QString mDomainName;
    QStringList mSearchDomains;
    bool mIsConfigured = false;
    // Set while a reconfiguration replaces the interface (and under
    // NetworkManager its connection): nothing is reapplied to the old one.
    bool mReplacingInterface = false;
    // Set while a reconfiguration removes routes that the new ones replace
    // with a default route through the tunnel again: the IPv6 leak guard stays.
    bool mKeepingIpv6Guard = false;
};

#endif
