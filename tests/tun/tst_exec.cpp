// The command runner with small real programs: verdict, log texts and their
// quoting, the query variant's environment and output, time-out and programs
// that cannot be started.

#include "logrecorder.h"
#include "tundevice.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// Fixed directory that every test writes its scripts and capture files into; cleanup deletes it
// after each test run, so nothing carries over between tests.
const QString kScriptDir = QStringLiteral("/tmp/exec-test");

// Picks which of the three tunDevice runners runWith calls, so one test body with addVariants rows
// can check all of them alike.
enum class runner { plain, withInput, withInputOutput };

// A shell script in kScriptDir (the test's private /tmp), made executable.
QString writeScript(const QString &name, const QByteArray &body)
{
    // Recreated on every call because cleanup removes the whole directory after each test run.
    QDir().mkpath(kScriptDir);
    const QString path = kScriptDir + QLatin1Char('/') + name;
    QFile file(path);
    // On failure the result is an empty QString, which the caller then passes on as the program
    // path.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    // The shebang goes in front and a newline after, e.g. body "exit 2" becomes "#!/bin/sh\nexit
    // 2\n".
    file.write("#!/bin/sh\n" + body + '\n');
    file.close();
    // Owner read, write and execute only; programThatCannotStart later clears the execute bit to
    // get a "Permission denied" start failure.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file yields an empty array, e.g. a /proc entry whose process ended between
    // listing and reading.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Input is ignored by the plain runner and output is touched only by the query runner; the time
// limit defaults to the class's own constant unless a test passes a shorter one.
bool runWith(runner variant, const QStringList &args, const QString &input, QString &output,
             QObject *parent, int timeoutMs = tunDevice::kCommandTimeoutMs)
{
    switch (variant) {
    case runner::plain:
        return tunDevice::execCmd(args, parent, timeoutMs);
    case runner::withInput:
        return tunDevice::execCmdWithInput(args, input, parent, timeoutMs);
    case runner::withInputOutput:
        return tunDevice::execCmdWithInputOutput(args, input, output, parent, timeoutMs);
    }
    return false;
}

// The live (not yet reaped) processes of this pid namespace running `name`.
int runningProcesses(const QString &name)
{
    int count = 0;
    // Each all-digit directory under /proc belongs to one process id.
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString &pid : pids) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // A stat line reads "pid (comm) state ...", and comm may itself hold ')', so the last one
        // ends it; for "123 (sleep) S 1" indexOf('(') is 4 and close is 10, giving comm "sleep"
        // and state 'S' at close + 2.
        const int close = stat.lastIndexOf(')');
        const QByteArray command = stat.mid(stat.indexOf('(') + 1, close - stat.indexOf('(') - 1);
        // Zombies ('Z') have ended but are not yet reaped, so they are left out; only a live
        // process with a matching name counts.
        if (command == name.toLocal8Bit() && stat.mid(close + 2, 1) != "Z")
            ++count;
    }
    return count;
}

} // namespace

// Registers runner with the meta-type system so addColumn and QFETCH can carry it as test data.
Q_DECLARE_METATYPE(runner)

class tst_exec : public QObject
{
    Q_OBJECT

private:
    // Adds the shared "variant" column with one row per runner, for tests where all three must
    // behave alike.
    void addVariants();

private slots:
    // QtTest calls this after each test function and after each data row of a data-driven one.
    void cleanup();

    void successDoesNotLogStandardError_data();
    void successDoesNotLogStandardError();
    void errorCodeWithoutOutput_data();
    void errorCodeWithoutOutput();
    void errorCodeWithBothChannels();
    void crash_data();
    void crash();
    void argumentsAndInputAreQuotedInTheLog();
    void queryVariantRunsWithLangCOnly();
    void otherVariantsInheritTheEnvironment_data();
    void otherVariantsInheritTheEnvironment();
    void queryOutputIsStandardOutputUpToFirstZeroByte();
    void timeout_data();
    void timeout();
    void programThatCannotStart_data();
    void programThatCannotStart();
    void emptyArgumentList_data();
    void emptyArgumentList();
    void linesAreCountedInTheLogAndStandardErrorHandedBack();
    void inputBeyondThePipeBuffer_data();
    void inputBeyondThePipeBuffer();
};

