// The listener: binding the socket name, taking up connections, and the
// orderly stop. Clients connect through the kernel to an acceptor in this
// process (in the test's private /tmp).
#include "acceptorfixture.h"
#include "commandinterfaceacceptor.h"
#include "commandinterfaceinstance.h"
#include "forkedclients.h"
#include "logging.h"
#include "logrecorder.h"
#include "tunnelclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace {

// The same name as kServerName, as a QString for Qt's file calls.
const QString kSocketPath = QString::fromLatin1(commandInterfaceAcceptor::kServerName);

int instanceCount(const commandInterfaceAcceptor &acceptor)
{
    // findChildren searches recursively, so any connection object below the acceptor counts; the
    // tests use this as the number of live connections.
    return acceptor.findChildren<commandInterfaceInstance *>().size();
}

// What a killed service leaves behind: a socket file nobody listens on.
bool leaveStaleSocketFile()
{
    // A socket that is bound and closed without listen leaves its file at the name, and connecting
    // to that file is refused.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, commandInterfaceAcceptor::kServerName, sizeof(address.sun_path));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    // Both bind and the file's existence must hold; if a file is already at the name, bind fails
    // and the helper returns false.
    return bound && QFileInfo::exists(kSocketPath);
}

bool answers(TunnelClient &client)
{
    // CloseTun with no tunnel open changes nothing; this exact failure text proves that a
    // connection object read the command and answered it.
    const TunnelMessage response = client.command(TunnelClient::CloseTun);
    return response.isFailed() && response.errorInfo() == QLatin1String("Tunnel wasn't open");
}

bool isListeningSocketFile()
{
    struct stat status = {};
    // lstat does not follow a symlink, so a link at the name counts as not listening.
    return ::lstat(commandInterfaceAcceptor::kServerName, &status) == 0 && S_ISSOCK(status.st_mode);
}

// A connected socket made before descriptors run out, so that the test can
// still reach the acceptor when the process has none to spare.
int connectedRawSocket()
{
    // CLOEXEC keeps the descriptor out of any program that a forked client runs.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, commandInterfaceAcceptor::kServerName, sizeof(address.sun_path));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Takes every descriptor below a lowered soft limit, so that the next one
// any code of this process asks for fails with EMFILE; undone on destruction.
class descriptorExhaustion
{
public:
    // Example: if the highest number listed is 9, the soft limit becomes 11, and every free number
    // below 11 is taken until open fails with EMFILE.
    descriptorExhaustion()
    {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        int highest = 0;
        for (const QString &entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = qMax(highest, entry.toInt());
        // The hard limit is kept unchanged, so release can raise the soft limit back.
        const rlimit lowered = {rlim_t(highest + 2), mSaved.rlim_max};
        setrlimit(RLIMIT_NOFILE, &lowered);
        int fd;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            mHeld.push_back(fd);
    }
    ~descriptorExhaustion() { release(); }

    // Can be called again: mHeld is emptied, so the destructor after an explicit release only sets
    // the saved limit once more.
    void release()
    {
        for (int fd : mHeld)
            close(fd);
        mHeld.clear();
        // Once the soft limit is back, the acceptor's paused accepts can get descriptors again.
        setrlimit(RLIMIT_NOFILE, &mSaved);
    }

private:
    rlimit mSaved = {};
    std::vector<int> mHeld;
};

QStringList refusalLines(const logRecorder &log)
{
    // Only the per-refusal lines start this way; the summary line has a different start and is not
    // counted here.
    return log.messagesStartingWith(QStringLiteral("Closed command interface connection of uid "));
}

} // namespace

class tst_Acceptor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void listensWithWorldAccess();
    void staleSocketFileIsReplaced();
    void nameHeldByAnotherUserIsTaken_data();
    void nameHeldByAnotherUserIsTaken();
    void listeningFailureIsRetried();
    void acceptFailurePausesAndKeepsTheSocket();
    void connectionsOverTheUidCapAreClosed();
    void unprivilegedUsersLeaveRoomForRoot();
    void refusalLinesAreLimited();
    void eachClientGetsItsOwnConnection();
    void interactionDumpsNameTheConnection();
    void stopWithoutConnectionsEmitsAtOnce();
    void stopWithConnectionsEmitsOnceAfterTheLast_data();
    void stopWithConnectionsEmitsOnceAfterTheLast();
    void connectionEndingWhileNotStoppingChangesNothing();
    void clientAfterStopIsNeverTakenUp();
    void secondAcceptorTakesTheNameOver();
};

