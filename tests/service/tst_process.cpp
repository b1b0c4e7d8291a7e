/*
 * Runs the tunnel service as a separate process and checks its observable behaviour: exit codes,
 * standard error and output, log contents, file modes and daemon state under /proc. Each test
 * builds an installation, which copies the built binary into a temporary directory. It may write a
 * service.ini next to the binary, starts the copy through installation::start, and waits on the
 * log or output with QTRY loops instead of fixed sleeps. The tests treat a caught SIGTERM in
 * /proc/<pid>/status as the sign that the service is up. Daemon tests take the pid from the fixed
 * pid file and reap the detached process through processEnded. verbosityMapping alone calls
 * verbosityToLogLevel from application.h inside this process.
 */
#include "application.h"

#include <QtTest>

#include <climits>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

const QString kBinaryName = QStringLiteral("OrbisClientTunService");
const QString kLogFileName = QStringLiteral("orbis_tun_service.log");
const QString kVersion = QStringLiteral("1.0.20-379-lin-64bit");
const QString kBanner = QStringLiteral("OrbisClient tunnel service version 1.0.20-379-d35a5z9a-lin-64bit, build with Qt ");
const QString kForegroundStarted = QStringLiteral("Started in application mode. Logging initiated.");
const QString kDaemonStarted = QStringLiteral("Started in daemon mode. Logging initiated.");
const QString kPidFile = QStringLiteral("/var/run/OrbisClientTunService.pid");
// The single timeout, 60 seconds, used for every wait and QTRY loop in this file.
constexpr int kWaitMs = 60000;

