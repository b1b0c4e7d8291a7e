#ifndef REALTOOLS_H
#define REALTOOLS_H

// Helpers for tests that use the real NetworkManager and resolvconf inside
// the test's own namespaces (the scripts beside this file say how). Each
// returns false and puts the reason in `error`, so that a missing tool fails
// the test loudly:
//
//     QString error;
//     QVERIFY2(realTools::startNetworkManager(error), qPrintable(error));

#include <QProcess>
#include <QString>
#include <QStringList>

namespace realTools {

inline bool runSupportScript(const QString &script, const QStringList &args, QString &error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(ORBIS_TEST_SUPPORT_DIR "/") + script, args);
    const bool finished = process.waitForFinished(60000);
    const QString output = QString::fromLocal8Bit(process.readAll());
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = script + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(" failed: ")
                + (output.isEmpty() ? process.errorString() : output);
        return false;
    }
    return true;
}

// NetworkManager on a private bus; nmcli (found on the search path) talks to it.
inline bool startNetworkManager(QString &error)
{
    return runSupportScript(QStringLiteral("nm-sandbox.sh"), {QStringLiteral("start")}, error);
}

inline bool stopNetworkManager(QString &error)
{
    return runSupportScript(QStringLiteral("nm-sandbox.sh"), {QStringLiteral("stop")}, error);
}

// Debian's resolvconf as /usr/sbin/resolvconf, records under /run/resolvconf.
inline bool installResolvconf(QString &error)
{
    return runSupportScript(QStringLiteral("resolvconf-sandbox.sh"),
                            {QStringLiteral("start"), QStringLiteral(ORBIS_BUILD_DIR)}, error);
}

// Runs a program to its end; true for exit code 0. Its standard output goes
// to `output` when given.
inline bool runProgram(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return false;
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput());
    return process.exitCode() == 0;
}

} // namespace realTools

#endif
