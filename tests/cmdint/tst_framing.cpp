// Connection framing and the send pump, against real local sockets: the
// acceptor and its connections live in this process, the clients talk to
// them through the kernel.
#include "acceptorfixture.h"
#include "commandinterfaceacceptor.h"
#include "commandinterfaceinstance.h"
#include "logging.h"
#include "logrecorder.h"
#include "tunnelclient.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QtTest>

#include <limits>
#include <sys/socket.h>
#include <unistd.h>

using namespace acceptorFixture;

namespace {

// The documented bounds of the protocol, written out rather than taken from
// the product's constants: changing those must fail here.
constexpr qint64 kLargestBody = 16 * 1024 * 1024;
// The bound on answers left unsent to a client that does not read them.
// clientThatNeverReadsIsDisconnected sends commands whose answers come to twice this amount.
constexpr qint64 kMostUnreadAnswerBytes = 16 * 1024 * 1024;

// Reaches a connection's socket through its QObject children, so tests can watch readyRead and the
// socket's read and write buffers.
QLocalSocket *socketOf(const commandInterfaceInstance *instance)
{
    return instance->findChild<QLocalSocket *>();
}

// Sets a kernel socket buffer option, SO_RCVBUF or SO_SNDBUF, directly on the socket's descriptor.
// The result of setsockopt is not checked.
void setBufferSize(QLocalSocket &socket, int option, int bytes)
{
    setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, option, &bytes, sizeof(bytes));
}

// Takes at most a few bytes per write, as a socket whose buffer is nearly
// full would, or fails writes on request.
class ThrottledSocket : public QLocalSocket
{
public:
    // The most bytes handed to the real socket per write call. With 7, a response frame goes out
    // in several parts, so the connection has to carry a partly accepted frame over to the next
    // bytesWritten.
    qint64 mLimit = 7;
    // When set, every write reports -1 without touching the descriptor.
    bool mFailWrites = false;

protected:
    // QIODevice::write gets its count from this hook, so the connection sees a short write of at
    // most mLimit bytes, or a failure.
    qint64 writeData(const char *data, qint64 size) override
    {
        if (mFailWrites)
            return -1;
        return QLocalSocket::writeData(data, qMin(size, mLimit));
    }
};

} // namespace

// Each test function gets a fresh listening acceptor from init and loses it in cleanup. Clients
// connect through connectClient, which returns the server-side connection used for log prefixes
// and socket checks.
class tst_Framing : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void framesInOneWriteAnsweredInOrder_data();
    void framesInOneWriteAnsweredInOrder();
    void partlyUndecodableBodyLoggedByItsConnection();
    void headerSplitFivePlusThree();
    void bodySplitInThree();
    void framesWithoutAnswer_data();
    void framesWithoutAnswer();
    void invalidLengthClosesOnlyThatConnection_data();
    void invalidLengthClosesOnlyThatConnection();
    void largestFrameIsAccepted();
    void halfWrittenFrameDoesNotBlockOthers();
    void clientThatDoesNotReadDoesNotBlockOthers();
    void clientThatNeverReadsIsDisconnected();
    void connectionLifecycleLines();
    void partlyAcceptedFrameCompletedOnBytesWritten_data();
    void partlyAcceptedFrameCompletedOnBytesWritten();
    void failedWriteIsReported();

private:
    // Checks a Failed answer's command id and error text. As a helper, a failing check here
    // returns only from the helper, not from the calling test.
    static void verifyFailed(const TunnelMessage &response, quint32 commandId, const QString &errorInfo);

    commandInterfaceAcceptor *mAcceptor = nullptr;
};

void tst_Framing::init()
{
    mAcceptor = new commandInterfaceAcceptor(nullptr);
    QVERIFY(mAcceptor->startListening());
}

// Deleting the acceptor ends the connections it still holds. The interaction-dump switch is
// global, so it is reset here to keep a test that turned it on from affecting the next one.
void tst_Framing::cleanup()
{
    delete mAcceptor;
    mAcceptor = nullptr;
    Logger::globalInstance()->mInteractionsDebug = false;
}

void tst_Framing::verifyFailed(const TunnelMessage &response, quint32 commandId, const QString &errorInfo)
{
    QVERIFY(response.isFailed());
    QCOMPARE(response.commandId(), commandId);
    QCOMPARE(response.errorInfo(), errorInfo);
}