// An unopenable file gives a null, empty string, so polling a log that does not exist yet simply
// fails its contains() check until the file appears.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Parent directories are created first, so nested settings paths such as conf/daemon.ini can be
// written into a fresh temporary directory.
void writeText(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
// bits, so a regular rw-r--r-- file compares equal to 0644. The stat result is not checked, and
// the zero-initialised struct makes a missing file read as 0.
mode_t modeOf(const QString &path)
{
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

// Returns the trimmed text after "Name:". For example, a line "Umask:\t0022" with name Umask gives
// "0022". A missing process or field gives an empty string.
QString statusField(qint64 pid, const QString &name)
{
    const QStringList lines = readText(QStringLiteral("/proc/%1/status").arg(pid)).split(QLatin1Char('\n'));
    for (const QString &line : lines)
        if (line.startsWith(name + QLatin1Char(':')))
            return line.mid(name.size() + 1).trimmed();
    return QString();
}

// The service has installed its signal handling (and so logged its start) once
// it catches SIGTERM.
bool catchesSigterm(qint64 pid)
{
    // SigCgt is a hexadecimal mask in which bit n-1 stands for signal n. SIGTERM is 15, so bit 14
    // (0x4000) is tested. An empty or unreadable field parses as 0, which reads as not caught.
    return (statusField(pid, QStringLiteral("SigCgt")).toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
}

// The test is the namespace's first process, so the detached service is its
// child and is reaped here; without that, a gone or zombie process counts.
bool processEnded(qint64 pid)
{
    int status = 0;
    // WNOHANG returns the pid once the child is reaped, 0 while it still runs, and -1 when it is
    // not a child of this process or was already reaped. In the last case /proc decides.
    const pid_t reaped = ::waitpid(pid_t(pid), &status, WNOHANG);
    if (reaped == pid)
        return true;
    if (reaped == 0)
        return false;
    const QString stat = readText(QStringLiteral("/proc/%1/stat").arg(pid));
    // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command name,
    // and Z marks a zombie. An empty read means the process entry is gone.
    return stat.isEmpty() || stat.section(QLatin1Char(')'), 1).trimmed().startsWith(QLatin1Char('Z'));
}

// A copy of the service binary in a directory of its own, so that service.ini
// and the log file are the test's.
class installation
{
public:
    // An empty subdirectory puts the binary directly in the temporary root. Otherwise the root
    // becomes the start directory and the binary lives one level below it, as in "bin".
    explicit installation(const QString &binarySubdirectory = QString())
    {
        mBinaryDirectory = binarySubdirectory.isEmpty() ? mRoot.path() : mRoot.path() + "/" + binarySubdirectory;
        QDir().mkpath(mBinaryDirectory);
        QFile::copy(QStringLiteral(ORBIS_SERVICE_BINARY), binary());
    }

    QString root() const { return mRoot.path(); }
    QString binary() const { return mBinaryDirectory + "/" + kBinaryName; }
    QString binaryDirectory() const { return mBinaryDirectory; }
    // Reads the log under its default name in the binary's directory. A log configured elsewhere
    // has to be read with readText.
    QString log() const { return readText(mBinaryDirectory + "/" + kLogFileName); }
    bool hasLog() const { return QFileInfo::exists(mBinaryDirectory + "/" + kLogFileName); }

    // QT_MESSAGE_PATTERN and QT_LOGGING_RULES are removed so the host environment cannot change
    // the line format or the filtering that the tests match against. The working directory is the
    // temporary root, not the binary's directory. Relative arguments and a relative program such
    // as "bin/OrbisClientTunService" are therefore taken from the root.
    void start(QProcess &process, const QStringList &arguments, const QString &program = QString()) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
        environment.remove(QStringLiteral("QT_LOGGING_RULES"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(mRoot.path());
        process.start(program.isEmpty() ? binary() : program, arguments);
    }

private:
    // Owns the whole test tree: the copied binary, settings and default log are deleted when the
    // installation goes out of scope.
    QTemporaryDir mRoot;
    QString mBinaryDirectory;
};

} // namespace

class tst_process : public QObject
{
    Q_OBJECT

private slots:
    void verbosityMapping_data();
    void verbosityMapping();
    void earlyExits_data();
    void earlyExits();
    void logThresholds_data();
    void logThresholds();
    void reactsToSignals_data();
    void reactsToSignals();
    void startsWithAFreshLog();
    void logFileFromSettings_data();
    void logFileFromSettings();
    void daemonMode_data();
    void daemonMode();

private:
    void stop(QProcess &process);
};

// terminate() sends SIGTERM, so this exercises the service's own shutdown path. Callers check the
// exit code themselves.
void tst_process::stop(QProcess &process)
{
    process.terminate();
    QVERIFY(process.waitForFinished(kWaitMs));
}

// Maps 0 to fatal and steps up one level per value up to 4 (debug). Negative values and values
// above 4, including both int extremes, also map to debug.
void tst_process::verbosityMapping_data()
{
    QTest::addColumn<int>("verbosity");
    QTest::addColumn<int>("level");

    QTest::newRow("INT_MIN") << INT_MIN << int(QtDebugMsg);
    QTest::newRow("-1") << -1 << int(QtDebugMsg);
    QTest::newRow("0") << 0 << int(QtFatalMsg);
    QTest::newRow("1") << 1 << int(QtCriticalMsg);
    QTest::newRow("2") << 2 << int(QtWarningMsg);
    QTest::newRow("3") << 3 << int(QtInfoMsg);
    QTest::newRow("4") << 4 << int(QtDebugMsg);
    QTest::newRow("5") << 5 << int(QtDebugMsg);
    QTest::newRow("INT_MAX") << INT_MAX << int(QtDebugMsg);
}

void tst_process::verbosityMapping()
{
    QFETCH(int, verbosity);
    QFETCH(int, level);

    // Pure function check in this process: no service is started for these rows.
    QCOMPARE(int(verbosityToLogLevel(verbosity)), level);
}

void tst_process::earlyExits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("inStandardError");

    // Fragments of the help text. Each one must appear somewhere in standard error, so the column
    // layout of the options is checked too.
    const QStringList help{QStringLiteral("Usage: "), QStringLiteral("OrbisClient tunnel service"),
                           QStringLiteral("-V, --version            Prints version and exit."),
                           QStringLiteral("-c, --config <filename>  Set configuration file name"),
                           QStringLiteral("-D, --daemon             Daemon mode. Run in the background.")};

    QTest::newRow("--version") << QStringList{"--version"} << 0 << QStringList{kVersion + "\n"};
    // -V ends the run with the version even though -D also asks for daemon mode.
    QTest::newRow("-V") << QStringList{"-V", "-D"} << 0 << QStringList{kVersion + "\n"};
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 1
                                    << QStringList{"Unknown option 'bogus'.\n"} + help;
    // An unknown option outranks --version: exit code 1 and help instead of the version.
    QTest::newRow("--version with an unknown option") << QStringList{"--version", "-x"} << 1
                                                      << QStringList{"Unknown option 'x'.\n"} + help;
    QTest::newRow("-c without a value") << QStringList{"-c"} << 1 << QStringList{"Missing value after '-c'.\n"} + help;
    QTest::newRow("-h") << QStringList{"-h"} << 0 << help;
    // --help outranks --version regardless of their order.
    QTest::newRow("--help with --version") << QStringList{"--version", "--help"} << 0 << help;
}

// The early paths end before the log is opened: their texts go to standard error.
void tst_process::earlyExits()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, inStandardError);

    installation service;
    QProcess process;
    service.start(process, arguments);
    QVERIFY(process.waitForFinished(kWaitMs));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString standardError = QString::fromUtf8(process.readAllStandardError());
    for (const QString &text : inStandardError)
        QVERIFY2(standardError.contains(text), qPrintable(standardError));
    // Only the version rows require exact output. Every other path must not print the version at
    // all.
    if (inStandardError == QStringList{kVersion + "\n"})
        QCOMPARE(standardError, kVersion + "\n");
    else
        QVERIFY(!standardError.contains(kVersion));
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    // No log file may exist, which shows these paths end before logging is set up.
    QVERIFY(!service.hasLog());
}

