#include "iptool.h"
#include "tundevice.h"

namespace {

QStringList ip(const QStringList &args)
{
    return QStringList{tunDevice::mIpRoute2Path} + args;
}

} // namespace

QStringList ipTool::setMtu(const QString &device, unsigned short mtu, bool up)
{
    QStringList args{"link", "set", "dev", device, "mtu", QString::number(mtu)};
    if (up)
        args << "up";
    return ip(args);
}

QStringList ipTool::setLinkDown(const QString &device)
{
    return ip({"link", "set", "dev", device, "down"});
}

QStringList ipTool::addAddress(const QString &device, const QString &addressWithPrefix)
{
    return ip({"addr", "add", "dev", device, "local", addressWithPrefix});
}

QStringList ipTool::deleteAddress(const QString &device, const QString &addressWithPrefix)
{
    return ip({"addr", "del", "dev", device, "local", addressWithPrefix});
}

QStringList ipTool::addRoute(const QString &destination, const QHostAddress &gateway,
                             const QString &device, unsigned short metric)
{
    return ip({"route", "add", destination, "via", gateway.toString(), "dev", device, "metric",
               QString::number(metric)});
}

QStringList ipTool::deleteRoute(const QString &destination, const QHostAddress &gateway,
                                const QString &device)
{
    return ip({"route", "del", destination, "via", gateway.toString(), "dev", device});
}