// Two frames check that a read holding more than one frame is not cut after the first. Three
// hundred frames make one write span many socket reads.
void tst_Framing::framesInOneWriteAnsweredInOrder_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two frames") << 2;
    QTest::newRow("three hundred frames") << 300;
}

void tst_Framing::framesInOneWriteAnsweredInOrder()
{
    QFETCH(int, count);
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));

    // Alternating commands, so that an answer out of order shows in its text too.
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += TunnelClient::commandFrame(i % 2 ? TunnelClient::DeconfigureTun : TunnelClient::CloseTun, {},
                                            quint32(1000 + i));
    client.sendRaw(bytes);

    for (int i = 0; i < count; ++i) {
        TunnelMessage response;
        QVERIFY2(client.waitForResponse(response), qPrintable(QStringLiteral("response %1").arg(i)));
        verifyFailed(response, quint32(1000 + i),
                     i % 2 ? QStringLiteral("DeconfigureTun command while tunnel wasn't open")
                           : QStringLiteral("Tunnel wasn't open"));
    }
    // No answer frame came out malformed or wrongly split while answers were sent back to back.
    QCOMPARE(client.undecodableFrames(), 0);
}

// With several clients, the warning about a body that could not be read to
// its end names the connection that sent it; the entries before the bad one
// still count.
void tst_Framing::partlyUndecodableBodyLoggedByItsConnection()
{
    // "other" connects first, so the expected warning must carry the sender's prefix, not merely
    // the prefix of some connection.
    TunnelClient other;
    QVERIFY(connectClient(*mAcceptor, other));
    TunnelClient sender;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, sender);
    QVERIFY(instance);
    // Three bytes where the next key's four-byte length should be.
    const QByteArray body = TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 41).mid(8) + QByteArray(3, '\0');
    // ignoreMessage also makes the test fail if this warning is never emitted.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(prefixOf(instance)
                                                  + " Message body partly undecodable, the rest is ignored"));

    sender.sendRaw(TunnelClient::header(body.size()) + body);
    TunnelMessage response;
    QVERIFY(sender.waitForResponse(response));
    verifyFailed(response, 41, QStringLiteral("Tunnel wasn't open"));
}

void tst_Framing::headerSplitFivePlusThree()
{
    TunnelClient client;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, client);
    QVERIFY(instance);
    const QByteArray frame = TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 77);

    // The spy proves the five bytes reached the connection's socket. bytesAvailable of 0 then
    // shows the connection took them into its own buffer instead of leaving them unread until a
    // whole header arrived.
    QSignalSpy delivered(socketOf(instance), &QLocalSocket::readyRead);
    client.sendRaw(frame.left(5));
    // The connection has been handed the five bytes and must keep them for
    // the rest of the header.
    QTRY_VERIFY(!delivered.isEmpty());
    QCOMPARE(socketOf(instance)->bytesAvailable(), qint64(0));

    client.sendRaw(frame.mid(5));
    TunnelMessage response;
    QVERIFY(client.waitForResponse(response));
    verifyFailed(response, 77, QStringLiteral("Tunnel wasn't open"));
}

void tst_Framing::bodySplitInThree()
{
    Logger::globalInstance()->mInteractionsDebug = true;
    logRecorder log;
    TunnelClient client;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, client);
    QVERIFY(instance);
    const QString prefix = prefixOf(instance);
    const QByteArray frame = TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 78);
    // The header is 8 bytes; header() takes a qint64 length, so what is left is the body.
    const int bodySize = frame.size() - 8;

    // The first piece is the header plus 10 body bytes, so the log must report 10 read and
    // bodySize - 10 still to go.
    client.sendRaw(frame.left(8 + 10));
    QTRY_VERIFY(log.messages().contains(prefix + QStringLiteral(" Read block part 10 bytes complete, still to go %1 bytes")
                                          .arg(bodySize - 10)));
    client.sendRaw(frame.mid(8 + 10, 10));
    QTRY_VERIFY(log.messages().contains(prefix + QStringLiteral(" Read block part 20 bytes complete, still to go %1 bytes")
                                          .arg(bodySize - 20)));
    client.sendRaw(frame.mid(8 + 20));

    TunnelMessage response;
    QVERIFY(client.waitForResponse(response));
    verifyFailed(response, 78, QStringLiteral("Tunnel wasn't open"));
    QVERIFY(log.messages().contains(prefix + QStringLiteral(" Read header for a block of %1 bytes").arg(bodySize)));
    QCOMPARE(log.messages().count(prefix + QStringLiteral(" Read whole block with %1 bytes").arg(bodySize)), 1);
    // Only the first two pieces log a part line; the third completes the block and logs the
    // whole-block line instead.
    QCOMPARE(log.messagesStartingWith(prefix + QStringLiteral(" Read block part ")).size(), 2);
}