void tst_process::logThresholds_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("bannerOnStdout");
    QTest::addColumn<bool>("bannerInFile");

    // A null string, unlike "", makes the test skip writing service.ini entirely (the isNull check
    // below).
    const QString none;
    QTest::newRow("no -v") << none << QStringList() << false << true;
    QTest::newRow("-vv") << none << QStringList{"-vv"} << false << true;
    QTest::newRow("-vvv") << none << QStringList{"-vvv"} << true << true;
    QTest::newRow("-v --verbose -v") << none << QStringList{"-v", "--verbose", "-v"} << true << true;
    QTest::newRow("-vvvvv") << none << QStringList{"-vvvvv"} << true << true;
    QTest::newRow("--help-all") << none << QStringList{"--help-all"} << false << true;
    // A nonzero verbose setting replaces the -v count. Zero or a non-numeric value leaves the
    // command line's count in force.
    QTest::newRow("verbose=3 without -v") << "verbose=3\n" << QStringList() << true << true;
    QTest::newRow("verbose=2 over -vvv") << "verbose=2\n" << QStringList{"-vvv"} << false << true;
    QTest::newRow("verbose=0 falls back to -vvv") << "verbose=0\n" << QStringList{"-vvv"} << true << true;
    QTest::newRow("verbose not numeric") << "verbose=loud\n" << QStringList{"-vvv"} << true << true;
    QTest::newRow("verbose=-1") << "verbose=-1\n" << QStringList() << true << true;
    // journalVerbose limits what reaches the file: 0 and 2 keep the info banner out, while 3 and
    // -1 (debug, per the mapping above) let it in.
    QTest::newRow("journalVerbose=0") << "verbose=3\njournalVerbose=0\n" << QStringList() << true << false;
    QTest::newRow("journalVerbose=2") << "verbose=3\njournalVerbose=2\n" << QStringList() << true << false;
    QTest::newRow("journalVerbose=3") << "journalVerbose=3\n" << QStringList() << false << true;
    QTest::newRow("journalVerbose=-1") << "verbose=3\njournalVerbose=-1\n" << QStringList() << true << true;
}

// The banner is an info line: it shows where the threshold lets info through.
// Each message is written to the file before standard output, so once the
// second banner line is seen in the later channel, the first one is final in both.
void tst_process::logThresholds()
{
    QFETCH(QString, settings);
    QFETCH(QStringList, arguments);
    QFETCH(bool, bannerOnStdout);
    QFETCH(bool, bannerInFile);

    installation service;
    if (!settings.isNull())
        writeText(service.binaryDirectory() + "/service.ini", settings);
    QProcess process;
    service.start(process, arguments);
    QString standardOutput;
    // readAllStandardOutput drains QProcess's buffer, so each QTRY retry appends into
    // standardOutput instead of rereading. When the banner goes only to the file, the log is
    // polled instead.
    if (bannerOnStdout)
        QTRY_VERIFY_WITH_TIMEOUT((standardOutput += process.readAllStandardOutput()).contains(kForegroundStarted),
                                 kWaitMs);
    else
        QTRY_VERIFY_WITH_TIMEOUT(service.log().contains(kForegroundStarted), kWaitMs);
    // Collects whatever arrived after the wait ended, so the checks below see all output up to
    // this point.
    standardOutput += process.readAllStandardOutput();

    QCOMPARE(standardOutput.contains(kBanner), bannerOnStdout);
    QCOMPARE(service.log().contains(kBanner), bannerInFile);
    QCOMPARE(service.log().contains(kForegroundStarted), bannerInFile);
    stop(process);
}