void tst_exec::addVariants()
{
    QTest::addColumn<runner>("variant");
    QTest::newRow("execCmd") << runner::plain;
    QTest::newRow("execCmdWithInput") << runner::withInput;
    QTest::newRow("execCmdWithInputOutput") << runner::withInputOutput;
}

void tst_exec::cleanup()
{
    QDir(kScriptDir).removeRecursively();
}

void tst_exec::successDoesNotLogStandardError_data()
{
    addVariants();
}

void tst_exec::successDoesNotLogStandardError()
{
    QFETCH(runner, variant);
    // Writes to standard error but exits 0, so the run counts as a success.
    const QString program = writeScript(QStringLiteral("warns"), "echo 'only a warning' >&2");
    logRecorder log;
    QObject parent;
    QString output = QStringLiteral("unchanged");

    // ignoreMessage also makes the test fail if the message never appears. The input variants add
    // a data section after the command, empty here because the input is empty; the plain runner
    // logs only the command.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Starting command:\n") + program
                                                + (variant == runner::plain
                                                       ? QString()
                                                       : QStringLiteral("\n\nwith additional data:\n"))));
    // The query runner appends its captured standard output after the colon, which is empty here
    // since the script writes only to standard error.
    if (variant == runner::withInputOutput)
        QTest::ignoreMessage(QtDebugMsg, "Command finished successfully with output:\n");
    else
        QTest::ignoreMessage(QtDebugMsg, "Command finished successfully");
    QVERIFY(runWith(variant, {program}, QString(), output, &parent));

    // On success, standard error is neither logged nor reported as critical.
    QVERIFY(log.messagesStartingWith(QStringLiteral("stderr:")).isEmpty());
    QVERIFY(log.messages(QtCriticalMsg).isEmpty());
    // Only the query runner writes output, replacing it with the empty standard output; the others
    // leave the caller's string alone.
    QCOMPARE(output, variant == runner::withInputOutput ? QString() : QStringLiteral("unchanged"));
    // The process object was the parent's child only while it ran.
    QVERIFY(parent.children().isEmpty());
}

void tst_exec::errorCodeWithoutOutput_data()
{
    addVariants();
}

void tst_exec::errorCodeWithoutOutput()
{
    QFETCH(runner, variant);
    const QString program = writeScript(QStringLiteral("fails"), "exit 2");
    logRecorder log;
    QString output = QStringLiteral("unchanged");

    // Failure texts print the input as a quoted string, so empty input shows as "" for the two
    // input variants.
    const QString withData = variant == runner::plain ? QString()
                                                      : QStringLiteral("\n\nwith additional data:\n\"\"");
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Executed command:\n\"") + program + "\""
                                                   + withData + "\n\nfinished with error code (2)"));
    // A null parent is accepted by every runner.
    QVERIFY(!runWith(variant, {program}, QString(), output, nullptr));

    // With both channels empty, the summary is the only critical line, with no stdout or stderr
    // block.
    QCOMPARE(log.messages(QtCriticalMsg).size(), 1);
    // Even the query runner leaves output unchanged when the command fails.
    QCOMPARE(output, QStringLiteral("unchanged"));
}

void tst_exec::errorCodeWithBothChannels()
{
    // Writes one line to each channel and then exits 3, so both channels are logged.
    const QString program = writeScript(QStringLiteral("complains"),
                                        "echo 'partial result'\necho 'something broke' >&2\nexit 3");
    logRecorder log;

    // The three critical lines come in this order: summary, then standard output, then standard
    // error.
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Executed command:\n\"") + program
                                                   + "\"\n\nfinished with error code (3)"));
    QTest::ignoreMessage(QtCriticalMsg, "stdout:\npartial result\n");
    QTest::ignoreMessage(QtCriticalMsg, "stderr:\nsomething broke\n");
    QVERIFY(!tunDevice::execCmd({program}, nullptr));

    QCOMPARE(log.messages(QtCriticalMsg).size(), 3);
    // Checks the order as well as the count: standard output is logged before standard error.
    QVERIFY(log.messages(QtCriticalMsg).at(1).startsWith(QLatin1String("stdout:")));
}

