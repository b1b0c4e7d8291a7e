#include "tundevice.h"

#include "logging.h"
#include "tunnelcommand.h"
#include "tunnelparameters.h"
#include "tunnelresponse.h"

#include <QDebug>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

QSet<QString> tunDevice::mOpenedDevicesSet;
QSet<unsigned short> tunDevice::mDevicesDefaultRouteMetrics;
QString tunDevice::mNetworkManagerConsolePath;
QMap<QString, QString> tunDevice::mNetworkManagerDeviceToConnection;
QString tunDevice::mIpRoute2Path;
QString tunDevice::mResolvConfPath;
bool tunDevice::mIpRouteBatch = false;
bool tunDevice::mIpv6LeakProtection = false;
QSet<QString> tunDevice::mIpv6GuardOwners;
QStringList tunDevice::mIpv6GuardRoutes;
unsigned short tunDevice::mIpv6GuardMetric = 0;

namespace {

const char kTunControlPath[] = "/dev/net/tun";
constexpr int kDefaultCandidateCount = 99;

QStringList defaultCandidates()
{
    QStringList names;
    for (int i = 0; i < kDefaultCandidateCount; ++i)
        names.append(QStringLiteral("tun%1").arg(i));
    return names;
}

} // namespace

tunDevice::tunDevice(QString name, QObject *parent)
    : QThread(parent), mDeviceName(name), mReadBuffer(kReadBufferSize, Qt::Uninitialized)
{
    mDefaultRouteMetric = nextDefaultRouteMetric();
    mDevicesDefaultRouteMetrics.insert(mDefaultRouteMetric);
}

tunDevice::~tunDevice()
{
    mDevicesDefaultRouteMetrics.remove(mDefaultRouteMetric);
    deconfigureUnanswered(false);
    closeDevice();
}

// One above the largest metric in use, so that a newer tunnel's default route
// never ties with an older one's.
unsigned short tunDevice::nextDefaultRouteMetric()
{
    if (mDevicesDefaultRouteMetrics.isEmpty())
        return kFirstDefaultRouteMetric;
    const unsigned short largest = std::max(
        kFirstDefaultRouteMetric,
        *std::max_element(mDevicesDefaultRouteMetrics.cbegin(), mDevicesDefaultRouteMetrics.cend()));
    if (largest < std::numeric_limits<unsigned short>::max())
        return largest + 1;
    // Counting on would wrap to metric 0, which outranks every route of the
    // system: take the lowest free metric instead. Every one being taken
    // would need more devices than the process can hold descriptors.
    unsigned short metric = kFirstDefaultRouteMetric;
    while (mDevicesDefaultRouteMetrics.contains(metric) && metric < largest)
        ++metric;
    return metric;
}

bool tunDevice::openDevice(tunnelCommand *command)
{
    mDesiredDeviceNames = command->mParameters.value(tunnelParameters::DesiredDeviceNames).toStringList();
    mExternalDeviceName = command->mParameters.value(tunnelParameters::ExternalDeviceName).toString();

    QStringList candidates;
    if (!mExternalDeviceName.isEmpty())
        candidates.append(mExternalDeviceName);
    else if (!mDesiredDeviceNames.isEmpty())
        candidates = mDesiredDeviceNames;
    else
        candidates = defaultCandidates();

    // Without IFF_TUN_EXCL the kernel attaches to an existing interface of
    // that name, which only an interface made outside the service should be.
    const bool exclusive = mExternalDeviceName.isEmpty();
    const char *mode = exclusive ? "exclusive" : "non-exclusive";
    const short flags = IFF_TUN | IFF_NO_PI | (exclusive ? IFF_TUN_EXCL : 0);

    QString grantedName;
    for (const QString &candidate : qAsConst(candidates)) {
        if (mOpenedDevicesSet.contains(candidate))
            continue;
        // Not inherited by the tools the service runs: a tool's helper that
        // lived on would keep the interface alive and could use the tunnel.
        const int fd = ::open(kTunControlPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd == -1) {
            qWarning().noquote() << "Opening tun device failed " << kTunControlPath << ", open(): "
                                 << strerror(errno);
            return false;
        }
        // A descriptor the kernel gave no interface is closed at the end of this round.
        auto closeRefused = qScopeGuard([fd] { ::close(fd); });
        const int error = requestInterface(fd, candidate, flags, grantedName);
        if (error == 0) {
            closeRefused.dismiss();
            mFd = fd;
            break;
        }
        qWarning().noquote().nospace() << "Opening " << mode << " tun device failed " << Logger::clientText(candidate)
                                       << ", ioctl(TUNSETIFF): " << strerror(error);
    }
    if (mFd == -1) {
        qCritical().noquote().nospace() << "Unable to find tun device to open";
        return false;
    }

    mDeviceName = grantedName;
    mOpenedDevicesSet.insert(mDeviceName);
    mConnectionName = QStringLiteral("Orbis VPN Tunnel (") + mDeviceName + ')';
    mIsOpened = true;
    qInfo().noquote().nospace() << "Opening " << mode << " tun device [" << Logger::clientText(mDeviceName)
                                << "] succeed";

    mReadNotifier = new QSocketNotifier(mFd, QSocketNotifier::Read, this);
    mWriteNotifier = new QSocketNotifier(mFd, QSocketNotifier::Write, this);
    mWriteNotifier->setEnabled(false);
    connect(mReadNotifier, &QSocketNotifier::activated, this, &tunDevice::handleReadNotify);
    connect(mWriteNotifier, &QSocketNotifier::activated, this, &tunDevice::handleWriteNotify);
    return true;
}

// Asks the kernel for the interface name on fd. Returns 0, or the error
// number that refuses the name.
int tunDevice::requestInterface(int fd, const QString &name, short flags, QString &grantedName)
{
    const QByteArray encoded = name.toLocal8Bit();
    // The name field holds IFNAMSIZ - 1 bytes and a terminating zero. A longer
    // name would overrun it; one with a zero inside would silently become a
    // different, shorter name.
    if (encoded.size() >= IFNAMSIZ)
        return ENAMETOOLONG;
    if (encoded.contains('\0'))
        return EINVAL;

    struct ifreq request;
    memset(&request, 0, sizeof(request));
    request.ifr_flags = flags;
    memcpy(request.ifr_name, encoded.constData(), size_t(encoded.size()));
    if (ioctl(fd, TUNSETIFF, &request) == -1)
        return errno;
    grantedName = QString::fromLocal8Bit(request.ifr_name, int(strnlen(request.ifr_name, IFNAMSIZ)));
    return 0;
}

bool tunDevice::closeDevice()
{
    if (!mIsOpened)
        return false;

    disconnect(mReadNotifier, &QSocketNotifier::activated, this, &tunDevice::handleReadNotify);
    disconnect(mWriteNotifier, &QSocketNotifier::activated, this, &tunDevice::handleWriteNotify);
    delete mReadNotifier;
    delete mWriteNotifier;
    mReadNotifier = nullptr;
    mWriteNotifier = nullptr;
    if (mFd != -1) {
        ::close(mFd);
        mFd = -1;
    }
    qWarning().noquote().nospace() << "Tun device [" << Logger::clientText(mDeviceName) << "] closed";

    mOpenedDevicesSet.remove(mDeviceName);
    mDeviceName.clear();
    mIsOpened = false;
    return true;
}