void tst_process::reactsToSignals_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("stops");

    QTest::newRow("SIGTERM") << int(SIGTERM) << "Got SIGTERM, exiting..." << true;
    QTest::newRow("SIGINT") << int(SIGINT) << "Got SIGINT, exiting..." << true;
    // SIGHUP is only logged. The service keeps running, which the test checks before stopping it.
    QTest::newRow("SIGHUP") << int(SIGHUP) << "Got SIGHUP" << false;
}

void tst_process::reactsToSignals()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, line);
    QFETCH(bool, stops);

    installation service;
    // journalVerbose=3 lets the warning and info lines this test inspects into the log file.
    writeText(service.binaryDirectory() + "/service.ini", QStringLiteral("journalVerbose=3\n"));
    QProcess process;
    service.start(process, {});
    QVERIFY(process.waitForStarted(kWaitMs));
    // Until the handlers are installed, any of these signals would take its default action and end
    // the process without a log line.
    QTRY_VERIFY_WITH_TIMEOUT(catchesSigterm(process.processId()), kWaitMs);

    ::kill(pid_t(process.processId()), signalNumber);
    if (!stops) {
        QTRY_VERIFY_WITH_TIMEOUT(service.log().contains(line), kWaitMs);
        QCOMPARE(process.state(), QProcess::Running);
        QVERIFY(!service.log().contains(QStringLiteral("stopped")));
        return stop(process);
    }
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // The log ends with a newline, so the last split element is empty. The two before it are the
    // signal's warning and the final stopped line, e.g. [..., "<time> Warning   Got SIGINT,
    // exiting...", "<time> Info      ... stopped (application mode).", ""].
    const QStringList lines = service.log().split(QLatin1Char('\n'));
    QCOMPARE(lines.last(), QString());
    QVERIFY2(lines.at(lines.size() - 3).endsWith(" Warning   " + line), qPrintable(service.log()));
    QVERIFY(lines.at(lines.size() - 2).endsWith(" Info      OrbisClient tunnel service stopped (application mode)."));
}

void tst_process::startsWithAFreshLog()
{
    installation service;
    // Two runs share one installation, so both would write the same default log. Each start must
    // truncate it, leaving one started and one stopped line.
    for (int run = 0; run < 2; ++run) {
        QProcess process;
        service.start(process, {});
        QVERIFY(process.waitForStarted(kWaitMs));
        QTRY_VERIFY_WITH_TIMEOUT(catchesSigterm(process.processId()), kWaitMs);
        stop(process);
        QCOMPARE(process.exitCode(), 0);
    }

    const QString log = service.log();
    QCOMPARE(log.count(kForegroundStarted), 1);
    QCOMPARE(log.count(QStringLiteral("service stopped")), 1);
    QVERIFY(log.endsWith(QStringLiteral("service stopped (application mode).\n")));
}

void tst_process::logFileFromSettings_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("expectedPath");

    // %1 stands for the test's directory; the binary lies in %1/bin.
    QTest::newRow("absolute path, directory created")
        << QStringList() << "logFile=%1/orbisclient/service.log" << "%1/orbisclient/service.log";
    QTest::newRow("absolute path in daemon mode")
        << QStringList{"-D"} << "logFile=%1/orbisclient/service.log" << "%1/orbisclient/service.log";
    QTest::newRow("relative path from the binary's directory")
        << QStringList() << "logFile=logs/service.log" << "%1/bin/logs/service.log";
    // An empty logFile value behaves like an absent one: the default name in the binary's
    // directory.
    QTest::newRow("empty value") << QStringList() << "logFile=" << "%1/bin/orbis_tun_service.log";
    QTest::newRow("absent") << QStringList() << "journalVerbose=3" << "%1/bin/orbis_tun_service.log";
}

