// SignalHandler in this process (signals raised at ourselves) and in child
// copies of this program whose event loop is blocked, for the rule that ends
// a process whose loop no longer runs.
#include "signalhandler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <signal.h>

namespace {

const char kChildOption[] = "--signal-child";
const char kStuckMessage[] =
    "Graceful shutdown as reaction to unix signal stuck, exiting with default signal handler...\n";

// The child: a SignalHandler on a loop that is blocked reading standard
// input. "run N" serves the loop until N signals have been emitted in all,
// then answers "ran"; "quit" ends the child with status 0.
int runSignalChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SignalHandler handler({SIGINT, SIGTERM, SIGHUP}, &app);
    int emitted = 0;
    auto say = [](const char *text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    };
    QObject::connect(&handler, &SignalHandler::sigINT, [&] { say("sigINT"); });
    QObject::connect(&handler, &SignalHandler::sigTERM, [&] { say("sigTERM"); });
    QObject::connect(&handler, &SignalHandler::sigHUP, [&] { say("sigHUP"); });
    QObject::connect(&handler, &SignalHandler::signal, [&](int) { ++emitted; });
    say("ready");
    char line[64];
    while (std::fgets(line, sizeof(line), stdin)) {
        int wanted = 0;
        if (std::sscanf(line, "run %d", &wanted) == 1) {
            QElapsedTimer waited;
            waited.start();
            while (emitted < wanted && waited.elapsed() < 60000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            say("ran");
        } else if (qstrncmp(line, "quit", 4) == 0) {
            return 0;
        }
    }
    return 0;
}

class SignalChild
{
public:
    ~SignalChild()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished();
        }
    }
    bool start()
    {
        mProcess.setProgram(QCoreApplication::applicationFilePath());
        mProcess.setArguments({QString::fromLatin1(kChildOption)});
        mProcess.start();
        return mProcess.waitForStarted() && waitForOutput("ready\n", 1);
    }
    void send(int signo) { ::kill(pid_t(mProcess.processId()), signo); }
    // Standard signals do not queue: a second one sent before the first was
    // delivered would be lost, so wait until the child has none pending.
    bool sendAndWaitDelivered(int signo)
    {
        send(signo);
        QFile status(QStringLiteral("/proc/%1/status").arg(mProcess.processId()));
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000) {
            if (!status.open(QIODevice::ReadOnly))
                return false;
            const QList<QByteArray> lines = status.readAll().split('\n');
            status.close();
            bool pending = false;
            for (const QByteArray &line : lines) {
                if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:"))
                    pending |= line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (signo - 1));
            }
            if (!pending)
                return true;
            QThread::msleep(1);
        }
        return false;
    }
    bool run(int signalCount)
    {
        const int before = count("ran");
        mProcess.write(QByteArray("run ") + QByteArray::number(signalCount) + '\n');
        return waitForOutput("ran\n", before + 1);
    }
    bool quit()
    {
        mProcess.write("quit\n");
        return finished();
    }
    bool finished() { return mProcess.waitForFinished(60000); }
    bool waitForOutput(const QByteArray &text, int occurrences)
    {
        QElapsedTimer waited;
        waited.start();
        while (mOutput.count(text) < occurrences && waited.elapsed() < 60000) {
            mProcess.waitForReadyRead(1000);
            mOutput += mProcess.readAllStandardOutput();
        }
        return mOutput.count(text) >= occurrences;
    }
    int count(const QByteArray &line)
    {
        mOutput += mProcess.readAllStandardOutput();
        return mOutput.count(line + '\n');
    }
    QProcess mProcess;
    QByteArray mOutput;
};

} // namespace

class tst_SignalHandler : public QObject
{
    Q_OBJECT

private slots:
    void eachSignalEmitsItsOwnThenSignal_data();
    void eachSignalEmitsItsOwnThenSignal();
    void signalsRaisedWhileBusyAreAllEmitted();
    void childProcessesDoNotInheritTheSocketPair();
    void destructionRestoresPreviousActions();
    void stuckLoopEndsOnlyAfterFourSeconds();
};

void tst_SignalHandler::eachSignalEmitsItsOwnThenSignal_data()
{
    QTest::addColumn<int>("signo");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("SIGHUP") << SIGHUP << QStringList{"sigHUP", "signal 1"};
    QTest::newRow("SIGINT") << SIGINT << QStringList{"sigINT", "signal 2"};
    QTest::newRow("SIGQUIT, outside the table") << SIGQUIT << QStringList{"signal 3"};
    QTest::newRow("SIGUSR1") << SIGUSR1 << QStringList{"sigUSR1", "signal 10"};
    QTest::newRow("SIGUSR2") << SIGUSR2 << QStringList{"sigUSR2", "signal 12"};
    QTest::newRow("SIGTERM") << SIGTERM << QStringList{"sigTERM", "signal 15"};
}

void tst_SignalHandler::eachSignalEmitsItsOwnThenSignal()
{
    QFETCH(int, signo);
    QFETCH(QStringList, expected);
    SignalHandler handler({SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM}, nullptr);
    QStringList emitted;
    connect(&handler, &SignalHandler::sigHUP, this, [&] { emitted << "sigHUP"; });
    connect(&handler, &SignalHandler::sigINT, this, [&] { emitted << "sigINT"; });
    connect(&handler, &SignalHandler::sigUSR1, this, [&] { emitted << "sigUSR1"; });
    connect(&handler, &SignalHandler::sigUSR2, this, [&] { emitted << "sigUSR2"; });
    connect(&handler, &SignalHandler::sigTERM, this, [&] { emitted << "sigTERM"; });
    connect(&handler, &SignalHandler::signal, this, [&](int number) { emitted << QStringLiteral("signal %1").arg(number); });

    raise(signo);
    // Nothing happens in signal context: the emissions come from the loop.
    QVERIFY(emitted.isEmpty());
    QTRY_COMPARE(emitted, expected);
}