void tst_exec::crash_data()
{
    addVariants();
}

void tst_exec::crash()
{
    QFETCH(runner, variant);
    // The shell signals itself, so it ends by a signal and not by an exit code, and that run is
    // reported as a crash.
    const QString program = writeScript(QStringLiteral("crashes"), "kill -SEGV $$");
    QString output = QStringLiteral("unchanged");

    const QString withData = variant == runner::plain ? QString()
                                                      : QStringLiteral("\n\nwith additional data:\n\"\"");
    // The crash text differs per variant: the query runner's has a space before "crashed", and
    // each expectation must match exactly.
    const QString ending = variant == runner::withInputOutput ? QStringLiteral("\n\n crashed")
                                                              : QStringLiteral("\n\ncrashed");
    QTest::ignoreMessage(QtCriticalMsg,
                         qPrintable(QStringLiteral("Executed command:\n\"") + program + "\"" + withData + ending));
    QVERIFY(!runWith(variant, {program}, QString(), output, nullptr));
    QCOMPARE(output, QStringLiteral("unchanged"));
}

// The start line shows the command as an operator would type it; the failure
// lines print command and input as quoted strings with escapes.
void tst_exec::argumentsAndInputAreQuotedInTheLog()
{
    // Path prefix for two capture files: the script writes its arguments to ".args" and its
    // standard input to ".input".
    const QString received = kScriptDir + QStringLiteral("/received");
    // Each argument is printed in brackets, so "[two words][plain]" proves the argument with a
    // space reached the program as one argument.
    const QString program = writeScript(
        QStringLiteral("records"),
        "for argument in \"$@\"; do printf '[%s]' \"$argument\"; done >" + received.toLocal8Bit()
            + ".args\ncat >" + received.toLocal8Bit() + ".input\nexit 1");
    // Newlines and double quotes in the input exercise the escaping in the failure line.
    const QString input = QStringLiteral("nameserver 10.0.0.1\nsearch \"a\" b\n");

    // The start line joins the arguments with spaces, puts quotes around the one containing a
    // space, and shows the input verbatim.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Starting command:\n") + program
                                                + " \"two words\" plain\n\nwith additional data:\n" + input));
    // The failure line prints the whole command and the input as quoted strings, with inner quotes
    // written as \" and newlines as \n; so "search \"a\" b" followed by a newline appears as
    // search \"a\" b\n.
    QTest::ignoreMessage(QtCriticalMsg,
                         qPrintable(QStringLiteral("Executed command:\n\"") + program
                                    + " \\\"two words\\\" plain\"\n\nwith additional data:\n"
                                      "\"nameserver 10.0.0.1\\nsearch \\\"a\\\" b\\n\""
                                      "\n\nfinished with error code (1)"));
    // Exits 1 only after both capture files are written, so the files can still be checked after
    // the failure.
    QVERIFY(!tunDevice::execCmdWithInput({program, QStringLiteral("two words"), QStringLiteral("plain")}, input,
                                         nullptr));

    QCOMPARE(readFile(received + ".args"), QByteArray("[two words][plain]"));
    QCOMPARE(readFile(received + ".input"), input.toLocal8Bit());
}

void tst_exec::queryVariantRunsWithLangCOnly()
{
    // Sets a marker in this process's environment; the query runner's child must not see it.
    qputenv("ORBIS_EXEC_TEST_MARKER", "inherited");
    QString output;
    QTest::ignoreMessage(QtDebugMsg, "Starting command:\n/usr/bin/env\n\nwith additional data:\n");
    // env prints only LANG=C, so the query runner gives its child just that one variable, without
    // the marker and even without PATH.
    QTest::ignoreMessage(QtDebugMsg, "Command finished successfully with output:\nLANG=C\n");
    QVERIFY(tunDevice::execCmdWithInputOutput({QStringLiteral("/usr/bin/env")}, QString(), output, nullptr));
    QCOMPARE(output, QStringLiteral("LANG=C\n"));
    qunsetenv("ORBIS_EXEC_TEST_MARKER");
}

