// The Debian package as an admin gets it: built from this build tree by cpack,
// judged by lintian, and laid over private overlays of /usr, /etc, /var and
// /opt inside the test's namespaces (tests/support/package-sandbox.sh). There
// the unit passes systemd-analyze verify, and the installed service, started
// with the unit's own ExecStart line, reads the installed settings, logs to
// /var/log, serves orbis-tunctl check and writes nothing below /usr, /etc or
// /opt.

#include <QtTest>

#include <signal.h>

namespace {

// The .deb is found by the glob "<this name>_*.deb" in the cpack output directory, so this must
// match the package name cpack writes.
const QString kPackageName = QStringLiteral("orbisclient-tunservice");
const QString kUnit = QStringLiteral("/lib/systemd/system/orbisclient-tunservice.service");
const QString kSettings = QStringLiteral("/etc/orbisclient/service.ini");
const QString kLog = QStringLiteral("/var/log/orbisclient/orbis_tun_service.log");
const QString kTool = QStringLiteral("/usr/bin/orbis-tunctl");
// installedServiceRuns waits for the running service to create this path, then checks its owner,
// group and mode.
const QString kSocket = QStringLiteral("/tmp/orbistuncmdint");
// Awaited in the log file while the service starts, and looked for again on the service's standard
// output after it stops.
const QString kStarted = QStringLiteral("Started in application mode. Logging initiated.");
// The search path systemd gives a service.
const QString kServicePath = QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
// cpack and lintian on a machine shared by several builds: generous.
constexpr int kWaitMs = 300000;

struct commandRun
{
    int exitCode = -1; // -1 when it did not start, crashed or did not finish in time
    QString output;    // standard output and error
};

// Merged channels keep standard output and error in one stream, in the order written. On timeout
// or crash the process is killed and exitCode stays -1. Whatever it printed is still read, so
// failure messages show it.
commandRun runCommand(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    commandRun run;
    if (process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    else
        process.kill();
    // After a kill, this wait reaps the process so the read below gets the rest of its output.
    // After a normal finish it returns at once.
    process.waitForFinished(kWaitMs);
    run.output = QString::fromLocal8Bit(process.readAll());
    // When the program never ran, its output is empty; appending the error string puts the cause
    // into the failure message.
    if (process.error() == QProcess::FailedToStart)
        run.output += program + QStringLiteral(": ") + process.errorString();
    return run;
}

QString readText(const QString &path)
{
    QFile file(path);
    // An unreadable or missing file gives an empty string. The QTRY loop in installedServiceRuns
    // then keeps polling instead of failing while the log does not exist yet.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What was written below a directory since package-sandbox.sh laid its
// overlay: the overlay's upper layer, one line per entry with type, size, mode
// and modification time, sorted.
QStringList writtenBelow(const QString &directory)
{
    // The overlay's name has the directory's slashes turned into underscores, e.g. "/usr" gives
    // "/run/orbis-overlay/_usr/upper".
    const QString upper = QStringLiteral("/run/orbis-overlay/") + QString(directory).replace(QLatin1Char('/'), QLatin1Char('_'))
                          + QStringLiteral("/upper");
    // -mindepth 1 leaves out the upper directory itself. %P makes each path relative, e.g.
    // "sbin/OrbisClientTunService". Keeping size, mode and time in the line lets a before/after
    // comparison catch files that were changed, not only files that were added.
    QStringList lines = runCommand(QStringLiteral("find"), {upper, QStringLiteral("-mindepth"), QStringLiteral("1"),
                                                            QStringLiteral("-printf"), QStringLiteral("%P %y %s %m %T@\\n")})
                            .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // find lists entries in directory order; sorting makes two snapshots comparable as lists.
    lines.sort();
    return lines;
}

// Reduces writtenBelow lines to their first space-separated field, the relative path.
QStringList paths(const QStringList &entries)
{
    QStringList result;
    for (const QString &entry : entries)
        result.append(entry.section(QLatin1Char(' '), 0, 0));
    return result;
}

// The value of the first "Key=" line of a unit file.
QString unitValue(const QString &unitText, const QString &key)
{
    // The key must be followed directly by '=', so "Exec" does not match "ExecStart=". For
    // "ExecStart= /a/b -x " this returns "/a/b -x". Only the first such line in the text counts,
    // whatever its section.
    for (const QString &line : unitText.split(QLatin1Char('\n')))
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1).trimmed();
    // No match gives an empty string, which leaves execStart empty and fails installedServiceRuns
    // at its first check.
    return QString();
}

} // namespace

// initTestCase builds and installs the package once. The other slots depend on mPackage and the
// sandbox install it leaves. installedServiceRuns also adds a group and writes below /var, so it
// changes that shared state.
class tst_package : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void lintianFindsNoErrors();
    void fileList();
    void controlFields_data();
    void controlFields();
    void unitVerifies();
    void installedServiceRuns();

private:
    // Receives cpack's output; the .deb lasts as long as the test object.
    QTemporaryDir mBuildDirectory;
    QString mPackage;
};

