// Route benchmark. Times ConfigureTun and DeconfigureTun of one tunnel with
// 100, 1000 and 8192 routes through it, against the real ip, once with one
// ip process per route and once with ipRouteBatch=true, while a second
// tunnel of the same service relays an echo request every 10 ms; prints the
// longest the second tunnel stayed silent meanwhile.
//
//     bench_routes [route counts...]        (default: 100 1000 8192)
//
// It runs itself inside private namespaces (tests/support/in-namespace.sh):
// the service, its socket and every interface and route exist only there.

#include "benchnamespace.h"

#include "../tests/support/ippackets.h"
#include "../tests/support/tunnelclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <unistd.h>

namespace {

constexpr int kCommandTimeoutMs = 300000;
constexpr int kEchoIntervalMs = 10;

// ConfigureTun parameters: the tunnel's address and `count` /24 networks
// through it (10.0.0.0/24, 10.0.1.0/24, ...).
QVariantMap configuration(const QString &client, const QString &gateway, int count)
{
    QVariantMap parameters{{QStringLiteral("ClientAddress"), client},
                           {QStringLiteral("Netmask"), QStringLiteral("255.255.255.0")},
                           {QStringLiteral("GatewayAddress"), gateway},
                           {QStringLiteral("MTU"), 1400u}};
    for (int i = 0; i < count; ++i)
        parameters.insert(QStringLiteral("Resource%1").arg(i),
                          QVariantMap{{QStringLiteral("Network"), QStringLiteral("10.%1.%2.0").arg(i / 256).arg(i % 256)},
                                      {QStringLiteral("Netmask"), QStringLiteral("255.255.255.0")}});
    return parameters;
}

// An ICMP echo request from `from` to `to`.
QByteArray echoRequest(const QHostAddress &from, const QHostAddress &to, quint16 sequence)
{
    QByteArray packet(ipPackets::kIpHeaderSize + 8, '\0');
    packet[0] = char(0x45);
    ipPackets::put16(packet, 2, quint16(packet.size()));
    packet[8] = 64;
    packet[9] = 1;
    ipPackets::put32(packet, 12, from.toIPv4Address());
    ipPackets::put32(packet, 16, to.toIPv4Address());
    ipPackets::put16(packet, 10, quint16(~ipPackets::onesComplementSum(packet.left(ipPackets::kIpHeaderSize))));
    packet[20] = 8;
    ipPackets::put16(packet, 24, 0x4f52);
    ipPackets::put16(packet, 26, sequence);
    ipPackets::put16(packet, 22, quint16(~ipPackets::onesComplementSum(packet.mid(ipPackets::kIpHeaderSize))));
    return packet;
}

// The second tunnel: opened and configured on its own connection, then an
// echo request every 10 ms towards the tunnel's own address, which the
// kernel answers back into the tunnel. Records when each answer arrived.
class echoTunnel : public QThread
{
public:
    // The longest time without an answer that overlaps [fromNs, toNs] of the
    // shared clock, in ms.
    double longestSilenceMs(qint64 fromNs, qint64 toNs)
    {
        QMutexLocker lock(&mMutex);
        qint64 longest = 0;
        qint64 previous = fromNs;
        for (const qint64 at : mAnswers) {
            if (at < fromNs)
                continue;
            longest = std::max(longest, at - previous);
            previous = at;
            if (at > toNs)
                break;
        }
        if (previous <= toNs)
            longest = std::max(longest, mClock.nsecsElapsed() - previous);
        return double(longest) / 1e6;
    }

    bool waitReady()
    {
        while (!mReady && !mFailed)
            QThread::msleep(10);
        return mReady;
    }