// Each row is consumed without an answer: a response sent by the client, class 3, an empty body, a
// one-byte body, and several empty bodies in a row.
void tst_Framing::framesWithoutAnswer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("response from the client")
        << TunnelClient::frame(TunnelClient::encodeBody(TunnelMessage::Response, TunnelClient::Ok,
                                                        {{QStringLiteral("CommandId"), 5u}}));
    QTest::newRow("class 3") << TunnelClient::frame(TunnelClient::encodeBody(3, 1, {{QStringLiteral("CommandId"), 5u}}));
    QTest::newRow("empty body") << TunnelClient::header(0);
    QTest::newRow("one-byte body") << TunnelClient::frame(QByteArray(1, '\0'));
    QTest::newRow("several empty bodies") << TunnelClient::header(0) + TunnelClient::header(0) + TunnelClient::header(0);
}

// Such a frame is consumed without an answer and the connection goes on:
// the first answer is the one to the command sent after it.
void tst_Framing::framesWithoutAnswer()
{
    QFETCH(QByteArray, bytes);
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));

    client.sendRaw(bytes + TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 6));
    TunnelMessage message;
    QVERIFY(client.waitForMessage(message));
    verifyFailed(message, 6, QStringLiteral("Tunnel wasn't open"));

    // sendCommand returns the id it used, so the next message can be matched against it.
    const quint32 next = client.sendCommand(TunnelClient::DeconfigureTun);
    QVERIFY(client.waitForMessage(message));
    verifyFailed(message, next, QStringLiteral("DeconfigureTun command while tunnel wasn't open"));
}

// Negative lengths, the first length above the 16 MiB body bound, and far larger ones must all be
// refused.
void tst_Framing::invalidLengthClosesOnlyThatConnection_data()
{
    QTest::addColumn<qint64>("length");
    QTest::newRow("minus one") << qint64(-1);
    QTest::newRow("most negative") << std::numeric_limits<qint64>::min();
    QTest::newRow("one above the bound") << kLargestBody + 1;
    QTest::newRow("a terabyte") << (qint64(1) << 40);
    QTest::newRow("largest") << std::numeric_limits<qint64>::max();
}

void tst_Framing::invalidLengthClosesOnlyThatConnection()
{
    QFETCH(qint64, length);
    TunnelClient other;
    QVERIFY(connectClient(*mAcceptor, other));
    TunnelClient offender;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, offender);
    QVERIFY(instance);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(prefixOf(instance)
                                                  + QStringLiteral(" Invalid block size %1 in header, closing interface connection")
                                                        .arg(length)));

    // A well-formed command right behind the header must not be taken up.
    offender.sendRaw(TunnelClient::header(length) + TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 9));
    QVERIFY(offender.waitForDisconnected());
    // An empty queue proves the command behind the bad header got no answer.
    QVERIFY(offender.pendingMessages().isEmpty());
    // Only the connection of "other" may remain.
    QTRY_COMPARE(mAcceptor->findChildren<commandInterfaceInstance *>().size(), 1);

    TunnelMessage response = other.command(TunnelClient::CloseTun);
    // It is this client's first command, so its id is 1.
    verifyFailed(response, 1, QStringLiteral("Tunnel wasn't open"));
}

void tst_Framing::largestFrameIsAccepted()
{
    TunnelClient client;
    QVERIFY(connectClient(*mAcceptor, client));
    const QString padding = QStringLiteral("Padding");
    // The frame size with an empty padding value, minus the 8-byte header, is the body's overhead.
    // The padding then fills the rest, so the body is exactly kLargestBody.
    const int overhead = TunnelClient::commandFrame(TunnelClient::CloseTun, {{padding, QByteArray()}}, 10).size() - 8;
    const QVariantMap parameters{
        {padding, QByteArray(int(kLargestBody) - overhead, 'p')}};
    const QByteArray frame = TunnelClient::commandFrame(TunnelClient::CloseTun, parameters, 10);
    QCOMPARE(frame.size() - 8, int(kLargestBody));

    client.sendRaw(frame);
    TunnelMessage response;
    // 16 MiB through a local socket plus decoding can be slow, hence the 60-second wait.
    QVERIFY(client.waitForResponse(response, 60000));
    verifyFailed(response, 10, QStringLiteral("Tunnel wasn't open"));
}