void tst_package::initTestCase()
{
    QVERIFY(mBuildDirectory.isValid());
    // -B sends cpack's output into the temporary directory rather than the build tree.
    const commandRun cpack = runCommand(QStringLiteral("cpack"), {QStringLiteral("--config"), QStringLiteral(ORBIS_CPACK_CONFIG),
                                                                  QStringLiteral("-G"), QStringLiteral("DEB"),
                                                                  QStringLiteral("-B"), mBuildDirectory.path()});
    QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.output));
    const QStringList packages = QDir(mBuildDirectory.path()).entryList({kPackageName + QStringLiteral("_*.deb")}, QDir::Files);
    // A second matching file would make mPackage ambiguous, so the count must be exactly one.
    QCOMPARE(packages.size(), 1);
    mPackage = mBuildDirectory.filePath(packages.first());

    // Lays the package into the overlays. The checks on /usr, /etc and the unit below rely on
    // these installed files.
    const commandRun install = runCommand(QStringLiteral(ORBIS_TEST_SUPPORT_DIR "/package-sandbox.sh"),
                                          {QStringLiteral("install"), mPackage});
    QVERIFY2(install.exitCode == 0, qPrintable(install.output));
}

void tst_package::lintianFindsNoErrors()
{
    const commandRun lintian = runCommand(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), mPackage});
    QVERIFY2(lintian.exitCode == 0, qPrintable(lintian.output));
    // An "E: " line fails the test even when lintian exits with 0.
    QVERIFY2(!lintian.output.contains(QRegularExpression(QStringLiteral("^E: "), QRegularExpression::MultilineOption)),
             qPrintable(lintian.output));
}

// Exactly these files, nothing else below /usr or anywhere; directories aside.
void tst_package::fileList()
{
    const commandRun contents = runCommand(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), mPackage});
    QCOMPARE(contents.exitCode, 0);
    QStringList files;
    for (const QString &line : contents.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // dpkg-deb prints tar-style columns padded with spaces. Collapsing the spaces yields mode,
        // owner/group, size, date, time and path.
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        QVERIFY2(fields.size() == 6, qPrintable(line));
        QCOMPARE(fields.at(1), QStringLiteral("root/root"));
        // Only mode and path are kept, so size or date changes do not matter. Directories are left
        // out entirely.
        if (!fields.at(0).startsWith(QLatin1Char('d')))
            files.append(fields.at(0) + QLatin1Char(' ') + fields.at(5));
    }
    files.sort();
    // QCOMPARE needs this list in sorted order. "-rw-r--r--" lines come before "-rwxr-xr-x" ones
    // because '-' sorts below 'x'.
    const QStringList expected{
        QStringLiteral("-rw-r--r-- ./etc/orbisclient/service.ini"),
        QStringLiteral("-rw-r--r-- ./lib/systemd/system/orbisclient-tunservice.service"),
        QStringLiteral("-rw-r--r-- ./usr/share/doc/orbisclient-tunservice/README.md"),
        QStringLiteral("-rw-r--r-- ./usr/share/doc/orbisclient-tunservice/changelog.gz"),
        QStringLiteral("-rw-r--r-- ./usr/share/doc/orbisclient-tunservice/copyright"),
        QStringLiteral("-rwxr-xr-x ./usr/bin/orbis-tunctl"),
        QStringLiteral("-rwxr-xr-x ./usr/sbin/OrbisClientTunService"),
    };
    QCOMPARE(files, expected);
}

void tst_package::controlFields_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("pattern");

    // "--field" rows get the package path inserted by controlFields; "PACKAGE" marks where it goes
    // in the other rows.
    const QStringList field{QStringLiteral("--field")};
    // The anchors and the newline require the whole output to be exactly this one value.
    QTest::newRow("Package") << field + QStringList{"Package"} << "^orbisclient-tunservice\n$";
    // Each lookahead starts at the beginning, so every dependency must appear somewhere in the
    // field, in any order. libqt5core5a must carry a ">= 5.15" constraint.
    QTest::newRow("Depends: shared libraries and iproute2")
        << field + QStringList{"Depends"} << "^(?=.*\\biproute2\\b)(?=.*\\blibqt5core5a \\(>= 5\\.15)(?=.*\\blibqt5network5\\b)(?=.*\\blibc6\\b)";
    QTest::newRow("Recommends: one DNS back-end")
        << field + QStringList{"Recommends"} << "^network-manager \\| resolvconf \\| openresolv\n$";
    QTest::newRow("Section") << field + QStringList{"Section"} << "^net\n$";
    QTest::newRow("settings are a conffile")
        << QStringList{"--info"} + QStringList{"PACKAGE", "conffiles"} << "^/etc/orbisclient/service.ini\n$";
    // Each maintainer script must exist and begin with a sh shebang; only its first line is
    // checked.
    for (const char *script : {"postinst", "prerm", "postrm"})
        QTest::newRow(script) << QStringList{"--info", "PACKAGE", script} << "^#!/bin/sh\n";
}

