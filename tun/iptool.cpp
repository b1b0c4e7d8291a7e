#include "iptool.h"

namespace {

QStringList command(const QString &ip, const QStringList &args)
{
    return QStringList{ip} + args;
}

} // namespace

QStringList ipTool::setMtu(const QString &ip, const QString &device, unsigned short mtu, bool up)
{
    QStringList args{"link", "set", "dev", device, "mtu", QString::number(mtu)};
    if (up)
        args << "up";
    return command(ip, args);
}

QStringList ipTool::setLinkDown(const QString &ip, const QString &device)
{
    return command(ip, {"link", "set", "dev", device, "down"});
}

QStringList ipTool::addAddress(const QString &ip, const QString &device, const QString &addressWithPrefix)
{
    return command(ip, {"addr", "add", "dev", device, "local", addressWithPrefix});
}

QStringList ipTool::deleteAddress(const QString &ip, const QString &device, const QString &addressWithPrefix)
{
    return command(ip, {"addr", "del", "dev", device, "local", addressWithPrefix});
}

QStringList ipTool::addRoute(const QString &ip, const QString &destination, const QHostAddress &gateway,
                             const QString &device, unsigned short metric)
{
    return command(ip, {"route", "add", destination, "via", gateway.toString(), "dev", device, "metric",
                        QString::number(metric)});
}

QStringList ipTool::deleteRoute(const QString &ip, const QString &destination, const QHostAddress &gateway,
                                const QString &device)
{
    return command(ip, {"route", "del", destination, "via", gateway.toString(), "dev", device});
}