void tst_exec::otherVariantsInheritTheEnvironment_data()
{
    // Only two rows, because the query runner replaces the environment instead of passing it on.
    QTest::addColumn<runner>("variant");
    QTest::newRow("execCmd") << runner::plain;
    QTest::newRow("execCmdWithInput") << runner::withInput;
}

void tst_exec::otherVariantsInheritTheEnvironment()
{
    QFETCH(runner, variant);
    // The script exits 0 only if the marker came through and PATH is non-empty.
    const QString program = writeScript(QStringLiteral("checks-environment"),
                                        "test \"$ORBIS_EXEC_TEST_MARKER\" = inherited && test -n \"$PATH\"");
    QString output;
    qputenv("ORBIS_EXEC_TEST_MARKER", "inherited");
    // The input is given to every row; the plain runner ignores it and the script never reads it.
    const bool succeeded = runWith(variant, {program}, QStringLiteral("ignored"), output, nullptr);
    // Unset before QVERIFY, because a failing QVERIFY returns at once and would leave the marker
    // set for later tests.
    qunsetenv("ORBIS_EXEC_TEST_MARKER");
    QVERIFY(succeeded);
}

void tst_exec::queryOutputIsStandardOutputUpToFirstZeroByte()
{
    // Writes "version 1.42.4\n", a zero byte and "trailing" to standard output, and noise to
    // standard error.
    const QString program = writeScript(QStringLiteral("answers"),
                                        "printf 'version 1.42.4\\n\\000trailing'\necho 'noise' >&2");
    QString output;
    QVERIFY(tunDevice::execCmdWithInputOutput({program}, QString(), output, nullptr));
    // Output stops at the zero byte and contains nothing from standard error.
    QCOMPARE(output, QStringLiteral("version 1.42.4\n"));

    // After a failure the output stays as it was; the log shows the local text up to the zero byte.
    const QString failing = writeScript(QStringLiteral("answers-then-fails"), "printf 'abc\\000def'\nexit 1");
    output = QStringLiteral("unchanged");
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Executed command:\n\"") + failing
                                                   + "\"\n\nwith additional data:\n\"\""
                                                     "\n\nfinished with error code (1)"));
    // The logged standard output also stops at the zero byte, "abc" without "def", and there is no
    // stderr block because the script writes none.
    QTest::ignoreMessage(QtCriticalMsg, "stdout:\nabc");
    QVERIFY(!tunDevice::execCmdWithInputOutput({failing}, QString(), output, nullptr));
    QCOMPARE(output, QStringLiteral("unchanged"));
}

void tst_exec::timeout_data()
{
    QTest::addColumn<runner>("variant");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("message");
    // The command and its arguments are joined by spaces inside the quotes.
    const QString start = QStringLiteral("Executed command:\n\"/bin/sleep 30\"");
    const QString end = QStringLiteral("\n\nwasn't finished in reasonable amount of time");
    QTest::newRow("execCmd") << runner::plain << QString() << start + end;
    // Only the input runner's text ends in the process state " (QProcess::Running)"; the query
    // runner shows the empty data as "" and has no state.
    QTest::newRow("execCmdWithInput") << runner::withInput << QStringLiteral("data")
                                      << start + "\n\nwith additional data:\n\"data\"" + end
                                             + " (QProcess::Running)";
    QTest::newRow("execCmdWithInputOutput") << runner::withInputOutput << QString()
                                            << start + "\n\nwith additional data:\n\"\"" + end;
}