void tst_package::controlFields()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, pattern);

    // "dpkg-deb --field X.deb Package" takes the package before the field names.
    if (arguments.first() == QStringLiteral("--field"))
        arguments.insert(1, mPackage);
    else
        arguments.replaceInStrings(QStringLiteral("PACKAGE"), mPackage);
    const commandRun run = runCommand(QStringLiteral("dpkg-deb"), arguments);
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY2(QRegularExpression(pattern).match(run.output).hasMatch(), qPrintable(run.output));
}

// The unit as installed, with the installed binary in place.
void tst_package::unitVerifies()
{
    const commandRun verify = runCommand(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), kUnit});
    QVERIFY2(verify.exitCode == 0, qPrintable(verify.output));
    // Warnings can come with exit status 0 and name the unit file, so any mention of its file name
    // counts as a failure.
    QVERIFY2(!verify.output.contains(QFileInfo(kUnit).fileName()), qPrintable(verify.output));
}

void tst_package::installedServiceRuns()
{
    // The log checks below read kLog, so the installed settings must point logFile at it.
    QCOMPARE(QSettings(kSettings, QSettings::IniFormat).value(QStringLiteral("logFile")).toString(), kLog);
    // The group the package's postinst creates (the sandbox runs no maintainer script).
    const commandRun groupadd = runCommand(QStringLiteral("groupadd"), {QStringLiteral("--system"), QStringLiteral("orbisclient")});
    QVERIFY2(groupadd.exitCode == 0, qPrintable(groupadd.output));
    const QStringList usrBefore = writtenBelow(QStringLiteral("/usr"));
    const QStringList etcBefore = writtenBelow(QStringLiteral("/etc"));
    // The installed binary is already in /usr's upper layer before the service runs. /var's layer
    // must be empty, so every /var entry found later comes from the service.
    QVERIFY2(paths(usrBefore).contains(QStringLiteral("sbin/OrbisClientTunService")),
             qPrintable(usrBefore.join(QLatin1Char('\n'))));
    QVERIFY(writtenBelow(QStringLiteral("/var")).isEmpty());

    // Quoted arguments stay whole. The first word is the program.
    const QStringList execStart = QProcess::splitCommand(unitValue(readText(kUnit), QStringLiteral("ExecStart")));
    QVERIFY(!execStart.isEmpty());
    QProcess service;
    // An empty environment with only PATH set, so the service gets none of the test's variables.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), kServicePath);
    service.setProcessEnvironment(environment);
    service.setWorkingDirectory(QStringLiteral("/"));
    service.start(execStart.first(), execStart.mid(1));
    QVERIFY2(service.waitForStarted(kWaitMs), qPrintable(service.errorString()));
    // readText stays empty until the log exists, so this polls for both conditions up to kWaitMs.
    QTRY_VERIFY_WITH_TIMEOUT(readText(kLog).contains(kStarted) && QFileInfo::exists(kSocket), kWaitMs);
    // The installed settings leave the socket to root and the group the package made.
    const QFileInfo socket(kSocket);
    QCOMPARE(socket.owner(), QStringLiteral("root"));
    QCOMPARE(socket.group(), QStringLiteral("orbisclient"));
    // Only the group and other read/write bits are masked. Group must have both, others neither;
    // owner and execute bits are ignored.
    QCOMPARE(socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::ReadGroup | QFile::WriteGroup);

    // The service's log is added to the failure message so a failed check shows what the service
    // recorded.
    const commandRun check = runCommand(kTool, {QStringLiteral("check")});
    QVERIFY2(check.exitCode == 0 && check.output.contains(QStringLiteral("PASSED")),
             qPrintable(check.output + readText(kLog)));

    ::kill(pid_t(service.processId()), SIGTERM);
    // After the SIGTERM the service must exit normally with code 0, not be ended by the signal.
    QVERIFY(service.waitForFinished(kWaitMs));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    // verbose=3 of the installed settings: the journal (standard output) gets info lines.
    QVERIFY(QString::fromUtf8(service.readAllStandardOutput()).contains(kStarted));
    // The stop line must be the log's last. It uses the timestamp, padded level, text format
    // tested in tst_logger.
    QVERIFY(readText(kLog).endsWith(QStringLiteral(" Info      OrbisClient tunnel service stopped (application mode).\n")));

    // The /usr and /etc layers must match the earlier snapshots line for line, sizes, modes and
    // times included.
    QCOMPARE(writtenBelow(QStringLiteral("/usr")), usrBefore);
    QCOMPARE(writtenBelow(QStringLiteral("/etc")), etcBefore);
    // /opt is checked only where it exists; its upper layer must stay empty.
    if (QFileInfo::exists(QStringLiteral("/opt")))
        QCOMPARE(writtenBelow(QStringLiteral("/opt")), QStringList());
    // The only entries allowed below /var are the log directory chain and the log file.
    QCOMPARE(paths(writtenBelow(QStringLiteral("/var"))),
             (QStringList{"log", "log/orbisclient", "log/orbisclient/orbis_tun_service.log"}));
}

QTEST_GUILESS_MAIN(tst_package)
#include "tst_package.moc"
