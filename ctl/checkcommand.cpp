#include "checkcommand.h"

#include "console.h"
#include "icmpecho.h"
#include "tunnelparameters.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTimer>

#include <unistd.h>

namespace {

// The check's tunnel: a /30 from the range reserved for network benchmarks
// (198.18.0.0/15), so that it clashes with no network in real use. The echo requests come from
// the far end of that /30, so the kernel's replies are routed back into the
// tunnel.
const QString kTestAddress = QStringLiteral("198.18.237.1");
const QString kTestPeer = QStringLiteral("198.18.237.2");
const QString kTestNetmask = QStringLiteral("255.255.255.252");
constexpr int kTestPrefixLength = 30;
constexpr unsigned kTestMtu = 1500;

constexpr int kEchoCount = 3;
constexpr int kConnectTimeoutMs = 5000;
// The service waits up to 15 s for each tool it runs, and a configuration
// runs several.
constexpr int kCommandTimeoutMs = 90000;
// A request is sent again each second while no reply has come, so that an
// interface still being set up by NetworkManager does not fail the check.
constexpr int kEchoTimeoutMs = 3000;
constexpr int kEchoResendMs = 1000;

QString stepLine(const QString &name, bool passed, qint64 elapsedMs, const QString &detail)
{
    QString line = QStringLiteral("  %1 %2 %3 ms")
                       .arg(name, -28)
                       .arg(passed ? QStringLiteral("ok") : QStringLiteral("FAILED"), -6)
                       .arg(elapsedMs, 6);
    if (!detail.isEmpty())
        line += QStringLiteral("  ") + detail;
    return line;
}

} // namespace

checkCommand::checkCommand(QObject *parent) : QObject(parent)
{
    connect(&mConnection, &serviceConnection::packetReceived, this, &checkCommand::handlePacket);
}

QString checkCommand::helpText()
{
    return QStringLiteral(
               "Usage: orbis-tunctl check\n"
               "\n"
               "Checks the running service: connects to %1, opens a tunnel, gives it\n"
               "the test address %2/%3, sends %4 ICMP echo requests to that address through\n"
               "the tunnel, expects the kernel's replies back, and removes everything.\n"
               "Each step is printed with its duration. Exit status 0 when every step\n"
               "passed, 1 otherwise.\n")
        .arg(QLatin1String(serviceConnection::kServiceSocket), kTestAddress)
        .arg(kTestPrefixLength)
        .arg(kEchoCount);
}

int checkCommand::run()
{
    console::print(QStringLiteral("Checking the service at %1").arg(QLatin1String(serviceConnection::kServiceSocket)));
    bool passed = step(QStringLiteral("connect"), [this](QString &detail) {
        const bool connected = mConnection.connectToService(kConnectTimeoutMs);
        detail = connected ? QString() : mConnection.errorString();
        return connected;
    });
    passed = passed && step(QStringLiteral("OpenTun"), [this](QString &detail) { return openTunnel(detail); });
    passed = passed
          && step(QStringLiteral("ConfigureTun"), [this](QString &detail) { return configureTunnel(detail); });
    for (quint16 sequence = 1; passed && sequence <= kEchoCount; ++sequence)
        passed = step(QStringLiteral("echo %1 to %2").arg(sequence).arg(kTestAddress),
                      [this, sequence](QString &detail) { return echo(sequence, detail); });
    removeTunnel();
    mConnection.disconnectFromService();

    if (mFirstFailure.isEmpty()) {
        console::print(QStringLiteral("PASSED: the service opened, configured, relayed through and removed a tunnel"));
        return 0;
    }
    console::error(QStringLiteral("check FAILED: ") + mFirstFailure);
    return 1;
}

bool checkCommand::step(const QString &name, const stepAction &action)
{
    QElapsedTimer timer;
    timer.start();
    QString detail;
    const bool passed = action(detail);
    console::print(stepLine(name, passed, timer.elapsed(), detail));
    if (!passed && mFirstFailure.isEmpty())
        mFirstFailure = detail;
    return passed;
}

