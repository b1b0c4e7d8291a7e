#ifndef KERNELNET_H
#define KERNELNET_H

// The kernel's network side as tests and benchmarks set it up and read it
// back, always inside the private namespaces of in-namespace.sh: the real
// `ip`, TUN interfaces the test holds itself, and a fake uplink.
//
//     QVERIFY(kernelNet::addFakeUplink());
//     const int fd = kernelNet::openTunInterface(QStringLiteral("tun0"));   // closing fd removes it
//     QVERIFY(kernelNet::bringUp(QStringLiteral("tun0"), QStringLiteral("10.77.0.1/24")));
//     QStringList routes = kernelNet::ipLines({"-4", "route", "show"});
//
// Every helper runs ipProgram(): the installed ip, unless a test that has put
// a recording wrapper over the installed one points it at a kept copy of the
// original, so that the test's own commands stay out of the record.

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kernelNet {

// Where the service, too, looks for ip.
inline QString ipPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                                  QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

inline QString &ipProgram()
{
    static QString program = ipPath();
    return program;
}

// Runs ip with the arguments; true for exit code 0, the reason logged
// otherwise. Its standard output goes to `output` when given.
inline bool runIp(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.start(ipProgram(), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "ip" << arguments << "failed:" << process.readAllStandardError();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return true;
}

inline QString ipOutput(const QStringList &arguments)
{
    QString output;
    runIp(arguments, &output);
    return output;
}

// The lines ip prints, whitespace simplified, sorted, without empty ones.
inline QStringList ipLines(const QStringList &arguments)
{
    QStringList lines;
    for (const QString &line : ipOutput(arguments).split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty())
            lines.append(line.simplified());
    }
    lines.sort();
    return lines;
}

inline bool interfaceExists(const QString &name)
{
    return if_nametoindex(name.toLocal8Bit().constData()) != 0;
}

// Gives an interface an address ("10.77.0.1/24") and sets it up, with the
// MTU when one is given.
inline bool bringUp(const QString &name, const QString &address, int mtu = 0)
{
    QStringList link{"link", "set", "dev", name};
    if (mtu > 0)
        link << "mtu" << QString::number(mtu);
    return runIp({"addr", "add", address, "dev", name}) && runIp(link << "up");
}

// An interface that is up also carries the kernel's own IPv6 traffic; this
// keeps it to what the test sends.
inline bool disableIPv6(const QString &name)
{
    QFile setting(QStringLiteral("/proc/sys/net/ipv6/conf/%1/disable_ipv6").arg(name));
    return setting.open(QIODevice::WriteOnly) && setting.write("1") == 1;
}

// A veth uplink with an address and the system's default route through a
// gateway on it, as a machine has before any tunnel exists. (veth rather than
// dummy: the dummy driver is a module that containers often lack.)
inline bool addFakeUplink()
{
    return runIp({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplinkpeer"})
        && runIp({"addr", "add", "192.168.77.2/24", "dev", "uplink0"})
        && runIp({"link", "set", "uplinkpeer", "up"})
        && runIp({"link", "set", "uplink0", "up"})
        && runIp({"route", "add", "default", "via", "192.168.77.1", "dev", "uplink0"});
}

// Opens and holds a TUN interface as the service does (IFF_TUN, IFF_NO_PI,
// IFF_TUN_EXCL). Returns the descriptor, or -1; closing it removes the interface.
inline int openTunInterface(const QString &name)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq request;
    std::memset(&request, 0, sizeof(request));
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
    std::strncpy(request.ifr_name, name.toLocal8Bit().constData(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace kernelNet

#endif
