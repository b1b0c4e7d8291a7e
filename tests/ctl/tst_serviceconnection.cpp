// The admin tool's side of the protocol, against a scripted stand-in for the
// service whose frames are written by the test's own encoder: answers are
// matched by CommandId, frames arriving in pieces are assembled, packets are
// passed on while a command waits, and every way an answer can fail to come
// ends the wait with the reason, never later than its time limit.

#include "serviceconnection.h"
#include "tunnelclient.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// The limit for waits that are expected to end well before it; the rows of noAnswer that stay
// connected use 300 ms instead, so a pass that reaches this limit counts as a failure.
constexpr int kLongTimeoutMs = 30000;

// Listens where the service does (this test's private /tmp) and answers
// each command with what `answer` returns for it: bytes written in the
// pieces given, each piece in an event loop pass of its own.
class scriptedService : public QObject
{
public:
    using script = std::function<QList<QByteArray>(const TunnelMessage &command)>;

    explicit scriptedService(script answer) : mAnswer(std::move(answer))
    {
        // A socket file left by an earlier run would make listen fail, so it is removed first; a
        // failed listen shows up only through isListening.
        QLocalServer::removeServer(QLatin1String(serviceConnection::kServiceSocket));
        mServer.listen(QLatin1String(serviceConnection::kServiceSocket));
        // Each new connection replaces mSocket, so answers always go to the most recent client.
        connect(&mServer, &QLocalServer::newConnection, this, [this] {
            mSocket = mServer.nextPendingConnection();
            connect(mSocket, &QLocalSocket::readyRead, this, &scriptedService::handleRead);
        });
    }

    bool isListening() const { return mServer.isListening(); }

private:
    // Frames are an 8-byte little-endian length followed by that many body bytes. The loop decodes
    // every complete frame in the buffer and returns as soon as one is incomplete, keeping the
    // rest for the next readyRead: with 20 bytes buffered and a length of 40, 12 body bytes are
    // present, 12 < 40, so it waits.
    void handleRead()
    {
        mInput += mSocket->readAll();
        while (mInput.size() >= 8) {
            const qint64 length = qFromLittleEndian<qint64>(mInput.constData());
            if (mInput.size() - 8 < length)
                return;
            TunnelMessage command;
            TunnelClient::decodeBody(mInput.mid(8, int(length)), command);
            // The consumed frame is dropped, so the next pass reads the following header from
            // offset 0.
            mInput.remove(0, 8 + int(length));
            writePieces(mAnswer(command));
        }
    }

    // Writes the first piece and schedules the rest 10 ms later. Each piece therefore reaches the
    // client in a read of its own. An empty list writes nothing, which is how silence is scripted.
    // A null piece disconnects and discards the pieces after it.
    void writePieces(QList<QByteArray> pieces)
    {
        if (pieces.isEmpty() || !mSocket)
            return;
        const QByteArray piece = pieces.takeFirst();
        if (piece.isNull()) {
            mSocket->disconnectFromServer();
            return;
        }
        mSocket->write(piece);
        mSocket->flush();
        // The remaining pieces are captured by copy, so each pass owns its shorter list.
        QTimer::singleShot(10, this, [this, pieces] { writePieces(pieces); });
    }

    QLocalServer mServer;
    QLocalSocket *mSocket = nullptr;
    QByteArray mInput;
    script mAnswer;
};

// CommandId is inserted last, so it overrides any CommandId in the given parameters.
QByteArray response(qint8 type, quint32 commandId, QVariantMap parameters = {})
{
    parameters.insert("CommandId", QVariant::fromValue(commandId));
    return TunnelClient::frame(TunnelClient::encodeBody(TunnelMessage::Response, type, parameters));
}

// A null piece closes the connection.
const QByteArray kClose;

} // namespace

class tst_serviceconnection : public QObject
{
    Q_OBJECT

private slots:
    void answerMatchedByCommandIdWhilePacketsPass();
    void framesInPieces();
    void noAnswer_data();
    void noAnswer();
    void failedAnswer_data();
    void failedAnswer();
    void noService();
};

// Each command is answered with a Failed response for a different CommandId, then a packet, then
// the matching Ok. execute must skip the stray failure, emit the packet while still waiting, and
// return the Ok's parameters. A second round repeats the exchange on the same connection.
void tst_serviceconnection::answerMatchedByCommandIdWhilePacketsPass()
{
    // The length is given explicitly because the literal holds NUL bytes, which would otherwise
    // end the array at the first one.
    const QByteArray packet("\x45\x00\x00\x14 an IP packet", 18);
    scriptedService service([&](const TunnelMessage &command) {
        const quint32 id = command.commandId();
        return QList<QByteArray>{response(TunnelClient::Failed, id + 1, {{"ErrorInfo", "not yours"}}),
                                 TunnelClient::packetFrame(packet),
                                 response(TunnelClient::Ok, id, {{"OpenedTunnelName", "tun7"}})};
    });
    QVERIFY(service.isListening());
    serviceConnection connection;
    QSignalSpy packets(&connection, &serviceConnection::packetReceived);
    QVERIFY(connection.connectToService(kLongTimeoutMs));

    for (int round = 1; round <= 2; ++round) {
        QVariantMap answer;
        QVERIFY2(connection.execute(tunnelCommand::OpenTun, {}, kLongTimeoutMs, &answer),
                 qPrintable(connection.errorString()));
        QCOMPARE(answer.value("OpenedTunnelName").toString(), QString("tun7"));
        // The count grows by exactly one per round, so each packet was emitted once, during the
        // wait, and not held back or repeated.
        QCOMPARE(packets.count(), round);
        QCOMPARE(packets.last().first().toByteArray(), packet);
    }
}