void tst_process::logFileFromSettings()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setting);
    QFETCH(QString, expectedPath);

    installation service(QStringLiteral("bin"));
    // QString::replace works in place, so expectedPath and setting now hold absolute paths under
    // this run's temporary root.
    const QString path = expectedPath.replace("%1", service.root());
    writeText(service.binaryDirectory() + "/service.ini", setting.replace("%1", service.root()) + "\n");
    // Only the daemon row passes arguments, so a non-empty list means daemon mode.
    const bool daemon = !arguments.isEmpty();
    QProcess process;
    service.start(process, arguments);
    if (daemon)
        QVERIFY(process.waitForFinished(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(readText(path).contains(daemon ? kDaemonStarted : kForegroundStarted), kWaitMs);
    QCOMPARE(modeOf(path), mode_t(0644));
    // A custom log path must take the place of the default log, not add to it.
    if (path != service.binaryDirectory() + "/" + kLogFileName)
        QVERIFY(!service.hasLog());

    if (!daemon)
        return stop(process);
    // The detached daemon is not the QProcess child, so its pid comes from the pid file and
    // SIGTERM is sent by hand.
    const qint64 pid = readText(kPidFile).trimmed().toLongLong();
    QTRY_VERIFY_WITH_TIMEOUT(catchesSigterm(pid), kWaitMs);
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(pid), kWaitMs);
    QVERIFY(readText(path).endsWith(" Info      OrbisClient tunnel service stopped (daemon mode).\n"));
}

void tst_process::daemonMode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("settingsPath");
    QTest::addColumn<bool>("bannerInFile");

    // Started as bin/OrbisClientTunService from the test's directory: the
    // settings and the log are looked for in bin/.
    QTest::newRow("settings next to the binary") << QStringList{"-D"} << "bin/service.ini" << true;
    // A relative -c names a file below the start directory, although the daemon
    // works in / by the time it reads the settings.
    QTest::newRow("relative -c") << QStringList{"-c", "conf/daemon.ini", "--daemon"} << "conf/daemon.ini" << false;
}

void tst_process::daemonMode()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, settingsPath);
    QFETCH(bool, bannerInFile);

    installation service(QStringLiteral("bin"));
    writeText(service.binaryDirectory() + "/service.ini", QStringLiteral("journalVerbose=3\n"));
    // A service.ini in the start directory with journalVerbose=0 would hide the banner. Its
    // presence shows that settings are not taken from where the service was started.
    writeText(service.root() + "/service.ini", QStringLiteral("journalVerbose=0\n"));
    if (settingsPath != "bin/service.ini")
        writeText(service.root() + "/" + settingsPath, QStringLiteral("journalVerbose=2\n"));
    // Removing a stale pid file ensures the regular-expression wait below sees this daemon's pid,
    // not one left from an earlier run.
    QFile::remove(kPidFile);
    QProcess starter;
    service.start(starter, arguments, "bin/" + kBinaryName);
    QVERIFY(starter.waitForFinished(kWaitMs));
    QCOMPARE(starter.exitStatus(), QProcess::NormalExit);
    QCOMPARE(starter.exitCode(), 0);
    QCOMPARE(starter.readAllStandardOutput(), QByteArray());

    // Waits for a complete file, digits followed by exactly one newline, so a file still being
    // written is not parsed.
    QTRY_VERIFY_WITH_TIMEOUT(QRegularExpression("^[0-9]+\n$").match(readText(kPidFile)).hasMatch(), kWaitMs);
    const qint64 pid = readText(kPidFile).trimmed().toLongLong();
    // A different pid shows that the daemon forked away from the process that was started.
    QVERIFY(pid != starter.processId());
    QCOMPARE(modeOf(kPidFile), mode_t(0644));
    // /proc/<pid>/exe ties the pid in the shared pid file to this test's copy of the binary.
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath(),
             QFileInfo(service.binary()).canonicalFilePath());
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).canonicalFilePath(), QStringLiteral("/"));
    // Files the tools it runs create must not be world-writable.
    QCOMPARE(statusField(pid, QStringLiteral("Umask")), QStringLiteral("0022"));
    QTRY_VERIFY_WITH_TIMEOUT(catchesSigterm(pid), kWaitMs);

    QCOMPARE(service.log().contains(kDaemonStarted), bannerInFile);
    QCOMPARE(modeOf(service.binaryDirectory() + "/" + kLogFileName), mode_t(0644));
    // The daemon must still be running after all the checks above, before it is signalled.
    QVERIFY(!processEnded(pid));

    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(pid), kWaitMs);
    QVERIFY(service.log().contains(" Warning   Got SIGTERM, exiting...\n"));
    QCOMPARE(service.log().endsWith(" Info      OrbisClient tunnel service stopped (daemon mode).\n"), bannerInFile);
    // After shutdown the pid file still holds the daemon's pid followed by a newline.
    QCOMPARE(readText(kPidFile), QStringLiteral("%1\n").arg(pid));
}

// QTEST_GUILESS_MAIN gives the test a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_process)
#include "tst_process.moc"