void tst_Framing::halfWrittenFrameDoesNotBlockOthers()
{
    TunnelClient stalling;
    QVERIFY(connectClient(*mAcceptor, stalling));
    TunnelClient other;
    QVERIFY(connectClient(*mAcceptor, other));
    const QByteArray frame = TunnelClient::commandFrame(TunnelClient::CloseTun,
                                                        {{QStringLiteral("Padding"), QByteArray(100, 'p')}}, 11);

    // 18 bytes are the 8-byte header and 10 body bytes, leaving the frame half written while
    // "other" is served.
    stalling.sendRaw(frame.left(18));
    TunnelMessage response = other.command(TunnelClient::DeconfigureTun);
    verifyFailed(response, 1, QStringLiteral("DeconfigureTun command while tunnel wasn't open"));

    stalling.sendRaw(frame.mid(18));
    QVERIFY(stalling.waitForResponse(response));
    verifyFailed(response, 11, QStringLiteral("Tunnel wasn't open"));
}

// The answers to a client that does not read pile up in the connection's
// socket; another client is served all the while, and nothing is lost.
void tst_Framing::clientThatDoesNotReadDoesNotBlockOthers()
{
    TunnelClient sleeper;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, sleeper);
    QVERIFY(instance);
    // Small kernel buffers on both ends, and a small read buffer in the client's socket object,
    // keep most of the 3000 answers waiting in the connection's own socket.
    setBufferSize(sleeper.socket(), SO_RCVBUF, 4096);
    // The client's socket object lives in this process: it must not take in
    // everything whenever the loop runs.
    sleeper.socket().setReadBufferSize(4096);
    setBufferSize(*socketOf(instance), SO_SNDBUF, 4096);
    TunnelClient other;
    QVERIFY(connectClient(*mAcceptor, other));

    constexpr int count = 3000;
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += TunnelClient::commandFrame(TunnelClient::CloseTun, {}, quint32(i));
    sleeper.sendRaw(bytes);
    // The connection has answered everything but the kernel holds only a little of it.
    QVERIFY(sleeper.waitForWritten());
    // Nothing left to read means every command was taken in. Bytes still to write mean answers are
    // queued behind the slow reader.
    QTRY_VERIFY(socketOf(instance)->bytesAvailable() == 0 && socketOf(instance)->bytesToWrite() > 0);

    TunnelMessage response = other.command(TunnelClient::CloseTun);
    verifyFailed(response, 1, QStringLiteral("Tunnel wasn't open"));

    // Once the sleeper reads, all 3000 answers arrive, in order, with ids 0 to 2999.
    for (int i = 0; i < count; ++i) {
        QVERIFY(sleeper.waitForResponse(response));
        QCOMPARE(response.commandId(), quint32(i));
    }
}

// Answers to commands are the one output the relay's bounds do not hold
// back: a client that keeps sending commands and never reads the answers is
// dropped once they exceed the bound, instead of growing the service without
// limit, and the other clients go on being served.
void tst_Framing::clientThatNeverReadsIsDisconnected()
{
    TunnelClient sleeper;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, sleeper);
    QVERIFY(instance);
    // Keeps the client's socket object in this process from draining the connection while the
    // event loop runs.
    sleeper.socket().setReadBufferSize(4096);
    TunnelClient other;
    QVERIFY(connectClient(*mAcceptor, other));
    const QString prefix = prefixOf(instance);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(prefix + " Peer doesn't read its responses, closing interface connection"));

    // Each answer takes about 100 bytes: twice the bound in answers.
    const QByteArray command = TunnelClient::commandFrame(TunnelClient::CloseTun, {}, 1);
    // 2 * 16777216 / 100 gives 335544 commands, whose answers come to about twice the bound.
    const int count = int(2 * kMostUnreadAnswerBytes / 100);
    sleeper.sendRaw(command.repeated(count));
    // The connection is gone once only the instance of "other" is left; sending and answering that
    // many commands can take long.
    QTRY_VERIFY_WITH_TIMEOUT(mAcceptor->findChildren<commandInterfaceInstance *>().size() == 1, 60000);

    TunnelMessage response = other.command(TunnelClient::CloseTun);
    verifyFailed(response, 1, QStringLiteral("Tunnel wasn't open"));
}