void tst_serviceconnection::framesInPieces()
{
    scriptedService service([](const TunnelMessage &command) {
        const QByteArray frame = response(TunnelClient::Ok, command.commandId(), {{"OpenedTunnelName", "tun0"}});
        // The cuts at 5, 8 and 15 split the 8-byte length header itself across two pieces (5 + 3
        // bytes), then split the body into two pieces, so the client must assemble both the header
        // and the body.
        return QList<QByteArray>{frame.left(5), frame.mid(5, 3), frame.mid(8, 7), frame.mid(15)};
    });
    serviceConnection connection;
    QVERIFY(connection.connectToService(kLongTimeoutMs));
    QVariantMap answer;
    QVERIFY2(connection.execute(tunnelCommand::OpenTun, {}, kLongTimeoutMs, &answer),
             qPrintable(connection.errorString()));
    QCOMPARE(answer.value("OpenedTunnelName").toString(), QString("tun0"));
}

void tst_serviceconnection::noAnswer_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("connected");

    QTest::newRow("silence") << QList<QByteArray>() << "ConfigureTun: no answer within 300 ms" << true;
    // The header announces 40 bytes but only 20 follow, so the client has to keep waiting rather
    // than decode a partial body, and then time out.
    QTest::newRow("half a frame") << QList<QByteArray>{TunnelClient::header(40), QByteArray(20, '\0')}
                                  << "ConfigureTun: no answer within 300 ms" << true;
    QTest::newRow("connection closed") << QList<QByteArray>{kClose}
                                       << "ConfigureTun: the service closed the connection" << false;
    QTest::newRow("negative length") << QList<QByteArray>{TunnelClient::header(-1)}
                                     << "ConfigureTun: the service sent a frame of -1 bytes; closing the connection"
                                     << false;
    // 16 * 1024 * 1024 + 1 = 16777217, one byte over 16 MiB, the smallest length expected to be
    // refused.
    QTest::newRow("length beyond 16 MiB")
        << QList<QByteArray>{TunnelClient::header(16 * 1024 * 1024 + 1)}
        << "ConfigureTun: the service sent a frame of 16777217 bytes; closing the connection" << false;
}

// The wait ends at its limit, or as soon as the connection is gone.
void tst_serviceconnection::noAnswer()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, error);
    QFETCH(bool, connected);

    scriptedService service([&](const TunnelMessage &) { return pieces; });
    serviceConnection connection;
    QVERIFY(connection.connectToService(kLongTimeoutMs));
    const int timeoutMs = connected ? 300 : kLongTimeoutMs;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!connection.execute(tunnelCommand::ConfigureTun, {}, timeoutMs));
    QVERIFY(timer.elapsed() < kLongTimeoutMs);
    QCOMPARE(connection.errorString(), error);
    QCOMPARE(connection.isConnected(), connected);
}

void tst_serviceconnection::failedAnswer_data()
{
    QTest::addColumn<QVariantMap>("parameters");
    QTest::addColumn<QString>("error");

    QTest::newRow("with ErrorInfo") << QVariantMap{{"ErrorInfo", "Tunnel wasn't open"}}
                                    << "CloseTun failed: Tunnel wasn't open";
    QTest::newRow("without ErrorInfo") << QVariantMap() << "CloseTun failed: (no reason given)";
}

void tst_serviceconnection::failedAnswer()
{
    QFETCH(QVariantMap, parameters);
    QFETCH(QString, error);

    scriptedService service([&](const TunnelMessage &command) {
        return QList<QByteArray>{response(TunnelClient::Failed, command.commandId(), parameters)};
    });
    serviceConnection connection;
    QVERIFY(connection.connectToService(kLongTimeoutMs));
    QVERIFY(!connection.execute(tunnelCommand::CloseTun, {}, kLongTimeoutMs));
    QCOMPARE(connection.errorString(), error);
    // A Failed answer ends only that command; the connection stays up for the next one.
    QVERIFY(connection.isConnected());
}

void tst_serviceconnection::noService()
{
    serviceConnection connection;
    // No scriptedService is created here, so nothing listens on the socket path.
    QVERIFY(!connection.connectToService(kLongTimeoutMs));
    QCOMPARE(connection.errorString(), QString("cannot connect to /tmp/orbistuncmdint: the socket does not exist "
                                               "(is OrbisClientTunService running?)"));
    // execute refuses at once with its own message instead of trying to connect again.
    QVERIFY(!connection.execute(tunnelCommand::OpenTun, {}, kLongTimeoutMs));
    QCOMPARE(connection.errorString(), QString("OpenTun: not connected to the service"));
}

QTEST_GUILESS_MAIN(tst_serviceconnection)
#include "tst_serviceconnection.moc"
