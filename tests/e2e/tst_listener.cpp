// The service binary's listener: while unprivileged local users open as many
// connections as they can (started with the soft descriptor limit a service
// manager gives by default, 1024); who may connect with and without the
// socketGroup setting; and a socket name that another user took first.
#include "forkedclients.h"
#include "serviceprocess.h"
#include "tunnelclient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>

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

// The group the tests restrict the socket to: one every Debian system has.
const char kGroupName[] = "users";

gid_t groupId(const char *name)
{
    const group *entry = ::getgrnam(name);
    return entry ? entry->gr_gid : gid_t(-1);
}

struct socketFile
{
    uid_t owner = uid_t(-1);
    gid_t group = gid_t(-1);
    mode_t mode = 0;
};

socketFile socketFileStatus()
{
    struct stat status = {};
    if (::lstat(TunnelClient::kServiceName, &status) != 0 || !S_ISSOCK(status.st_mode))
        return {};
    return {status.st_uid, status.st_gid, mode_t(status.st_mode & 07777)};
}

// A settings file for the service with the given lines.
QString writeSettings(const QTemporaryDir &directory, const QByteArray &lines)
{
    const QString path = directory.filePath(QStringLiteral("service.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(lines) != lines.size())
        return {};
    return path;
}

// A process of uid 65534 that makes a directory at the socket name again
// and again (every millisecond) until the object goes, as a user who wants
// to keep the service from listening would.
class directorySquatter
{
public:
    directorySquatter()
    {
        int stop[2];
        if (::pipe2(stop, O_CLOEXEC) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(stop[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            // Bounded: ends when the test goes or after two minutes.
            for (int round = 0; round < 120000; ++round) {
                ::mkdir(TunnelClient::kServiceName, 0777);
                pollfd ended = {stop[0], POLLIN, 0};
                if (::poll(&ended, 1, 1) != 0)
                    break;
            }
            ::_exit(0);
        }
        ::close(stop[0]);
        mStop = stop[1];
    }
    ~directorySquatter()
    {
        if (mPid <= 0)
            return;
        ::close(mStop);
        ::waitpid(mPid, nullptr, 0);
    }

private:
    pid_t mPid = -1;
    int mStop = -1;
};

// The capabilities the packaged unit leaves the service (its
// CapabilityBoundingSet); empty when the unit cannot be read.
QList<int> unitCapabilities()
{
    static const QMap<QString, int> numbers = {{"CAP_CHOWN", 0},      {"CAP_DAC_OVERRIDE", 1}, {"CAP_FOWNER", 3},
                                               {"CAP_SETGID", 6},     {"CAP_SETUID", 7},       {"CAP_NET_ADMIN", 12},
                                               {"CAP_SYS_RESOURCE", 24}};
    QFile unit(QStringLiteral(ORBIS_TEST_SUPPORT_DIR "/../../packaging/orbisclient-tunservice.service"));
    if (!unit.open(QIODevice::ReadOnly))
        return {};
    QList<int> capabilities;
    for (const QByteArray &line : unit.readAll().split('\n')) {
        if (!line.startsWith("CapabilityBoundingSet="))
            continue;
        for (const QByteArray &name : line.mid(22).simplified().split(' '))
            capabilities << numbers.value(QString::fromLatin1(name), -1);
    }
    return capabilities;
}

} // namespace

class tst_Listener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exhaustionLeavesRootServed_data();
    void exhaustionLeavesRootServed();
    void whoMayConnect_data();
    void whoMayConnect();
    void nameTakenBeforeStart_data();
    void nameTakenBeforeStart();
    void directoryMadeAgainAndAgainWhileRestarting();
};

// Every service started from here on holds only the capabilities the
// packaged unit gives it (this process keeps its own, so that it can still
// make clients of other users).
void tst_Listener::initTestCase()
{
    const QList<int> kept = unitCapabilities();
    QVERIFY(!kept.isEmpty());
    QVERIFY(!kept.contains(-1));
    for (int capability = 0; capability <= 63; ++capability) {
        if (!kept.contains(capability) && ::prctl(PR_CAPBSET_READ, capability) == 1)
            QCOMPARE(::prctl(PR_CAPBSET_DROP, capability), 0);
    }
}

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

void tst_Listener::whoMayConnect_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<uint>("gid");
    QTest::addColumn<QVector<uint>>("groups");
    QTest::addColumn<bool>("widened");
    QTest::addColumn<bool>("served");
    const uint users = groupId(kGroupName);
    const QByteArray restricted = QByteArray("socketGroup=") + kGroupName + "\n";
    const QByteArray missing = "socketGroup=orbis-no-such-group\n";
    QTest::newRow("no key, no groups") << QByteArray() << 65534u << QVector<uint>{} << false << true;
    QTest::newRow("empty key") << QByteArray("socketGroup=\n") << 65534u << QVector<uint>{} << false << true;
    QTest::newRow("supplementary member") << restricted << 65534u << QVector<uint>{users} << false << true;
    QTest::newRow("primary-group member") << restricted << users << QVector<uint>{} << false << true;
    QTest::newRow("non-member") << restricted << 65534u << QVector<uint>{65534u} << false << false;
    QTest::newRow("non-member, socket made 0777 by hand") << restricted << 65534u << QVector<uint>{} << true << false;
    QTest::newRow("missing group, user with groups") << missing << users << QVector<uint>{users, 65534u} << false << false;
    QTest::newRow("missing group, socket made 0777 by hand") << missing << users << QVector<uint>{users} << true << false;
}

void tst_Listener::whoMayConnect()
{
    QFETCH(QByteArray, setting);
    QFETCH(uint, gid);
    QFETCH(QVector<uint>, groups);
    QFETCH(bool, widened);
    QFETCH(bool, served);
    QVERIFY(groupId(kGroupName) != gid_t(-1));
    QTemporaryDir settingsDirectory;
    const QString settings = writeSettings(settingsDirectory, setting);
    QVERIFY(!settings.isEmpty());
    serviceProcess service;
    QVERIFY(service.start({QStringLiteral("-vvv"), QStringLiteral("-c"), settings}));

    const bool restricted = setting.startsWith("socketGroup=users");
    const bool missing = setting.contains("no-such-group");
    const socketFile file = socketFileStatus();
    QCOMPARE(file.owner, uid_t(0));
    QCOMPARE(file.group, restricted ? groupId(kGroupName) : gid_t(0));
    QCOMPARE(file.mode, restricted ? mode_t(0660) : missing ? mode_t(0600) : mode_t(0777));
    QCOMPARE(service.output().contains("Critical  The socket group \"orbis-no-such-group\" does not exist: only root "
                                       "may connect to the command interface"),
             missing);
    if (widened)
        QCOMPARE(::chmod(TunnelClient::kServiceName, 0777), 0);

    forkedClients user;
    QVERIFY(user.start({65534, gid, std::vector<gid_t>(groups.begin(), groups.end())}, 1,
                       TunnelClient::commandFrame(TunnelClient::OpenTun, {}, 5)));
    QVERIFY(user.waitReady());
    TunnelMessage answer;
    const bool answered = user.answer(answer);
    QCOMPARE(answered, served);
    if (served)
        QVERIFY(answer.isOk());
    // Without the widening the file's mode keeps the user out already; with
    // it, the service closes the connection unanswered and says whose it was.
    QCOMPARE(user.connected(), served || widened ? 1 : 0);
    if (widened)
        QVERIFY(service.waitForOutput(QStringLiteral("Warning   Closed command interface connection of uid 65534, "
                                                     "pid %1: ")
                                          .arg(user.pid())
                                          .toLatin1()));

    TunnelClient root;
    QVERIFY(root.connectToService());
    QVERIFY(!root.openTunnel().isEmpty());
    user.finish();
    QVERIFY(service.stop());
    QVERIFY(!QFileInfo::exists(QString::fromLatin1(TunnelClient::kServiceName)));
}

// What another local user can leave at the name while no service runs (at
// boot, or between the stop and the start of a restart).
void tst_Listener::nameTakenBeforeStart_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("directory holding a file") << QStringLiteral("directory");
    QTest::newRow("regular file") << QStringLiteral("file");
    QTest::newRow("symlink to a root file") << QStringLiteral("symlink");
}

