#ifndef CTLFIXTURE_H
#define CTLFIXTURE_H

// Runs the built orbis-tunctl as an admin would, inside the test's
// namespaces, and keeps what it printed.
//
//     toolRun run = runTool({"check"});
//     QCOMPARE(run.exitCode, 0);
//     QVERIFY2(run.output.contains("PASSED"), qPrintable(run.all()));
//
// `up` runs until a signal: upProcess starts it and waits for its lines.
//
//     upProcess up;
//     QVERIFY2(up.start({"--address", ...}), qPrintable(up.all()));   // relaying
//     QVERIFY(up.stop(SIGINT));                                         // exit status 0

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <signal.h>

struct toolRun
{
    int exitCode = -1; // -1 when it crashed or did not finish in time
    QString output;
    QString errors;

    QString all() const { return output + errors; }
};

inline toolRun runTool(const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.start(QStringLiteral(ORBIS_TUNCTL_BINARY), arguments);
    toolRun run;
    if (process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    else
        process.kill();
    process.waitForFinished(5000);
    run.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

class upProcess
{
public:
    static constexpr int kWaitMs = 120000;

    ~upProcess()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(kWaitMs);
        }
    }

    // True once the tool relays packets.
    bool start(const QStringList &options)
    {
        mProcess.start(QStringLiteral(ORBIS_TUNCTL_BINARY), QStringList{QStringLiteral("up")} + options);
        return mProcess.waitForStarted(kWaitMs)
            && QTest::qWaitFor([this] { return all().contains(QLatin1String("Relaying packets with"))
                                            || mProcess.state() == QProcess::NotRunning; },
                               kWaitMs)
            && mProcess.state() == QProcess::Running;
    }

    // Sends the signal; true when the tool then ended with status 0.
    bool stop(int signo)
    {
        ::kill(pid_t(mProcess.processId()), signo);
        return finished() && mProcess.exitCode() == 0;
    }

    // True once the tool has ended by itself (no crash), within the time limit.
    bool finished()
    {
        return mProcess.waitForFinished(kWaitMs) && mProcess.exitStatus() == QProcess::NormalExit;
    }

    int exitCode() const { return mProcess.exitCode(); }

    QString output()
    {
        mOutput += QString::fromLocal8Bit(mProcess.readAllStandardOutput());
        return mOutput;
    }

    QString errors()
    {
        mErrors += QString::fromLocal8Bit(mProcess.readAllStandardError());
        return mErrors;
    }

    QString all() { return output() + errors(); }

private:
    QProcess mProcess;
    QString mOutput;
    QString mErrors;
};

// One counter of a line pair in /proc/net/snmp (per network namespace), such
// as ("Icmp", "OutEchoReps"); -1 when it is not there.
inline qint64 snmpCounter(const QString &protocol, const QString &name)
{
    QFile file(QStringLiteral("/proc/net/snmp"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
    const QString prefix = protocol + QLatin1Char(':');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith(prefix) || !lines.at(i + 1).startsWith(prefix))
            continue;
        const int column = lines.at(i).split(QLatin1Char(' ')).indexOf(name);
        return column < 0 ? -1 : lines.at(i + 1).split(QLatin1Char(' ')).value(column).toLongLong();
    }
    return -1;
}

#endif
