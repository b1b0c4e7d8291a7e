// The listener: binding the socket name, taking up connections, and the
// orderly stop. Clients connect through the kernel to an acceptor in this
// process (in the test's private /tmp).
#include "acceptorfixture.h"
#include "commandinterfaceacceptor.h"
#include "commandinterfaceinstance.h"
#include "logging.h"
#include "logrecorder.h"
#include "tunnelclient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString kSocketPath = QString::fromLatin1(commandInterfaceAcceptor::kServerName);

int instanceCount(const commandInterfaceAcceptor &acceptor)
{
    return acceptor.findChildren<commandInterfaceInstance *>().size();
}

// What a killed service leaves behind: a socket file nobody listens on.
bool leaveStaleSocketFile()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, commandInterfaceAcceptor::kServerName, sizeof(address.sun_path));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return bound && QFileInfo::exists(kSocketPath);
}

bool answers(TunnelClient &client)
{
    const TunnelMessage response = client.command(TunnelClient::CloseTun);
    return response.isFailed() && response.errorInfo() == QLatin1String("Tunnel wasn't open");
}

} // namespace

class tst_Acceptor : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void listensWithWorldAccess();
    void staleSocketFileIsReplaced();
    void listeningFailureIsReported();
    void eachClientGetsItsOwnConnection();
    void interactionDumpsNameTheConnection();
    void stopWithoutConnectionsEmitsAtOnce();
    void stopWithConnectionsEmitsOnceAfterTheLast_data();
    void stopWithConnectionsEmitsOnceAfterTheLast();
    void connectionEndingWhileNotStoppingChangesNothing();
    void clientAfterStopIsNeverTakenUp();
    void secondAcceptorTakesTheNameOver();
};

void tst_Acceptor::cleanup()
{
    QFile::remove(kSocketPath);
    QDir(kSocketPath).removeRecursively();
}

void tst_Acceptor::listensWithWorldAccess()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QTest::ignoreMessage(QtDebugMsg, "Started listener for command interface connections");
    QVERIFY(acceptor.startListening());
    QCOMPARE(QFileInfo(kSocketPath).permissions() & QFile::WriteOther, QFile::WriteOther);

    TunnelClient client;
    QVERIFY(client.connectToService());
    QVERIFY(answers(client));
}

void tst_Acceptor::staleSocketFileIsReplaced()
{
    QVERIFY(leaveStaleSocketFile());
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    TunnelClient client;
    QVERIFY(client.connectToService());
    QVERIFY(answers(client));
}

// A directory in the way cannot be removed as a stale socket file.
void tst_Acceptor::listeningFailureIsReported()
{
    QVERIFY(QDir().mkpath(kSocketPath + QStringLiteral("/blocker")));
    commandInterfaceAcceptor acceptor(nullptr);
    QTest::ignoreMessage(QtDebugMsg, "Unable to start listener for command interface connections ( "
                                     "QAbstractSocket::UnknownSocketError )");
    QVERIFY(!acceptor.startListening());
}

void tst_Acceptor::eachClientGetsItsOwnConnection()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    TunnelClient first;
    TunnelClient second;
    QTest::ignoreMessage(QtDebugMsg, "Accepted new command interface connection");
    QTest::ignoreMessage(QtDebugMsg, "Accepted new command interface connection");
    QVERIFY(first.connectToService());
    QVERIFY(second.connectToService());
    QVERIFY(answers(first));
    QVERIFY(answers(second));
    QCOMPARE(instanceCount(acceptor), 2);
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
    Logger::globalInstance()->mInteractionsDebug = false;
    QVERIFY(answered);
    const QString prefix = acceptorFixture::prefixOf(acceptor.findChild<commandInterfaceInstance *>());
    QCOMPARE(log.messagesStartingWith(prefix + QStringLiteral("+++++   RECEIVED    +++++\n+++  Tunnel command   +++\n")).size(), 1);
    QCOMPARE(log.messagesStartingWith(prefix + QStringLiteral("+++++    SENDING    +++++\n+++  Tunnel response  +++\n")).size(), 1);
}

void tst_Acceptor::stopWithoutConnectionsEmitsAtOnce()
{
    commandInterfaceAcceptor acceptor(nullptr);
    QVERIFY(acceptor.startListening());
    QSignalSpy stopped(&acceptor, &commandInterfaceAcceptor::stopped);
    acceptor.stop();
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
    late.sendCommand(TunnelClient::CloseTun);
    // ...but nobody takes it up: no connection object and no answer, ever.
    TunnelMessage message;
    QVERIFY(!late.waitForMessage(message, 500));
    QCOMPARE(instanceCount(acceptor), 0);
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
    QVERIFY(second.startListening());
    TunnelClient late;
    QVERIFY(late.connectToService());
    QVERIFY(answers(late));
    QCOMPARE(instanceCount(second), 1);
    QCOMPARE(instanceCount(first), 1);
    QVERIFY(answers(early));
}

QTEST_MAIN(tst_Acceptor)
#include "tst_acceptor.moc"