void tst_exec::timeout()
{
    QFETCH(runner, variant);
    QFETCH(QString, input);
    QFETCH(QString, message);
    QString output = QStringLiteral("unchanged");

    QTest::ignoreMessage(QtCriticalMsg, qPrintable(message));
    // A 300 ms limit against a 30 s sleep makes the time-out path certain.
    QVERIFY(!runWith(variant, {QStringLiteral("/bin/sleep"), QStringLiteral("30")}, input, output, nullptr, 300));

    QCOMPARE(output, QStringLiteral("unchanged"));
    // Killed and reaped, not left behind.
    QCOMPARE(runningProcesses(QStringLiteral("sleep")), 0);
}

void tst_exec::programThatCannotStart_data()
{
    QTest::addColumn<runner>("variant");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("reason");
    // A missing file fails with the system's "No such file or directory" and a file without the
    // execute bit with "Permission denied"; four rows cover both reasons across the variants.
    QTest::newRow("execCmd, missing") << runner::plain << false << "No such file or directory";
    QTest::newRow("execCmd, not executable") << runner::plain << true << "Permission denied";
    QTest::newRow("execCmdWithInput, missing") << runner::withInput << false
                                               << "No such file or directory";
    QTest::newRow("execCmdWithInputOutput, not executable") << runner::withInputOutput << true
                                                             << "Permission denied";
}

void tst_exec::programThatCannotStart()
{
    QFETCH(runner, variant);
    QFETCH(bool, exists);
    QFETCH(QString, reason);
    // This path is never created; in the rows where exists is true, a script is written and then
    // stripped of its execute permission.
    QString program = kScriptDir + QStringLiteral("/absent");
    if (exists) {
        program = writeScript(QStringLiteral("not-executable"), "exit 0");
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    logRecorder log;
    QString output = QStringLiteral("unchanged");

    // The reason is the process library's text around the system's error.
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^Unable to start %1 \\(.*: %2\\)$")
                                                .arg(QRegularExpression::escape(program), reason)));
    // Neither the extra argument nor the input reaches any program, since nothing starts.
    QVERIFY(!runWith(variant, {program, QStringLiteral("argument")}, QStringLiteral("input"), output, nullptr));

    // The start failure is the only critical line, and no "Command finished" line follows.
    QCOMPARE(log.messages(QtCriticalMsg).size(), 1);
    QVERIFY(log.messagesStartingWith(QStringLiteral("Command finished")).isEmpty());
    QCOMPARE(output, QStringLiteral("unchanged"));
}

void tst_exec::emptyArgumentList_data()
{
    addVariants();
}

void tst_exec::emptyArgumentList()
{
    QFETCH(runner, variant);
    logRecorder log;
    QObject parent;
    QString output = QStringLiteral("unchanged");
    // An empty argument list fails before anything is logged or parented, and output stays as it
    // was.
    QVERIFY(!runWith(variant, {}, QStringLiteral("input"), output, &parent));
    QVERIFY(log.messages().isEmpty());
    QCOMPARE(output, QStringLiteral("unchanged"));
    QVERIFY(parent.children().isEmpty());
}

