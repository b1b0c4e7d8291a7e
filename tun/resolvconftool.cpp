#include "resolvconftool.h"
#include "tundevice.h"

namespace {

QStringList resolvconf(const QStringList &args)
{
    return QStringList{tunDevice::mResolvConfPath} + args;
}

} // namespace

QString resolvconfTool::recordName(const QString &device)
{
    return QStringLiteral("%1.orbis").arg(device);
}

QStringList resolvconfTool::addRecord(const QString &device)
{
    return resolvconf({"-a", recordName(device)});
}

QStringList resolvconfTool::deleteRecord(const QString &device)
{
    return resolvconf({"-d", recordName(device)});
}
