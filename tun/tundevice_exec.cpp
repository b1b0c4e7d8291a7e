#include "tundevice.h"

#include <QDebug>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

namespace {

// A tool ends with the service. One that lived on after the service was
// killed could still make its change once the next run has taken back what
// this one recorded, and nothing would ever remove it.
class toolProcess : public QProcess
{
public:
    explicit toolProcess(QObject *parent) : QProcess(parent), mServicePid(::getpid()) {}

protected:
    // Runs in the child between fork and exec.
    void setupChildProcess() override
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The service may have ended before the request took hold.
        if (::getppid() != mServicePid)
            ::_exit(127);
    }

private:
    const pid_t mServicePid;
};

// How a run is shown in the log and what it hands back; the three runner
// variants differ only in these.
struct runRequest
{
    QStringList args;
    bool hasInput = false;
    QString input;
    // Set for a batch of lines: the log names their number instead of
    // showing them all.
    int inputLines = -1;
    // Set for the query variant: LANG=C only, standard output handed back.
    QString *output = nullptr;
    // Set for a batch: standard error handed back once the program ended.
    QString *errorOutput = nullptr;
    int timeoutMs = tunDevice::kCommandTimeoutMs;
};

QString commandLineText(const QStringList &args)
{
    QStringList shown;
    for (const QString &arg : args)
        shown << (arg.contains(QLatin1Char(' ')) ? QLatin1Char('"') + arg + QLatin1Char('"') : arg);
    return shown.join(QLatin1Char(' '));
}

QByteArray upToFirstZero(const QByteArray &data)
{
    const int zero = data.indexOf('\0');
    return zero < 0 ? data : data.left(zero);
}

bool isBatch(const runRequest &request)
{
    return request.inputLines >= 0;
}

void logStart(const runRequest &request, const QString &commandLine)
{
    QDebug line = qDebug().noquote().nospace();
    line << "Starting command:\n" << commandLine;
    if (isBatch(request))
        line << "\n\nwith " << request.inputLines << " lines of input";
    else if (request.hasInput)
        line << "\n\nwith additional data:\n" << request.input;
}

// Starts the failure line shared by the time-out, crash and error-code cases:
// command line and input are printed quoted, so control characters stay visible.
QDebug executedCommand(const runRequest &request, const QString &commandLine)
{
    QDebug line = qCritical().nospace();
    line << "Executed command:\n" << commandLine;
    if (isBatch(request))
        line << "\n\nwith " << request.inputLines << " lines of input";
    else if (request.hasInput)
        line << "\n\nwith additional data:\n" << request.input;
    return line;
}

void logTimeout(const runRequest &request, const QString &commandLine, QProcess::ProcessState state)
{
    QDebug line = executedCommand(request, commandLine);
    line << "\n\nwasn't finished in reasonable amount of time";
    if (request.hasInput && !request.output)
        line << " (" << state << ")";
}

void logErrorCode(const runRequest &request, const QString &commandLine, int exitCode,
                  const QByteArray &standardOutputData, const QString &standardError)
{
    executedCommand(request, commandLine) << "\n\nfinished with error code (" << exitCode << ")";
    const QString standardOutput = QString::fromLocal8Bit(upToFirstZero(standardOutputData));
    if (!standardOutput.isEmpty())
        qCritical().noquote().nospace() << "stdout:\n" << standardOutput;
    if (!standardError.isEmpty())
        qCritical().noquote().nospace() << "stderr:\n" << standardError;
}

// Runs the program synchronously and judges it: true only for a normal exit
// with code 0 within the time limit.
bool runCommand(runRequest request, QObject *parent)
{
    toolProcess process(parent);
    if (request.args.isEmpty())
        return false;
    const QString commandLine = commandLineText(request.args);
    if (request.output) {
        QProcessEnvironment environment = process.processEnvironment();
        environment.remove(QStringLiteral("LANG"));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        process.setProcessEnvironment(environment);
    }
    const QString program = request.args.takeFirst();

    logStart(request, commandLine);

    process.start(program, request.args, QIODevice::ReadWrite);
    // A missing or non-executable program never runs; without this check the
    // process library's leftover exit state would be judged instead.
    if (!process.waitForStarted(request.timeoutMs)) {
        qCritical().noquote().nospace()
            << "Unable to start " << program << " (" << process.errorString() << ")";
        return false;
    }
    // A tool that reads its standard input sees its end at once rather than
    // waiting out the time limit.
    if (request.hasInput)
        process.write(request.input.toLocal8Bit());
    process.closeWriteChannel();

    if (!process.waitForFinished(request.timeoutMs) && process.state() != QProcess::NotRunning) {
        logTimeout(request, commandLine, process.state());
        process.kill();
        process.waitForFinished(request.timeoutMs);
        return false;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        executedCommand(request, commandLine) << (request.output ? "\n\n crashed" : "\n\ncrashed");
        return false;
    }
    const QByteArray standardOutput = process.readAllStandardOutput();
    const QString standardError = QString::fromLocal8Bit(upToFirstZero(process.readAllStandardError()));
    if (request.errorOutput)
        *request.errorOutput = standardError;
    if (process.exitCode() != 0) {
        logErrorCode(request, commandLine, process.exitCode(), standardOutput, standardError);
        return false;
    }
    if (!request.output) {
        qDebug().noquote().nospace() << "Command finished successfully";
        return true;
    }
    *request.output = QString::fromUtf8(upToFirstZero(standardOutput));
    qDebug().noquote().nospace() << "Command finished successfully with output:\n" << *request.output;
    return true;
}

} // namespace

bool tunDevice::execCmd(QStringList args, QObject *parent, int timeoutMs)
{
    runRequest request;
    request.args = args;
    request.timeoutMs = timeoutMs;
    return runCommand(request, parent);
}

bool tunDevice::execCmdWithInput(QStringList args, QString input, QObject *parent, int timeoutMs)
{
    runRequest request;
    request.args = args;
    request.hasInput = true;
    request.input = input;
    request.timeoutMs = timeoutMs;
    return runCommand(request, parent);
}

bool tunDevice::execCmdWithInputOutput(QStringList args, QString input, QString &output,
                                       QObject *parent, int timeoutMs)
{
    runRequest request;
    request.args = args;
    request.hasInput = true;
    request.input = input;
    request.output = &output;
    request.timeoutMs = timeoutMs;
    return runCommand(request, parent);
}

bool tunDevice::execCmdWithLines(QStringList args, QStringList lines, QString &errorOutput, QObject *parent,
                                 int timeoutMs)
{
    runRequest request;
    request.args = args;
    request.hasInput = true;
    for (const QString &line : qAsConst(lines))
        request.input += line + QLatin1Char('\n');
    request.inputLines = lines.size();
    request.errorOutput = &errorOutput;
    request.timeoutMs = timeoutMs;
    return runCommand(request, parent);
}