void tst_Framing::connectionLifecycleLines()
{
    logRecorder log;
    TunnelClient client;
    commandInterfaceInstance *instance = connectClient(*mAcceptor, client);
    QVERIFY(instance);
    const QString prefix = prefixOf(instance);
    // The prefix is two spaces, "Ix", 16 lowercase hex digits and a space.
    QVERIFY(prefix.contains(QRegularExpression(QStringLiteral("^  Ix[0-9a-f]{16} $"))));
    // The first line says who connected (here this very process, as root).
    QVERIFY(log.messages().contains(prefix + QStringLiteral(" New connection started. Awaiting commands on connection "
                                                            "(peer uid 0, pid %1)")
                                                 .arg(getpid())));

    // Closing from the client side must log the peer close, then the connection's destruction once
    // the instance is deleted.
    client.socket().disconnectFromServer();
    QTRY_VERIFY(mAcceptor->findChildren<commandInterfaceInstance *>().isEmpty());
    QVERIFY(log.messages().contains(prefix + QStringLiteral(" Peer closed interface connection")));
    QVERIFY(log.messages().contains(prefix + QStringLiteral(" Command interface connection destroying")));
}

void tst_Framing::partlyAcceptedFrameCompletedOnBytesWritten_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("one frame, nothing queued behind it") << 1;
    QTest::newRow("three frames") << 3;
}

void tst_Framing::partlyAcceptedFrameCompletedOnBytesWritten()
{
    QFETCH(int, count);
    Logger::globalInstance()->mInteractionsDebug = true;
    logRecorder log;
    // A connected socket pair lets a ThrottledSocket be handed straight to a
    // commandInterfaceInstance, without the acceptor.
    int pair[2];
    QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    QObject owner;
    auto *socket = new ThrottledSocket;
    QVERIFY(socket->setSocketDescriptor(pair[0]));
    auto *instance = new commandInterfaceInstance(socket, &owner);
    TunnelClient client;
    QVERIFY(client.attach(pair[1]));

    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += TunnelClient::commandFrame(TunnelClient::CloseTun, {}, quint32(20 + i));
    client.sendRaw(bytes);

    for (int i = 0; i < count; ++i) {
        TunnelMessage response;
        QVERIFY(client.waitForResponse(response));
        verifyFailed(response, quint32(20 + i), QStringLiteral("Tunnel wasn't open"));
    }
    QCOMPARE(client.undecodableFrames(), 0);
    const QString prefix = prefixOf(instance);
    // The 7-byte write and the part line show that the throttled socket took only part of an
    // answer frame.
    QVERIFY(log.messages().contains(prefix + QStringLiteral("Written 7 bytes to local socket")));
    QVERIFY(!log.messagesStartingWith(prefix + QStringLiteral("Sent block part 7 bytes, still to go ")).isEmpty());
    // The size of the Failed answer with id 20. The count below expects every one of the answers
    // to have this same size.
    const int frameSize = TunnelClient::frame(TunnelClient::encodeBody(
                                                  TunnelMessage::Response, TunnelClient::Failed,
                                                  {{QStringLiteral("CommandId"), 20u},
                                                   {QStringLiteral("ErrorInfo"), QStringLiteral("Tunnel wasn't open")}}))
                              .size();
    QCOMPARE(log.messages().count(prefix + QStringLiteral("Sent whole block with %1 bytes").arg(frameSize)), count);
}

void tst_Framing::failedWriteIsReported()
{
    int pair[2];
    QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    QObject owner;
    auto *socket = new ThrottledSocket;
    // Set before the socket is used, so even the first answer fails to be written.
    socket->mFailWrites = true;
    QVERIFY(socket->setSocketDescriptor(pair[0]));
    auto *instance = new commandInterfaceInstance(socket, &owner);
    TunnelClient client;
    QVERIFY(client.attach(pair[1]));
    logRecorder log;

    client.sendCommand(TunnelClient::CloseTun);
    // A failed write must be logged, and the client must receive nothing.
    QTRY_VERIFY(log.messages().contains(prefixOf(instance) + QStringLiteral("Error while writing to local socket")));
    QVERIFY(client.pendingMessages().isEmpty());
}

QTEST_MAIN(tst_Framing)
#include "tst_framing.moc"
