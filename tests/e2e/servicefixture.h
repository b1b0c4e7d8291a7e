#ifndef SERVICEFIXTURE_H
#define SERVICEFIXTURE_H

// The service binary run inside the test's namespaces (tests/support/
// in-namespace.sh) against real or stand-in tools, and what the tests need to
// drive and observe it: a fake uplink, the tools the service is to find, a
// record of every call it makes to them, and the kernel's view of addresses
// and routes.
//
// The service finds its tools on its search path and in /usr/sbin, /usr/bin,
// /sbin and /bin (here /sbin and /bin are links into /usr). A tool is
// replaced by a bind mount over its file, which exists only in the test's
// mount namespace; its original is copied aside first, so that the test's
// own queries and a recording wrapper can still run it.

#include "tunnelclient.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <signal.h>
#include <sys/mount.h>

namespace serviceFixture {

const QString kWorkDirectory = QStringLiteral("/run/orbis-e2e");
const QString kCallsFile = kWorkDirectory + QStringLiteral("/calls");
const QString kFailFile = kWorkDirectory + QStringLiteral("/fail");
constexpr int kWaitMs = 30000;

inline QString originalTool(const QString &name)
{
    return kWorkDirectory + QStringLiteral("/original/") + name;
}

// Every call a wrapper or stand-in receives is appended to kCallsFile as the
// tool's name and its arguments joined by "|". A call that, as
// "name arg1 arg2 ...", matches a shell pattern listed in kFailFile exits 1
// without doing anything.
inline QByteArray recordingPrologue(const QString &name)
{
    return "#!/bin/sh\n"
           "{ printf '%s' " + name.toUtf8() + "; for arg in \"$@\"; do printf '|%s' \"$arg\"; done; echo; }"
           " >>" + kCallsFile.toUtf8() + "\n"
           "call=\"" + name.toUtf8() + " $*\"\n"
           "if [ -f " + kFailFile.toUtf8() + " ]; then\n"
           "    while IFS= read -r pattern; do\n"
           "        case \"$call\" in $pattern) exit 1 ;; esac\n"
           "    done <" + kFailFile.toUtf8() + "\n"
           "fi\n";
}

// A tool in the test's hands: keeps a copy of the original and can put a
// recording wrapper or a stand-in in its place.
class toolSlot
{
public:
    toolSlot(const QString &name, const QString &path) : mName(name), mPath(path) {}
    ~toolSlot() { restore(); }

    // Run before anything is put in place.
    bool keepOriginal() const
    {
        QDir().mkpath(kWorkDirectory + QStringLiteral("/original"));
        QFile::remove(originalTool(mName));
        return QFile::copy(mPath, originalTool(mName));
    }

    // The real tool, with every call recorded.
    bool wrap() { return replace(recordingPrologue(mName) + "exec " + originalTool(mName).toUtf8() + " \"$@\"\n"); }

    // A recording stand-in; body is the shell code run after recording.
    bool standIn(const QByteArray &body) { return replace(recordingPrologue(mName) + body); }

    void restore()
    {
        if (mMounted)
            ::umount2(qPrintable(mPath), MNT_DETACH);
        mMounted = false;
    }

private:
    bool replace(const QByteArray &script)
    {
        restore();
        const QString scriptPath = kWorkDirectory + QStringLiteral("/") + mName;
        QFile file(scriptPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(script) != script.size())
            return false;
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        mMounted = ::mount(qPrintable(scriptPath), qPrintable(mPath), nullptr, MS_BIND, nullptr) == 0;
        return mMounted;
    }

