/*
 * Builds argument lists for the ip tool without running anything: each function returns the ip
 * path followed by the arguments for one link, address or route change, with numbers written as
 * decimal text. routeBatch gives the command line for ip reading commands from standard input, and
 * batchLine turns a built command into one line of that input. batchLine refuses any argument the
 * batch reader would split, treat as a comment or unquote.
 */
#include "iptool.h"

namespace {

// Characters that ip's batch reader would not pass on unchanged as part of
// one argument.
bool fitsBatchLine(const QString &argument)
{
    // Space, hash, both quotes and backslash.
    static const QString kSpecial = QStringLiteral(" #'\"\\");
    // An empty argument would disappear when the arguments are joined with spaces.
    if (argument.isEmpty())
        return false;
    for (const QChar c : argument) {
        // Control characters such as a newline would end or break the batch line.
        if (kSpecial.contains(c) || c.unicode() < 0x20)
            return false;
    }
    return true;
}

QStringList command(const QString &ip, const QStringList &args)
{
    return QStringList{ip} + args;
}

} // namespace

QStringList ipTool::setMtu(const QString &ip, const QString &device, unsigned short mtu, bool up)
{
    // For example, mtu 1500 gives "mtu 1500", followed by "up" when up is true.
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
    // The gateway is written in QHostAddress's text form.
    return command(ip, {"route", "add", destination, "via", gateway.toString(), "dev", device, "metric",
                        QString::number(metric)});
}

QStringList ipTool::deleteRoute(const QString &ip, const QString &destination, const QHostAddress &gateway,
                                const QString &device)
{
    return command(ip, {"route", "del", destination, "via", gateway.toString(), "dev", device});
}

QStringList ipTool::routeBatch(const QString &ip, bool force)
{
    // ip's -force option keeps the batch going after a line that fails.
    QStringList args{ip};
    if (force)
        args << "-force";
    return args << "-batch"
                << "-";
}

bool ipTool::batchLine(const QStringList &command, QString &line)
{
    // Drops the ip path, since a batch line carries only the arguments.
    const QStringList arguments = command.mid(1);
    for (const QString &argument : arguments) {
        if (!fitsBatchLine(argument))
            return false;
    }
    // line is written only on success; when false is returned it is left unchanged.
    line = arguments.join(QLatin1Char(' '));
    return true;
}

// Takes the gateway as text and, unlike the other deleteRoute overload, adds the metric.
QStringList ipTool::deleteRoute(const QString &ip, const QString &destination, const QString &gateway,
                                const QString &device, unsigned short metric)
{
    return command(ip, {"route", "del", destination, "via", gateway, "dev", device, "metric",
                        QString::number(metric)});
}

QStringList ipTool::addUnreachableRoute(const QString &ip, const QString &destination, unsigned short metric)
{
    // -6 restricts the command to IPv6 routes.
    return command(ip, {"-6", "route", "add", "unreachable", destination, "metric", QString::number(metric)});
}

QStringList ipTool::deleteUnreachableRoute(const QString &ip, const QString &destination, unsigned short metric)
{
    return command(ip, {"-6", "route", "del", "unreachable", destination, "metric", QString::number(metric)});
}
