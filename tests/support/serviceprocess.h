#ifndef SERVICEPROCESS_H
#define SERVICEPROCESS_H

// The service binary run by a test, inside the test's namespaces: copied into
// a directory of its own (its log file goes beside it), run in the foreground
// with every message on its output, and stopped with SIGTERM, as a system
// stops it, when the object goes.
//
//     serviceProcess service;
//     QVERIFY(service.start());                    // returns once it listens
//     TunnelClient client;
//     QVERIFY(client.connectToService());
//     ...
//     QVERIFY(service.stop());                     // SIGTERM, exit code 0
//
// The service looks for its tools on the search path this gives it, then in
// /usr/sbin, /usr/bin, /sbin and /bin.

#include "tunnelclient.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

class serviceProcess
{
public:
    static constexpr int kWaitMs = 30000;

    ~serviceProcess() { stop(); }

    // Started with the given arguments; true once a client gets in.
    bool start(const QStringList &arguments = {QStringLiteral("-vvv")})
    {
        const QString binary = mDirectory.filePath(QStringLiteral("OrbisClientTunService"));
        if (!mDirectory.isValid() || !QFile::copy(QStringLiteral(ORBIS_SERVICE_BINARY), binary))
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
        mProcess.setProcessEnvironment(environment);
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mProcess.start(binary, arguments);
        if (!mProcess.waitForStarted(kWaitMs))
            return false;
        TunnelClient probe;
        return probe.connectToService(QLatin1String(TunnelClient::kServiceName), kWaitMs);
    }

    void send(int signo) { ::kill(pid_t(mProcess.processId()), signo); }

    // SIGTERM; true when the service ended with exit code 0 (also when it had
    // ended so before).
    bool stop()
    {
        if (mProcess.state() != QProcess::NotRunning) {
            send(SIGTERM);
            if (!mProcess.waitForFinished(kWaitMs)) {
                mProcess.kill();
                mProcess.waitForFinished(kWaitMs);
                return false;
            }
        }
        return mProcess.exitStatus() == QProcess::NormalExit && mProcess.exitCode() == 0;
    }

    QProcess &process() { return mProcess; }

    // The log file, beside the binary.
    QString logFile() const { return mDirectory.filePath(QStringLiteral("orbis_tun_service.log")); }

    // Everything the service has written so far.
    QByteArray output()
    {
        mOutput += mProcess.readAll();
        return mOutput;
    }

    bool waitForOutput(const QByteArray &text)
    {
        return QTest::qWaitFor([&] { return output().contains(text); }, kWaitMs);
    }

    // The service's resident memory, or -1.
    qint64 residentKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(mProcess.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

private:
    QTemporaryDir mDirectory;
    QProcess mProcess;
    QByteArray mOutput;
};

#endif