bool checkCommand::openTunnel(QString &detail)
{
    QVariantMap answer;
    if (!mConnection.execute(tunnelCommand::OpenTun, {}, kCommandTimeoutMs, &answer)) {
        detail = mConnection.errorString();
        return false;
    }
    mDeviceName = answer.value(QLatin1String(tunnelParameters::OpenedTunnelName)).toString();
    detail = mDeviceName;
    return true;
}

// No routes and no DNS: the test tunnel must not change how this machine
// reaches anything else. It does not claim to be the primary interface either.
bool checkCommand::configureTunnel(QString &detail)
{
    const QVariantMap request{{QLatin1String(tunnelParameters::ClientAddress), kTestAddress},
                              {QLatin1String(tunnelParameters::Netmask), kTestNetmask},
                              {QLatin1String(tunnelParameters::GatewayAddress), kTestPeer},
                              {QLatin1String(tunnelParameters::MTU), kTestMtu},
                              {QLatin1String(tunnelParameters::OverridePrimaryInterface), false}};
    if (!mConnection.execute(tunnelCommand::ConfigureTun, request, kCommandTimeoutMs)) {
        detail = mConnection.errorString();
        return false;
    }
    detail = QStringLiteral("%1/%2 on %3").arg(kTestAddress).arg(kTestPrefixLength).arg(mDeviceName);
    return true;
}

bool checkCommand::echo(quint16 sequence, QString &detail)
{
    const QByteArray payload = QByteArrayLiteral("orbis-tunctl check ") + QByteArray::number(sequence);
    const QByteArray request = icmpEcho::request(QHostAddress(kTestPeer), QHostAddress(kTestAddress),
                                                 quint16(getpid()), sequence, payload);
    QDeadlineTimer deadline(kEchoTimeoutMs);
    int sent = 0;
    while (!deadline.hasExpired() && mConnection.isConnected()) {
        mPackets.clear();
        mConnection.sendPacket(request);
        ++sent;
        if (waitForReply(request, QDeadlineTimer(qMin<qint64>(kEchoResendMs, deadline.remainingTime())))) {
            detail = sent == 1 ? QStringLiteral("reply intact")
                               : QStringLiteral("reply intact after %1 requests").arg(sent);
            return true;
        }
    }
    detail = mConnection.isConnected()
                 ? QStringLiteral("no echo reply within %1 ms (%2 requests sent; is ICMP echo ignored "
                                  "(net.ipv4.icmp_echo_ignore_all) or dropped by a firewall on %3?)")
                       .arg(kEchoTimeoutMs)
                       .arg(sent)
                       .arg(mDeviceName)
                 : mConnection.lostReason();
    return false;
}

// Serves the event loop until the reply to request is among the packets
// received, the time is up or the connection is gone.
bool checkCommand::waitForReply(const QByteArray &request, QDeadlineTimer until)
{
    forever {
        for (const QByteArray &packet : qAsConst(mPackets)) {
            if (icmpEcho::isReplyTo(packet, request))
                return true;
        }
        mPackets.clear();
        if (until.hasExpired() || !mConnection.isConnected())
            return false;
        QEventLoop loop;
        QTimer::singleShot(int(qMax<qint64>(1, until.remainingTime())), &loop, &QEventLoop::quit);
        connect(&mConnection, &serviceConnection::packetReceived, &loop, &QEventLoop::quit);
        connect(&mConnection, &serviceConnection::disconnected, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Runs whatever came before it: a configuration that failed half way is
// removed as well as a complete one.
void checkCommand::removeTunnel()
{
    if (mDeviceName.isEmpty() || !mConnection.isConnected())
        return;
    for (const tunnelCommand::CommandType type : {tunnelCommand::DeconfigureTun, tunnelCommand::CloseTun}) {
        step(tunnelCommand(type).getTypeString(), [this, type](QString &detail) {
            const bool done = mConnection.execute(type, {}, kCommandTimeoutMs);
            detail = done ? QString() : mConnection.errorString();
            return done;
        });
    }
}

void checkCommand::handlePacket(const QByteArray &packet)
{
    mPackets.append(packet);
}