    void finish() { mStop = true; }
    qint64 now() const { return mClock.nsecsElapsed(); }

protected:
    void run() override
    {
        TunnelClient client;
        const QString name = client.connectToService() ? client.openTunnel() : QString();
        const TunnelMessage configured =
            name.isEmpty() ? TunnelMessage()
                           : client.command(TunnelClient::ConfigureTun,
                                            configuration(QStringLiteral("10.200.0.2"), QStringLiteral("10.200.0.1"), 0));
        if (!configured.isOk()) {
            std::fprintf(stderr, "the echo tunnel was not set up\n");
            mFailed = true;
            return;
        }
        const QHostAddress remote(QStringLiteral("10.200.0.1"));
        const QHostAddress local(QStringLiteral("10.200.0.2"));
        quint16 sequence = 0;
        QElapsedTimer sinceSent;
        client.sendPacket(echoRequest(remote, local, ++sequence));
        sinceSent.start();
        mReady = true;
        while (!mStop) {
            client.waitUntil([&] { return !client.pendingMessages().isEmpty() || sinceSent.elapsed() >= kEchoIntervalMs; },
                             kEchoIntervalMs);
            const int answers = client.takePackets().size();
            if (answers > 0) {
                QMutexLocker lock(&mMutex);
                mAnswers.push_back(mClock.nsecsElapsed());
            }
            if (sinceSent.elapsed() >= kEchoIntervalMs) {
                client.sendPacket(echoRequest(remote, local, ++sequence));
                sinceSent.restart();
            }
        }
        client.command(TunnelClient::CloseTun);
    }

private:
    QMutex mMutex;
    std::vector<qint64> mAnswers;
    QElapsedTimer mClock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    std::atomic<bool> mReady{false};
    std::atomic<bool> mFailed{false};
    std::atomic<bool> mStop{false};
};

struct timing
{
    double configureMs = -1;
    double deconfigureMs = -1;
    double silenceMs = -1;
    QString failure;
};

// One service with the given setting, one tunnel with `count` routes, timed
// while the echo tunnel runs.
timing measure(bool batch, int count)
{
    timing result;
    QTemporaryDir directory;
    const QString binary = directory.filePath(QStringLiteral("OrbisClientTunService"));
    const QString settings = directory.filePath(QStringLiteral("service.ini"));
    QFile ini(settings);
    if (!QFile::copy(QStringLiteral(ORBIS_SERVICE_BINARY), binary) || !ini.open(QIODevice::WriteOnly)) {
        result.failure = QStringLiteral("could not prepare the service");
        return result;
    }
    ini.write(batch ? "ipRouteBatch=true\n" : "ipRouteBatch=false\n");
    ini.close();

    QProcess service;
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(QProcess::nullDevice());
    service.start(binary, {QStringLiteral("-c"), settings});
    TunnelClient client;
    if (!service.waitForStarted() || !client.connectToService()) {
        result.failure = QStringLiteral("the service did not start");
        return result;
    }
    echoTunnel echo;
    echo.start();
    if (echo.waitReady() && !client.openTunnel().isEmpty()) {
        // Let the echo settle before the clock starts.
        QThread::msleep(200);
        const QVariantMap parameters = configuration(QStringLiteral("10.8.0.6"), QStringLiteral("10.8.0.1"), count);
        const qint64 configureStart = echo.now();
        const TunnelMessage configured = client.command(TunnelClient::ConfigureTun, parameters, kCommandTimeoutMs);
        const qint64 configureEnd = echo.now();
        const TunnelMessage deconfigured = client.command(TunnelClient::DeconfigureTun, {}, kCommandTimeoutMs);
        const qint64 deconfigureEnd = echo.now();
        QThread::msleep(100);
        if (!configured.isOk() || !deconfigured.isOk()) {
            result.failure = QStringLiteral("ConfigureTun: %1, DeconfigureTun: %2")
                                 .arg(configured.isOk() ? QStringLiteral("Ok") : configured.errorInfo(),
                                      deconfigured.isOk() ? QStringLiteral("Ok") : deconfigured.errorInfo());
        }
        result.configureMs = double(configureEnd - configureStart) / 1e6;
        result.deconfigureMs = double(deconfigureEnd - configureEnd) / 1e6;
        result.silenceMs = echo.longestSilenceMs(configureStart, deconfigureEnd);
    } else {
        result.failure = QStringLiteral("no tunnel");
    }
    echo.finish();
    echo.wait();
    service.terminate();
    service.waitForFinished();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (reexecInNamespace(argv))
        return 1;
    QCoreApplication application(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(QByteArray(argv[i]).toInt());
    if (counts.empty())
        counts = {100, 1000, 8192};

    std::printf("%-26s %7s %16s %18s %24s\n", "path", "routes", "ConfigureTun ms", "DeconfigureTun ms",
                "other tunnel silent ms");
    for (const int count : counts) {
        for (const bool batch : {false, true}) {
            const timing result = measure(batch, count);
            std::printf("%-26s %7d %16.1f %18.1f %24.1f%s%s\n", batch ? "ip -batch (ipRouteBatch)" : "one ip per route",
                        count, result.configureMs, result.deconfigureMs, result.silenceMs,
                        result.failure.isEmpty() ? "" : "  FAILED: ", qPrintable(result.failure));
            std::fflush(stdout);
        }
    }
    return 0;
}