// As the service does at start, so that the connection caps are the full ones.
void tst_Acceptor::initTestCase()
{
    rlimit limit = {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
}

void tst_Acceptor::cleanup()
{
    // Also removes the .moved. directories and any other orbistuncmdint* entries, so each test
    // starts with nothing holding the name; System and Hidden let socket files and dot names
    // match.
    QFile::remove(kSocketPath);
    for (const QString &entry : QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("orbistuncmdint*")},
                                                                    QDir::AllEntries | QDir::System | QDir::Hidden))
        QDir(QStringLiteral("/tmp/") + entry).removeRecursively();
}

void tst_Acceptor::listensWithWorldAccess()
{
    commandInterfaceAcceptor acceptor(nullptr);
    // ignoreMessage also makes the test fail if this debug line never arrives.
    QTest::ignoreMessage(QtDebugMsg, "Started listener for command interface connections");
    QVERIFY(acceptor.startListening());
    struct stat status = {};
    QCOMPARE(lstat(commandInterfaceAcceptor::kServerName, &status), 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    // Mode 0777 lets every local user connect, while the owner and group stay 0.
    QCOMPARE(status.st_mode & 07777, mode_t(0777));
    QCOMPARE(status.st_uid, uid_t(0));
    QCOMPARE(status.st_gid, gid_t(0));

    TunnelClient client;
    QVERIFY(client.connectToService());
    QVERIFY(answers(client));
}

void tst_Acceptor::staleSocketFileIsReplaced()
{
    // Connecting to the leftover file alone is refused, so the client's answer shows that the
    // acceptor put a working listener at the name.
    QVERIFY(leaveStaleSocketFile());
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    TunnelClient client;
    QVERIFY(client.connectToService());
    QVERIFY(answers(client));
}

// What another local user can leave at the name before the service starts
// (/tmp is writable by everyone): the service takes the name all the same,
// never follows a symlink and never deletes a directory's contents.
void tst_Acceptor::nameHeldByAnotherUserIsTaken_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("directory holding a file") << QStringLiteral("directory");
    QTest::newRow("regular file") << QStringLiteral("file");
    QTest::newRow("symlink to a root file") << QStringLiteral("symlink");
}