// A batch shows how many lines it fed, never the lines themselves, and hands
// back the program's standard error whatever its exit code.
void tst_exec::linesAreCountedInTheLogAndStandardErrorHandedBack()
{
    // Saves its whole standard input, writes one error line and exits 1.
    const QString received = kScriptDir + QStringLiteral("/lines");
    const QString program = writeScript(QStringLiteral("batch"), "cat >" + received.toLocal8Bit()
                                                                     + "\necho 'Command failed -:2' >&2\nexit 1");
    // Three lines, one with quotes; the log shows only their count, so no escaping is involved.
    const QStringList lines{QStringLiteral("route add 10.0.0.0/8"), QStringLiteral("route add \"x\""),
                            QStringLiteral("route add 172.16.0.0/12")};
    logRecorder log;
    QString errorOutput = QStringLiteral("unchanged");

    // In place of a data section, the start and failure lines show "with 3 lines of input".
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Starting command:\n") + program
                                                + " -batch -\n\nwith 3 lines of input"));
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Executed command:\n\"") + program
                                                   + " -batch -\"\n\nwith 3 lines of input"
                                                     "\n\nfinished with error code (1)"));
    QTest::ignoreMessage(QtCriticalMsg, "stderr:\nCommand failed -:2\n");
    QVERIFY(!tunDevice::execCmdWithLines({program, QStringLiteral("-batch"), QStringLiteral("-")}, lines, errorOutput,
                                         nullptr));

    QCOMPARE(readFile(received), lines.join(QLatin1Char('\n')).toLocal8Bit() + '\n');
    // errorOutput receives the program's standard error on failure, replacing "unchanged".
    QCOMPARE(errorOutput, QStringLiteral("Command failed -:2\n"));
    // Three messages in all: the debug start line, the summary and the stderr block; no stdout
    // block because the script writes none.
    QCOMPARE(log.messages().size(), 3);

    // Success hands back standard error too (ip -force reports there).
    const QString quiet = writeScript(QStringLiteral("quiet"), "cat >/dev/null\necho 'note' >&2");
    // errorOutput is overwritten again, from the previous run's text to "note\n".
    QVERIFY(tunDevice::execCmdWithLines({quiet}, lines, errorOutput, nullptr));
    QCOMPARE(errorOutput, QStringLiteral("note\n"));
}

void tst_exec::inputBeyondThePipeBuffer_data()
{
    // The script body, the expected result, and whether the failure must be the time-out text.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("timesOut");
    // cat copies all of standard input into "taken"; "exit 4" ends without reading; exec replaces
    // the shell with sleep, so the process is named "sleep" and runningProcesses can find it.
    QTest::newRow("read in full") << QByteArray("cat >" + kScriptDir.toLocal8Bit() + "/taken") << true << false;
    QTest::newRow("left unread, program ends") << QByteArray("exit 4") << false << false;
    QTest::newRow("left unread, program waits") << QByteArray("exec sleep 30") << false << true;
}

// Many times a pipe's buffer of input: the program gets all of it while the
// runner waits, one that ends without reading it is judged as it ended, and
// one that neither reads nor ends is stopped at the time limit.
void tst_exec::inputBeyondThePipeBuffer()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, result);
    QFETCH(bool, timesOut);
    const QString program = writeScript(QStringLiteral("takes-input"), body);
    QStringList lines;
    for (int i = 0; i < 40000; ++i)
        lines.append(QStringLiteral("route add 10.%1.%2.0/255.255.255.0 via 10.8.0.1 dev tun0 metric 470")
                         .arg(i / 256 % 256)
                         .arg(i % 256));
    logRecorder log;
    QString errorOutput;
    QElapsedTimer elapsed;
    // Started before the call so the limit check covers the whole run, including any kill.
    elapsed.start();

    // A 2000 ms limit, so the waiting row is stopped long before its 30 s sleep ends.
    QCOMPARE(tunDevice::execCmdWithLines({program}, lines, errorOutput, nullptr, 2000), result);

    if (result)
        QCOMPARE(readFile(kScriptDir + QStringLiteral("/taken")), lines.join(QLatin1Char('\n')).toLocal8Bit() + '\n');
    const QStringList failures = log.messagesStartingWith(QStringLiteral("Executed command:"));
    // Both failing rows produce exactly one summary line; the successful row produces none.
    QCOMPARE(failures.size(), result ? 0 : 1);
    // The waiting row must end with the time-out text and the process state; the "exit 4" row must
    // not, since it is judged by its exit code.
    if (!result)
        QCOMPARE(failures.first().endsWith(QLatin1String("\n\nwasn't finished in reasonable amount of time"
                                                         " (QProcess::Running)")),
                 timesOut);
    // Killed at the limit and reaped, not waited for.
    QVERIFY(elapsed.elapsed() < 25000);
    // Because exec made the program itself a sleep process, a count of zero shows the kill and
    // reaping reached it.
    QCOMPARE(runningProcesses(QStringLiteral("sleep")), 0);
}

// Runs the test class under a QCoreApplication, without GUI support.
QTEST_GUILESS_MAIN(tst_exec)
#include "tst_exec.moc"
