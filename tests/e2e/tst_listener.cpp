// The service binary's listener while unprivileged local users open as many
// connections as they can, started with the soft descriptor limit a service
// manager gives by default (1024).
#include "forkedclients.h"
#include "serviceprocess.h"
#include "tunnelclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

constexpr rlim_t kServiceManagerSoftLimit = 1024;
// What one attacking process tries; its own limit (1024) stops it first.
constexpr int kAttackConnections = 1100;

int descriptorCount(serviceProcess &service)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(service.process().processId()))
        .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

// The soft and hard descriptor limits of the service, as the kernel shows them.
QString descriptorLimits(serviceProcess &service)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(service.process().processId()));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : limits.readAll().split('\n')) {
        if (line.startsWith("Max open files"))
            return QString::fromLatin1(line.mid(26).simplified()).section(QLatin1Char(' '), 0, 1);
    }
    return {};
}

bool isListeningSocketFile()
{
    struct stat status = {};
    return ::lstat(TunnelClient::kServiceName, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Starts the service with the given descriptor limits (hard 0: the test's
// own); the test's own limits are as before afterwards.
bool startWithLimits(serviceProcess &service, rlim_t soft, rlim_t hard)
{
    rlimit saved = {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const rlimit limit = {soft, hard ? hard : saved.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    const bool started = service.start({QStringLiteral("-vvvv")});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return started;
}

} // namespace

class tst_Listener : public QObject
{
    Q_OBJECT

private slots:
    void exhaustionLeavesRootServed_data();
    void exhaustionLeavesRootServed();
};

void tst_Listener::exhaustionLeavesRootServed_data()
{
    QTest::addColumn<int>("users");
    QTest::addColumn<int>("hardLimit");
    QTest::newRow("one user, soft limit raised to the hard one") << 1 << 0;
    QTest::newRow("eight users, hard limit 1024") << 8 << 1024;
}

void tst_Listener::exhaustionLeavesRootServed()
{
    QFETCH(int, users);
    QFETCH(int, hardLimit);
    serviceProcess service;
    QVERIFY(startWithLimits(service, kServiceManagerSoftLimit, rlim_t(hardLimit)));
    rlimit own = {};
    ::getrlimit(RLIMIT_NOFILE, &own);
    const rlim_t hard = hardLimit ? rlim_t(hardLimit) : own.rlim_max;
    QCOMPARE(descriptorLimits(service), QStringLiteral("%1 %1").arg(hard));
    QTRY_VERIFY(service.output().contains("Command interface connection destroying"));
    const int before = descriptorCount(service);

    std::vector<std::unique_ptr<forkedClients>> attackers;
    for (int user = 0; user < users; ++user) {
        const uid_t uid = users == 1 ? 65534 : uid_t(3000 + user);
        attackers.push_back(std::make_unique<forkedClients>());
        QVERIFY(attackers.back()->start({uid, uid, {}}, kAttackConnections, {}, kServiceManagerSoftLimit));
    }
    int attempted = 0;
    for (auto &attacker : attackers) {
        QVERIFY(attacker->waitReady());
        attempted += attacker->connected();
    }
    QVERIFY(attempted >= users * 1000);

    QVERIFY(isListeningSocketFile());
    QElapsedTimer answering;
    answering.start();
    TunnelClient root;
    QVERIFY(root.connectToService());
    const QString tunnel = root.openTunnel();
    const qint64 answerMs = answering.elapsed();
    QVERIFY(!tunnel.isEmpty());
    QVERIFY(root.command(TunnelClient::CloseTun).isOk());
    const int during = descriptorCount(service);
    // One uid holds at most its cap, all unprivileged users together the
    // total cap less root's share; each holds one descriptor here.
    const int held = qMin(users * 32, 256 - 32);
    QVERIFY2(during <= before + held + 1, qPrintable(QStringLiteral("%1 descriptors during").arg(during)));
    QVERIFY(service.output().contains("Closed command interface connection of uid "));
    QVERIFY(service.output().contains(" New connection started. Awaiting commands on connection (peer uid 0, pid "));
    const uid_t firstAttacker = users == 1 ? 65534 : 3000;
    QVERIFY(service.output().contains(QStringLiteral(" New connection started. Awaiting commands on connection (peer "
                                                     "uid %1, pid %2)")
                                          .arg(firstAttacker)
                                          .arg(attackers.front()->pid())
                                          .toLatin1()));
    qInfo("limit %s; %d connections attempted by %d uid(s); service descriptors %d before, %d during; root's "
          "OpenTun answered after %lld ms",
          qPrintable(descriptorLimits(service)), attempted, users, before, during, answerMs);

    attackers.clear();
    root.socket().disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(descriptorCount(service), before, serviceProcess::kWaitMs);
    QVERIFY(isListeningSocketFile());
    TunnelClient after;
    QVERIFY(after.connectToService());
    QVERIFY(after.command(TunnelClient::CloseTun).isFailed());
    QVERIFY(service.stop());
    QVERIFY(!QFileInfo::exists(QString::fromLatin1(TunnelClient::kServiceName)));
}

QTEST_MAIN(tst_Listener)
#include "tst_listener.moc"