void tst_Acceptor::nameHeldByAnotherUserIsTaken()
{
    QFETCH(QString, held);
    const QByteArray name = commandInterfaceAcceptor::kServerName;
    // The target lies under /run, outside /tmp, so cleanup never removes it; the symlink row can
    // then prove that the file behind the link survives.
    const QByteArray target = "/run/orbis-root-file";
    QFile rootFile(QString::fromLatin1(target));
    QVERIFY(rootFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    rootFile.write("root's own\n");
    rootFile.close();
    if (held == QLatin1String("directory")) {
        QCOMPARE(mkdir(name, 0755), 0);
        QFile inside(kSocketPath + QStringLiteral("/note"));
        QVERIFY(inside.open(QIODevice::WriteOnly));
        inside.write("the other user's\n");
        inside.close();
        // The note and, below, the name itself are given to uid 65534, so the name is held by a
        // user other than the one running the test.
        QCOMPARE(lchown((name + "/note").constData(), 65534, 65534), 0);
    } else if (held == QLatin1String("file")) {
        QFile file(kSocketPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
    } else {
        QCOMPARE(symlink(target.constData(), name.constData()), 0);
    }
    // lchown changes the owner of the symlink itself, not of root's file.
    QCOMPARE(lchown(name.constData(), 65534, 65534), 0);

    logRecorder log;
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    // Because lstat is used, passing here shows the name is now a socket and no longer the
    // symlink, file or directory.
    QVERIFY(isListeningSocketFile());
    TunnelClient client;
    QVERIFY(client.connectToService());
    QVERIFY(answers(client));

    QFile untouched(QString::fromLatin1(target));
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("root's own\n"));
    const QStringList moved = log.messagesStartingWith(QStringLiteral("A directory of uid "));
    // Only the directory row moves something aside; a file or symlink must leave no such line.
    if (held != QLatin1String("directory")) {
        QVERIFY(moved.isEmpty());
        return;
    }
    QCOMPARE(moved.size(), 1);
    QVERIFY2(moved.first().startsWith(QStringLiteral("A directory of uid 65534 held the command interface socket "
                                                     "name /tmp/orbistuncmdint; moved it to /tmp/orbistuncmdint.moved.")),
             qPrintable(moved.first()));
    // The last space-separated word of the line is the path the directory was moved to; the note's
    // content and the directory's owner there show that both were kept.
    const QString aside = moved.first().section(QLatin1Char(' '), -1);
    QFile inside(aside + QStringLiteral("/note"));
    QVERIFY(inside.open(QIODevice::ReadOnly));
    QCOMPARE(inside.readAll(), QByteArray("the other user's\n"));
    QCOMPARE(QFileInfo(aside).ownerId(), 65534u);
}

// Listening can fail for reasons that pass (here /tmp read-only for a moment):
// the service says so once and keeps trying, instead of idling without a
// listener.
void tst_Acceptor::listeningFailureIsRetried()
{
    // While /tmp is read-only, nothing can be created in it; the expected line shows the failure
    // comes from mkdtemp.
    QCOMPARE(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    logRecorder log;
    commandInterfaceAcceptor acceptor(nullptr);
    QTest::ignoreMessage(QtDebugMsg, "Unable to start listener for command interface connections ( "
                                     "QAbstractSocket::HostNotFoundError )");
    const bool listening = acceptor.startListening();
    // Waiting two first-retry intervals lets at least one retry fail as well, and that failure
    // must not add a second line.
    QTest::qWait(2 * commandInterfaceAcceptor::kFirstListenRetryMs);
    // Restored before any check, so a failing check cannot leave /tmp read-only for later tests.
    QCOMPARE(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, "mode=1777"), 0);
    QVERIFY(!listening);
    QCOMPARE(log.messagesStartingWith(QStringLiteral("Listening on /tmp/orbistuncmdint failed (mkdtemp: Read-only "
                                                     "file system); trying again"))
                 .size(),
             1);
    // Failed attempts must leave no temporary entries behind.
    QVERIFY(QDir(QStringLiteral("/tmp")).entryList({QStringLiteral("orbistuncmdint*")}, QDir::AllEntries | QDir::System).isEmpty());

    // Three of the longest retry intervals bound the wait for the retry that succeeds once /tmp is
    // writable again.
    QTRY_VERIFY_WITH_TIMEOUT(isListeningSocketFile(), 3 * commandInterfaceAcceptor::kMaxListenRetryMs);
    TunnelClient client;
    QVERIFY(client.connectToService());
    QVERIFY(answers(client));
    // The one warning allowed is the retry line checked above.
    QCOMPARE(log.messages(QtWarningMsg).size(), 1);
}

// Out of descriptors, accepting fails: the listener stays, the failure is
// logged once, and the waiting connections are taken up once descriptors
// are free again.
void tst_Acceptor::acceptFailurePausesAndKeepsTheSocket()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    // No event loop runs between these connects and the exhaustion, so all three are still in the
    // listen queue when accepting starts to fail.
    int waiting[3];
    for (int &fd : waiting) {
        fd = connectedRawSocket();
        QVERIFY(fd >= 0);
    }
    logRecorder log;
    descriptorExhaustion exhaustion;
    // Ten pause periods give the acceptor several failing attempts, which must still yield a
    // single line.
    QTest::qWait(10 * commandInterfaceAcceptor::kAcceptPauseMs);
    // Both results are taken while descriptors are still exhausted.
    const QStringList failures = log.messagesStartingWith(QStringLiteral("Unable to accept command interface connections"));
    const bool socketStayed = isListeningSocketFile();
    exhaustion.release();

    QCOMPARE(failures, QStringList{QStringLiteral("Unable to accept command interface connections (Too many open "
                                                  "files), pausing 100 ms at a time until it works again")});
    QVERIFY(socketStayed);
    // After release, the three queued connections are accepted on the event loop, which
    // QTRY_COMPARE keeps running.
    QTRY_COMPARE(instanceCount(acceptor), 3);
    for (int fd : waiting) {
        TunnelClient client;
        // Each raw descriptor is handed to a client, which checks that its own connection object
        // answers.
        QVERIFY(client.attach(fd));
        QVERIFY(answers(client));
    }
    TunnelClient late;
    QVERIFY(late.connectToService());
    QVERIFY(answers(late));
}