    QString mName;
    QString mPath;
    bool mMounted = false;
};

inline QStringList recordedCalls()
{
    QFile file(kCallsFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline void clearCalls()
{
    QFile::remove(kCallsFile);
}

inline void failWhen(const QString &pattern)
{
    QFile file(kFailFile);
    QVERIFY(file.open(QIODevice::Append));
    file.write(pattern.toUtf8() + '\n');
}

inline void clearFailures()
{
    QFile::remove(kFailFile);
}

inline QString call(const QStringList &words)
{
    return words.join(QLatin1Char('|'));
}

// Runs the original ip, unrecorded; true when it succeeded.
inline bool runIp(const QStringList &args, QString *output = nullptr)
{
    QProcess process;
    process.start(originalTool(QStringLiteral("ip")), args);
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning() << "ip" << args << "failed:" << process.readAllStandardError();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    return true;
}

inline QJsonArray ipJson(const QStringList &args)
{
    QString output;
    if (!runIp(QStringList{"-j"} + args, &output))
        return {};
    return QJsonDocument::fromJson(output.toUtf8()).array();
}

// A veth uplink with an address and the system's default route through a
// gateway on it, as a machine has before any tunnel exists.
inline bool addFakeUplink()
{
    return runIp({"link", "add", "uplink0", "type", "veth", "peer", "name", "uplinkpeer"})
        && runIp({"addr", "add", "192.168.77.2/24", "dev", "uplink0"})
        && runIp({"link", "set", "uplinkpeer", "up"}) && runIp({"link", "set", "uplink0", "up"})
        && runIp({"route", "add", "default", "via", "192.168.77.1", "dev", "uplink0"});
}

// Every IPv4 route of the main table as "<destination> [via <gateway>] dev
// <device> [metric <metric>]", sorted.
inline QStringList kernelRoutes()
{
    QStringList routes;
    for (const QJsonValue &value : ipJson({"-4", "route", "show"})) {
        const QJsonObject route = value.toObject();
        QString text = route.value("dst").toString();
        if (route.contains("gateway"))
            text += " via " + route.value("gateway").toString();
        text += " dev " + route.value("dev").toString();
        if (route.contains("metric"))
            text += " metric " + QString::number(route.value("metric").toInt());
        routes.append(text);
    }
    routes.sort();
    return routes;
}

// The routes of a machine with only the uplink.
inline QStringList uplinkRoutes()
{
    return {"192.168.77.0/24 dev uplink0", "default via 192.168.77.1 dev uplink0"};
}

// The IPv4 addresses of an interface as "<address>/<prefix length>".
inline QStringList kernelAddresses(const QString &device)
{
    QStringList addresses;
    for (const QJsonValue &link : ipJson({"-4", "addr", "show"})) {
        if (link.toObject().value("ifname").toString() != device)
            continue;
        for (const QJsonValue &info : link.toObject().value("addr_info").toArray())
            addresses.append(info.toObject().value("local").toString() + "/"
                             + QString::number(info.toObject().value("prefixlen").toInt()));
    }
    return addresses;
}

inline int kernelMtu(const QString &device)
{
    const QJsonArray links = ipJson({"link", "show", "dev", device});
    return links.isEmpty() ? -1 : links.first().toObject().value("mtu").toInt();
}

// The names of all tun* interfaces.
inline QStringList tunInterfaces()
{
    QStringList names;
    for (const QJsonValue &link : ipJson({"link", "show"})) {
        const QString name = link.toObject().value("ifname").toString();
        if (name.startsWith("tun"))
            names.append(name);
    }
    return names;
}

inline QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(missing)");
    return QString::fromUtf8(file.readAll());
}

// The service binary, copied into a directory of its own (where it writes its
// log), run in the foreground with all messages on its output.
class serviceProcess
{
public:
    ~serviceProcess() { stop(); }

    bool start()
    {
        const QString directory = kWorkDirectory + QStringLiteral("/service");
        const QString binary = directory + QStringLiteral("/OrbisClientTunService");
        QDir().mkpath(directory);
        QFile::remove(binary);
        if (!QFile::copy(QStringLiteral(ORBIS_SERVICE_BINARY), binary))
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
        mProcess.setProcessEnvironment(environment);
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mProcess.start(binary, {"-v", "-v", "-v"});
        return mProcess.waitForStarted(kWaitMs);
    }

    // SIGTERM, as a system shuts the service down; true when it ended with 0.
    bool stop()
    {
        if (mProcess.state() == QProcess::NotRunning)
            return mProcess.exitStatus() == QProcess::NormalExit && mProcess.exitCode() == 0;
        ::kill(pid_t(mProcess.processId()), SIGTERM);
        if (!mProcess.waitForFinished(kWaitMs)) {
            mProcess.kill();
            mProcess.waitForFinished(kWaitMs);
            return false;
        }
        return mProcess.exitStatus() == QProcess::NormalExit && mProcess.exitCode() == 0;
    }

    QString output()
    {
        mOutput += QString::fromUtf8(mProcess.readAll());
        return mOutput;
    }

private:
    QProcess mProcess;
    QString mOutput;
};

// A client that has opened a tunnel; the name the service gave it.
inline QString openTunnel(TunnelClient &client)
{
    if (!client.connectToService())
        return QString();
    const TunnelMessage opened = client.command(TunnelClient::OpenTun);
    return opened.isOk() ? opened.parameters.value(QStringLiteral("OpenedTunnelName")).toString() : QString();
}

// "Ok", or the failure text of a Failed response.
inline QString outcome(const TunnelMessage &response)
{
    if (response.isOk())
        return QStringLiteral("Ok");
    if (response.isFailed())
        return response.errorInfo();
    return QStringLiteral("no response");
}

inline QVariantMap resource(const QString &network, const QString &netmask)
{
    return {{"Network", network}, {"Netmask", netmask}};
}

// Address and MTU, two resources, one exclusion that the second resource
// covers (reached through the uplink before the tunnel), two DNS servers, a
// domain and two search domains.
inline QVariantMap fullRequest()
{
    return {{"ClientAddress", "10.8.0.6"},
            {"Netmask", "255.255.255.0"},
            {"GatewayAddress", "10.8.0.1"},
            {"MTU", 1400u},
            {"Resource0", resource("10.10.0.0", "255.255.0.0")},
            {"Resource1", resource("192.0.2.0", "255.255.255.0")},
            {"ExcludeAddress0", "192.0.2.5"},
            {"Dns0", "10.0.0.1"},
            {"Dns1", "10.0.0.2"},
            {"DomainName", "d1"},
            {"SearchDomain0", "s1"},
            {"SearchDomain1", "s2"}};
}

inline QVariantMap changed(QVariantMap request, const QVariantMap &changes)
{
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        request.insert(it.key(), it.value());
    return request;
}

} // namespace serviceFixture

#endif