void tst_SignalHandler::signalsRaisedWhileBusyAreAllEmitted()
{
    SignalHandler handler({SIGINT, SIGTERM}, nullptr);
    QSignalSpy interrupts(&handler, &SignalHandler::sigINT);
    QSignalSpy terminations(&handler, &SignalHandler::sigTERM);
    QSignalSpy all(&handler, &SignalHandler::signal);

    raise(SIGINT);
    raise(SIGINT);
    raise(SIGTERM);
    QTRY_COMPARE(all.count(), 3);
    QCOMPARE(interrupts.count(), 2);
    QCOMPARE(terminations.count(), 1);
    QCOMPARE(all.at(2).at(0).toInt(), SIGTERM);
}

// The tools the service runs must not be able to write fake signal numbers.
void tst_SignalHandler::childProcessesDoNotInheritTheSocketPair()
{
    SignalHandler handler({SIGHUP}, nullptr);
    QProcess child;
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("/bin/ls -l /proc/$$/fd")});
    QVERIFY(child.waitForFinished());
    const QByteArray descriptors = child.readAllStandardOutput();
    QVERIFY2(descriptors.contains(" -> "), descriptors.constData());
    QVERIFY2(!descriptors.contains("socket:"), descriptors.constData());
}

namespace {
volatile sig_atomic_t gPreviousHandlerRan = 0;
void previousHandler(int)
{
    gPreviousHandlerRan = 1;
}
} // namespace

void tst_SignalHandler::destructionRestoresPreviousActions()
{
    struct sigaction previous = {};
    previous.sa_handler = previousHandler;
    sigemptyset(&previous.sa_mask);
    struct sigaction saved;
    QCOMPARE(sigaction(SIGUSR1, &previous, &saved), 0);

    {
        SignalHandler handler({SIGUSR1}, nullptr);
        QSignalSpy spy(&handler, &SignalHandler::sigUSR1);
        raise(SIGUSR1);
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(int(gPreviousHandlerRan), 0);
    }
    raise(SIGUSR1);
    QCOMPARE(int(gPreviousHandlerRan), 1);
    sigaction(SIGUSR1, &saved, nullptr);
}

// Children whose loop is blocked, all waited for in the same five seconds:
// - a SIGINT, then a SIGTERM five seconds later, both unprocessed: the
//   message, and the process ends through SIGTERM's previous action;
// - the same with two SIGINTs: it ends through SIGINT;
// - two SIGINTs at once while busy, processed, then SIGHUP; five seconds later
//   SIGINT and SIGHUP again: a processed SIGINT no longer counts, SIGHUP never
//   does, so it keeps running and emits everything.
void tst_SignalHandler::stuckLoopEndsOnlyAfterFourSeconds()
{
    SignalChild interruptThenTerminate;
    SignalChild interruptTwice;
    SignalChild survivor;
    QVERIFY(interruptThenTerminate.start());
    QVERIFY(interruptTwice.start());
    QVERIFY(survivor.start());

    interruptThenTerminate.send(SIGINT);
    interruptTwice.send(SIGINT);
    QVERIFY(survivor.sendAndWaitDelivered(SIGINT));
    QVERIFY(survivor.sendAndWaitDelivered(SIGINT));
    QVERIFY(survivor.run(2));
    QCOMPARE(survivor.count("sigINT"), 2);
    QVERIFY(survivor.sendAndWaitDelivered(SIGHUP));

    // Past the four whole seconds with a second to spare; nothing is asserted on time.
    QTest::qWait(5000);
    interruptThenTerminate.send(SIGTERM);
    interruptTwice.send(SIGINT);
    QVERIFY(survivor.sendAndWaitDelivered(SIGINT));
    QVERIFY(survivor.sendAndWaitDelivered(SIGHUP));

    QVERIFY(interruptThenTerminate.finished());
    QCOMPARE(interruptThenTerminate.mProcess.exitStatus(), QProcess::CrashExit);
    QCOMPARE(interruptThenTerminate.mProcess.exitCode(), SIGTERM);
    QCOMPARE(interruptThenTerminate.mProcess.readAllStandardError(), QByteArray(kStuckMessage));

    QVERIFY(interruptTwice.finished());
    QCOMPARE(interruptTwice.mProcess.exitStatus(), QProcess::CrashExit);
    QCOMPARE(interruptTwice.mProcess.exitCode(), SIGINT);
    QCOMPARE(interruptTwice.mProcess.readAllStandardError(), QByteArray(kStuckMessage));

    QVERIFY(survivor.run(5));
    QCOMPARE(survivor.count("sigINT"), 3);
    QCOMPARE(survivor.count("sigHUP"), 2);
    QVERIFY(survivor.quit());
    QCOMPARE(survivor.mProcess.exitStatus(), QProcess::NormalExit);
    QCOMPARE(survivor.mProcess.exitCode(), 0);
    QCOMPARE(survivor.mProcess.readAllStandardError(), QByteArray());
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], kChildOption) == 0)
        return runSignalChild(argc, argv);
    QCoreApplication app(argc, argv);
    tst_SignalHandler test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signalhandler.moc"