void tst_Acceptor::connectionsOverTheUidCapAreClosed()
{
    const int cap = commandInterfaceAcceptor::kMaxConnectionsPerUid;
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QCOMPARE(acceptor.maxConnectionsPerUid(), cap);
    logRecorder log;
    forkedClients others;
    // Five more connections than the cap; the expected line below shows these clients run as uid
    // 65534.
    QVERIFY(others.start({}, cap + 5));
    QVERIFY(others.waitReady());
    QCOMPARE(others.connected(), cap + 5);
    // Each of the five over the cap gets its own line, and the first names the client's pid and
    // the cap.
    QTRY_COMPARE(refusalLines(log).size(), 5);
    QCOMPARE(instanceCount(acceptor), cap);
    QCOMPARE(refusalLines(log).first(), QStringLiteral("Closed command interface connection of uid 65534, pid %1: "
                                                       "uid 65534 holds %2 connections already")
                                            .arg(others.pid())
                                            .arg(cap));

    // Root connects and is answered while the other uid is at its cap, as the cap counts per uid.
    TunnelClient root;
    QVERIFY(root.connectToService());
    QVERIFY(answers(root));
    others.finish();
    // Once the forked clients finish, only root's connection remains.
    QTRY_COMPARE(instanceCount(acceptor), 1);

    forkedClients again;
    // The uid is under its cap again, so a fresh client's CloseTun gets an answer, here a failed
    // one.
    QVERIFY(again.start({}, 1, TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 9)));
    QVERIFY(again.waitReady());
    TunnelMessage answer;
    QVERIFY(again.answer(answer));
    QVERIFY(answer.isFailed());
}

// However many unprivileged users connect, root finds room.
void tst_Acceptor::unprivilegedUsersLeaveRoomForRoot()
{
    const int perUid = commandInterfaceAcceptor::kMaxConnectionsPerUid;
    const int users = commandInterfaceAcceptor::kMaxConnections / perUid;
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QCOMPARE(acceptor.maxConnections(), commandInterfaceAcceptor::kMaxConnections);
    logRecorder log;
    std::vector<std::unique_ptr<forkedClients>> others;
    for (int user = 0; user < users; ++user) {
        others.push_back(std::make_unique<forkedClients>());
        const uid_t uid = uid_t(2000 + user);
        QVERIFY(others.back()->start({uid, uid, {}}, perUid));
        QVERIFY(others.back()->waitReady());
    }
    // Unprivileged users together may hold all but one per-uid share. For example, if the total is
    // exactly k shares, k users fill k-1 shares and one share's worth of connections is refused.
    const int unprivilegedRoom = commandInterfaceAcceptor::kMaxConnections - perUid;
    QTRY_COMPARE(refusalLines(log).size(), commandInterfaceAcceptor::kRefusalLinesPerWindow);
    QCOMPARE(instanceCount(acceptor), unprivilegedRoom);
    // These refusals name the total reached, not the per-uid cap.
    QVERIFY(refusalLines(log).first().endsWith(QStringLiteral(": %1 connections are open already").arg(unprivilegedRoom)));

    std::vector<std::unique_ptr<TunnelClient>> roots;
    // Root fills the remaining share; reaching kMaxConnections shows the reserve is exactly one
    // per-uid share.
    for (int i = 0; i < perUid; ++i) {
        roots.push_back(std::make_unique<TunnelClient>());
        QVERIFY(roots.back()->connectToService());
        QVERIFY(answers(*roots.back()));
    }
    QCOMPARE(instanceCount(acceptor), commandInterfaceAcceptor::kMaxConnections);
}