void tst_Listener::nameTakenBeforeStart()
{
    QFETCH(QString, held);
    const char *name = TunnelClient::kServiceName;
    const char *target = "/run/orbis-root-file";
    QFile rootFile(QString::fromLatin1(target));
    QVERIFY(rootFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    rootFile.write("root's own\n");
    rootFile.close();
    if (held == QLatin1String("directory")) {
        // Writable by its owner only: moving it to another directory would need
        // write access to it, which the confined service does not have.
        QCOMPARE(::mkdir(name, 0755), 0);
        QFile inside(QString::fromLatin1(name) + QStringLiteral("/note"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.close();
    } else if (held == QLatin1String("file")) {
        QFile file(QString::fromLatin1(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QCOMPARE(::symlink(target, name), 0);
    }
    QCOMPARE(::lchown(name, 65534, 65534), 0);

    serviceProcess service;
    QElapsedTimer listening;
    listening.start();
    QVERIFY(service.start());
    qInfo("%s at the name: listening after %lld ms", qPrintable(held), listening.elapsed());
    QCOMPARE(socketFileStatus().mode, mode_t(0777));
    TunnelClient root;
    QVERIFY(root.connectToService());
    QVERIFY(!root.openTunnel().isEmpty());
    QFile untouched(QString::fromLatin1(target));
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("root's own\n"));
    QCOMPARE(service.output().contains("Warning   A directory of uid 65534 held the command interface socket name "
                                       "/tmp/orbistuncmdint; moved it to /tmp/orbistuncmdint.moved."),
             held == QLatin1String("directory"));
    QVERIFY(!service.output().contains("Unable to start"));
    for (const QString &entry : QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("orbistuncmdint.moved.*")},
                                                                    QDir::Dirs | QDir::Hidden))
        QVERIFY(QDir(QStringLiteral("/tmp/") + entry).removeRecursively());
    root.socket().disconnectFromServer();
    QVERIFY(service.stop());
    QFile::remove(QString::fromLatin1(target));
}

// A user who keeps making the directory while the service restarts wins
// every gap between a stop and the next start; the service listens anyway.
void tst_Listener::directoryMadeAgainAndAgainWhileRestarting()
{
    directorySquatter squatter;
    for (int restart = 0; restart < 3; ++restart) {
        QTRY_VERIFY(QFileInfo(QString::fromLatin1(TunnelClient::kServiceName)).isDir());
        serviceProcess service;
        QElapsedTimer listening;
        listening.start();
        QVERIFY(service.start());
        const qint64 listeningMs = listening.elapsed();
        QCOMPARE(socketFileStatus().mode, mode_t(0777));
        TunnelClient root;
        QVERIFY(root.connectToService());
        QVERIFY(root.command(TunnelClient::CloseTun).isFailed());
        QVERIFY(service.output().contains("Warning   A directory of uid 65534 held the command interface socket name "
                                          "/tmp/orbistuncmdint; moved it to /tmp/orbistuncmdint.moved."));
        qInfo("restart %d: listening after %lld ms", restart, listeningMs);
        root.socket().disconnectFromServer();
        QVERIFY(service.stop());
    }
    for (const QString &entry : QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("orbistuncmdint*")},
                                                                    QDir::AllEntries | QDir::System | QDir::Hidden))
        QDir(QStringLiteral("/tmp/") + entry).removeRecursively();
}

QTEST_MAIN(tst_Listener)
#include "tst_listener.moc"