// A user that connects in a loop gets its refusals logged up to a bound per
// second, then summed up.
void tst_Acceptor::refusalLinesAreLimited()
{
    const int cap = commandInterfaceAcceptor::kMaxConnectionsPerUid;
    // Three windows' worth of refusals. For example, with 10 lines per window, 30 are refused: 10
    // are logged one by one and the other 20 appear in one summary warning.
    const int refused = 3 * commandInterfaceAcceptor::kRefusalLinesPerWindow;
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    logRecorder log;
    forkedClients others;
    QVERIFY(others.start({}, cap + refused));
    QVERIFY(others.waitReady());
    const QString summary = QStringLiteral("Closed %1 more command interface connections, not logged one by one")
                                .arg(refused - commandInterfaceAcceptor::kRefusalLinesPerWindow);
    // Waiting four windows leaves time for the summary that follows the first window.
    QTRY_VERIFY_WITH_TIMEOUT(log.messages(QtWarningMsg).contains(summary), 4 * commandInterfaceAcceptor::kRefusalWindowMs);
    QCOMPARE(refusalLines(log).size(), commandInterfaceAcceptor::kRefusalLinesPerWindow);
    QCOMPARE(instanceCount(acceptor), cap);
}

void tst_Acceptor::eachClientGetsItsOwnConnection()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    TunnelClient first;
    TunnelClient second;
    // One expected debug line per accepted connection.
    QTest::ignoreMessage(QtDebugMsg, "Accepted new command interface connection");
    QTest::ignoreMessage(QtDebugMsg, "Accepted new command interface connection");
    QVERIFY(first.connectToService());
    QVERIFY(second.connectToService());
    QVERIFY(answers(first));
    QVERIFY(answers(second));
    QCOMPARE(instanceCount(acceptor), 2);
    // findChildren searches recursively, so this check proves each connection object is a direct
    // child of the acceptor.
    for (commandInterfaceInstance *instance : acceptor.findChildren<commandInterfaceInstance *>())
        QCOMPARE(instance->parent(), &acceptor);
}

// With the interaction dump switched on, each connection logs what it
// receives and sends under its own prefix.
void tst_Acceptor::interactionDumpsNameTheConnection()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    Logger::globalInstance()->mInteractionsDebug = true;
    logRecorder log;
    TunnelClient client;
    QVERIFY(client.connectToService());
    const bool answered = answers(client);
    // Switched off before any check, so a failing check does not leave dumps on for later tests.
    Logger::globalInstance()->mInteractionsDebug = false;
    QVERIFY(answered);
    // The single connection's address makes the prefix its lines must carry.
    const QString prefix = acceptorFixture::prefixOf(acceptor.findChild<commandInterfaceInstance *>());
    // One command and its answer give exactly one dump in each direction.
    QCOMPARE(log.messagesStartingWith(prefix + QStringLiteral("+++++   RECEIVED    +++++\n+++  Tunnel command   +++\n")).size(), 1);
    QCOMPARE(log.messagesStartingWith(prefix + QStringLiteral("+++++    SENDING    +++++\n+++  Tunnel response  +++\n")).size(), 1);
}

void tst_Acceptor::stopWithoutConnectionsEmitsAtOnce()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QSignalSpy stopped(&acceptor, &commandInterfaceAcceptor::stopped);
    acceptor.stop();
    // With no connections to wait for, stopped is emitted within stop itself.
    QCOMPARE(stopped.count(), 1);
}

void tst_Acceptor::stopWithConnectionsEmitsOnceAfterTheLast_data()
{
    QTest::addColumn<bool>("oneClosesByItself");
    QTest::newRow("all closed by stop") << false;
    QTest::newRow("one client closes after stop") << true;
}

void tst_Acceptor::stopWithConnectionsEmitsOnceAfterTheLast()
{
    QFETCH(bool, oneClosesByItself);
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QSignalSpy stopped(&acceptor, &commandInterfaceAcceptor::stopped);
    TunnelClient clients[3];
    for (TunnelClient &client : clients) {
        QVERIFY(client.connectToService());
        QVERIFY(answers(client));
    }
    QCOMPARE(instanceCount(acceptor), 3);
    int remainingWhenStopped = -1;
    // The count taken at emission proves that stopped comes only after the last connection object
    // is gone.
    connect(&acceptor, &commandInterfaceAcceptor::stopped, this,
            [&] { remainingWhenStopped = instanceCount(acceptor); });

    acceptor.stop();
    // The connections go on the event loop, not during the call.
    QCOMPARE(stopped.count(), 0);
    if (oneClosesByItself)
        clients[1].socket().disconnectFromServer();
    QTRY_COMPARE(stopped.count(), 1);
    QCOMPARE(remainingWhenStopped, 0);
    QCOMPARE(instanceCount(acceptor), 0);
    for (TunnelClient &client : clients)
        QVERIFY(client.waitForDisconnected());
    // Still one emission after every client has seen its disconnect.
    QCOMPARE(stopped.count(), 1);
}

void tst_Acceptor::connectionEndingWhileNotStoppingChangesNothing()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QSignalSpy stopped(&acceptor, &commandInterfaceAcceptor::stopped);
    {
        TunnelClient leaving;
        QVERIFY(leaving.connectToService());
        QVERIFY(answers(leaving));
    }
    // A connection that ends on its own removes its object without emitting stopped, and the
    // acceptor keeps accepting.
    QTRY_COMPARE(instanceCount(acceptor), 0);
    QCOMPARE(stopped.count(), 0);

    TunnelClient next;
    QVERIFY(next.connectToService());
    QVERIFY(answers(next));
}

void tst_Acceptor::clientAfterStopIsNeverTakenUp()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QSignalSpy stopped(&acceptor, &commandInterfaceAcceptor::stopped);
    acceptor.stop();
    QCOMPARE(stopped.count(), 1);

    TunnelClient late;
    // The kernel still completes the connection into the listen queue...
    QVERIFY(late.connectToService());
    // Sent without waiting, as no answer is expected.
    late.sendCommand(TunnelClient::CloseTun);
    // ...but nobody takes it up: no connection object and no answer, ever.
    TunnelMessage message;
    // No answer within 500 ms.
    QVERIFY(!late.waitForMessage(message, 500));
    QCOMPARE(instanceCount(acceptor), 0);
    // No second stopped either.
    QCOMPARE(stopped.count(), 1);
}

// A second service started while one runs takes the name over: new clients
// reach the second, the first keeps serving the connections it has.
void tst_Acceptor::secondAcceptorTakesTheNameOver()
{
    commandInterfaceAcceptor first(nullptr);
    QVERIFY(first.startListening());
    TunnelClient early;
    QVERIFY(early.connectToService());
    QVERIFY(answers(early));

    commandInterfaceAcceptor second(nullptr);
    // Binds the same name while the first acceptor still listens.
    QVERIFY(second.startListening());
    TunnelClient late;
    QVERIFY(late.connectToService());
    QVERIFY(answers(late));
    QCOMPARE(instanceCount(second), 1);
    QCOMPARE(instanceCount(first), 1);
    // The first acceptor still answers the connection it took before the takeover.
    QVERIFY(answers(early));
}

// QTEST_MAIN supplies main with an application object, which the event-loop waits in qWait and the
// QTRY macros need.
QTEST_MAIN(tst_Acceptor)
#include "tst_acceptor.moc"
