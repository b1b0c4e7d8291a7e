/*
 * Tests the process-wide Logger and the logBudget that throttles it. Each case opens the Logger in
 * a fresh temporary directory, then reads back the log file and, through OutputCapture, what
 * reached standard output or error. Messages arrive either through Qt's message macros, which
 * reach the Logger once it is opened, or through logDirectly, which calls its log slot
 * synchronously with a fixed timestamp so output can be compared byte for byte. The first level
 * given to open gates the file and the second gates standard output. Since opening routes Qt
 * messages to the Logger, initTestCase saves the framework's handler and cleanup reinstalls it
 * after every case.
 */
#include "logbudget.h"
#include "logging.h"

#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each case's log file is this name inside that case's temporary directory; logPath joins the two.
const QString kLogFileName = QStringLiteral("orbis_tun_service.log");

// Redirects a standard descriptor into a file for the life of the object.
class OutputCapture
{
public:
    // Captures writes made through the descriptor itself, including stdio output once flushed.
    // Errors from open, dup and dup2 are not checked.
    explicit OutputCapture(int fd) : mFd(fd)
    {
        mFile.open();
        // Without this flush, stdio text buffered before the capture would end up in the file.
        std::fflush(nullptr);
        mSaved = ::dup(mFd);
        ::dup2(mFile.handle(), mFd);
    }
    ~OutputCapture() { restore(); }

    // Ends the capture first, so later output goes to the real descriptor. The file position sits
    // after the captured bytes, hence the seek to 0. A second call returns the same bytes.
    QByteArray text()
    {
        restore();
        mFile.seek(0);
        return mFile.readAll();
    }

private:
    // mSaved of -1 marks the capture as ended, so the destructor after text() does nothing. The
    // flush puts stdio text buffered during the capture into the file before the descriptor is
    // switched back.
    void restore()
    {
        if (mSaved < 0)
            return;
        std::fflush(nullptr);
        ::dup2(mSaved, mFd);
        ::close(mSaved);
        mSaved = -1;
    }

    // The descriptor being redirected, e.g. STDOUT_FILENO.
    int mFd;
    // A duplicate of the original descriptor while capturing; -1 once restored.
    int mSaved = -1;
    // Receives the captured output and is removed with the object.
    QTemporaryFile mFile;
};

QByteArray fileContents(const QString &path)
{
    // A file that cannot be opened reads as empty, so a missing log compares as holding no lines.
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    // Keeps the permission bits, including setuid, setgid and sticky, and drops the file type; a
    // regular file's 0100644 becomes 0644.
    return status.st_mode & 07777;
}

void logDirectly(QtMsgType type, const QString &text, const QDateTime &timestamp)
{
    // DirectConnection runs the Logger's log method synchronously on this thread with the given
    // timestamp. The QVERIFY fails the case if no such invokable method accepts these arguments.
    QVERIFY(QMetaObject::invokeMethod(Logger::globalInstance(), "log", Qt::DirectConnection, Q_ARG(QtMsgType, type),
                                      Q_ARG(QString, text), Q_ARG(QDateTime, timestamp)));
}

// Formats as "Mar 5 09:07:03.042": day without padding, milliseconds in three digits.
const QDateTime kFifthOfMarch(QDate(2024, 3, 5), QTime(9, 7, 3, 42));

} // namespace

class tst_logger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passesByRank_data();
    void passesByRank();
    void routesByLevel_data();
    void routesByLevel();
    void formatsLines_data();
    void formatsLines();
    void handlerWritesEveryLevelInOrder();
    void queuedMessagesFromOtherThreadsComeFirst();
    void noStdoutSilencesStandardOutput();
    void truncatesOrAppends_data();
    void truncatesOrAppends();
    void unopenableDirectoryKeepsStandardOutput();
    void createsFilesOnlyRootCanWrite();
    void clientTextIsEscapedAndCut_data();
    void clientTextIsEscapedAndCut();
    void budgetSuppressesAndCountsLines();
    void budgetCutsLongLines();
    void budgetAppliesOnlyWithinItsScope();

private:
    QString logPath() const { return mDirectory->path() + "/" + kLogFileName; }
    // append false truncates an existing file; noStdout true silences standard output whatever its
    // level.
    void openLogger(QtMsgType journalLevel, QtMsgType stdoutLevel, bool append = false, bool noStdout = false);

    // The test framework's own handler, saved by initTestCase.
    QtMessageHandler mTestHandler = nullptr;
    // Replaced in init for every case; reset deletes the previous directory and its log.
    QScopedPointer<QTemporaryDir> mDirectory;
};

void tst_logger::initTestCase()
{
    // qInstallMessageHandler returns the previous handler. Installing nullptr and then
    // reinstalling it reads the handler without changing it.
    mTestHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(mTestHandler);
}

void tst_logger::init()
{
    mDirectory.reset(new QTemporaryDir);
    QVERIFY(mDirectory->isValid());
}

// Hands the test framework its message handler back after every case.
void tst_logger::cleanup()
{
    qInstallMessageHandler(mTestHandler);
}

void tst_logger::openLogger(QtMsgType journalLevel, QtMsgType stdoutLevel, bool append, bool noStdout)
{
    Logger::globalInstance()->open(journalLevel, stdoutLevel, mDirectory->path(), kLogFileName, append, noStdout);
}

void tst_logger::passesByRank_data()
{
    QTest::addColumn<int>("minimumLevel");
    // Whether a Debug, Info, Warning, Critical and Fatal message passes.
    QTest::addColumn<QString>("passing");

    // In Qt's enum, Info comes after Fatal numerically (Debug 0, Warning 1, Critical 2, Fatal 3,
    // Info 4). Yet the rows rank it between Debug and Warning, so passes cannot just compare the
    // numbers.
    QTest::newRow("debug") << int(QtDebugMsg) << "DIWCF";
    QTest::newRow("info") << int(QtInfoMsg) << "-IWCF";
    QTest::newRow("warning") << int(QtWarningMsg) << "--WCF";
    QTest::newRow("critical") << int(QtCriticalMsg) << "---CF";
    QTest::newRow("fatal") << int(QtFatalMsg) << "----F";
}

void tst_logger::passesByRank()
{
    QFETCH(int, minimumLevel);
    QFETCH(QString, passing);

    const QList<QtMsgType> types{QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg, QtFatalMsg};
    // Position i of "passing" belongs to types.at(i); '-' means blocked. For "info", "-IWCF"
    // blocks only Debug.
    for (int i = 0; i < types.size(); ++i)
        QCOMPARE(Logger::passes(types.at(i), QtMsgType(minimumLevel)), passing.at(i) != QLatin1Char('-'));
}

void tst_logger::routesByLevel_data()
{
    QTest::addColumn<int>("journalLevel");
    QTest::addColumn<int>("stdoutLevel");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("toFile");
    QTest::addColumn<bool>("toStdout");

    QTest::newRow("info to the file only") << int(QtInfoMsg) << int(QtWarningMsg) << int(QtInfoMsg) << true << false;
    QTest::newRow("warning to both") << int(QtInfoMsg) << int(QtWarningMsg) << int(QtWarningMsg) << true << true;
    QTest::newRow("debug nowhere") << int(QtInfoMsg) << int(QtWarningMsg) << int(QtDebugMsg) << false << false;
    QTest::newRow("fatal everywhere") << int(QtFatalMsg) << int(QtFatalMsg) << int(QtFatalMsg) << true << true;
    // The file level Fatal blocks Critical, while the standard output level Debug lets it through.
    QTest::newRow("critical to stdout only") << int(QtFatalMsg) << int(QtDebugMsg) << int(QtCriticalMsg) << false
                                             << true;
    QTest::newRow("info below a critical file level") << int(QtCriticalMsg) << int(QtInfoMsg) << int(QtInfoMsg)
                                                      << false << true;
    QTest::newRow("debug to the file only") << int(QtDebugMsg) << int(QtFatalMsg) << int(QtDebugMsg) << true
                                            << false;
}

void tst_logger::routesByLevel()
{
    QFETCH(int, journalLevel);
    QFETCH(int, stdoutLevel);
    QFETCH(int, type);
    QFETCH(bool, toFile);
    QFETCH(bool, toStdout);

    openLogger(QtMsgType(journalLevel), QtMsgType(stdoutLevel));
    // Every row expects exactly one signal, even "debug nowhere", so addedMessage is emitted
    // whether or not any destination takes the message.
    QSignalSpy added(Logger::globalInstance(), &Logger::addedMessage);
    // The capture starts after open, so only the logged line can appear in it.
    OutputCapture standardOutput(STDOUT_FILENO);
    logDirectly(QtMsgType(type), QStringLiteral("routed"), kFifthOfMarch);

    const QByteArray stdoutText = standardOutput.text();
    QCOMPARE(fileContents(logPath()).contains("routed"), toFile);
    QCOMPARE(stdoutText.contains("routed"), toStdout);
    QCOMPARE(added.count(), 1);
    // The signal carries type, text and timestamp, in that order.
    QCOMPARE(added.at(0).at(0).value<QtMsgType>(), QtMsgType(type));
    QCOMPARE(added.at(0).at(1).toString(), QStringLiteral("routed"));
    QCOMPARE(added.at(0).at(2).toDateTime(), kFifthOfMarch);
}

void tst_logger::formatsLines_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    // The level field is ten characters wide ("Info" plus six spaces, "Critical" plus two), then
    // the text follows.
    QTest::newRow("info") << int(QtInfoMsg) << kFifthOfMarch << "started"
                          << QByteArray("Mar 5 09:07:03.042 Info      started\n");
    QTest::newRow("debug") << int(QtDebugMsg) << kFifthOfMarch << "d" << QByteArray("Mar 5 09:07:03.042 Debug     d\n");
    QTest::newRow("warning") << int(QtWarningMsg) << kFifthOfMarch << "w"
                             << QByteArray("Mar 5 09:07:03.042 Warning   w\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << kFifthOfMarch << "c"
                              << QByteArray("Mar 5 09:07:03.042 Critical  c\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << kFifthOfMarch << "f" << QByteArray("Mar 5 09:07:03.042 Fatal     f\n");
    QTest::newRow("two-digit day, late hour")
        << int(QtInfoMsg) << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 999)) << "x"
        << QByteArray("Dec 31 23:59:59.999 Info      x\n");
    // Each line of a multi-line text gets its own prefix.
    QTest::newRow("two lines") << int(QtInfoMsg) << kFifthOfMarch << "first\nsecond"
                               << QByteArray("Mar 5 09:07:03.042 Info      first\n"
                                             "Mar 5 09:07:03.042 Info      second\n");
    QTest::newRow("empty") << int(QtInfoMsg) << kFifthOfMarch << "" << QByteArray("Mar 5 09:07:03.042 Info      \n");
    // "a\n\nb\n" makes four lines: a, an empty one, b and a final empty one from the trailing
    // newline.
    QTest::newRow("ending in a newline") << int(QtInfoMsg) << kFifthOfMarch << "a\n\nb\n"
                                         << QByteArray("Mar 5 09:07:03.042 Info      a\n"
                                                       "Mar 5 09:07:03.042 Info      \n"
                                                       "Mar 5 09:07:03.042 Info      b\n"
                                                       "Mar 5 09:07:03.042 Info      \n");
    QTest::newRow("UTF-8") << int(QtInfoMsg) << kFifthOfMarch << QStringLiteral("Gr\u00fc\u00dfe \u2713")
                           << QByteArray("Mar 5 09:07:03.042 Info      Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\n");
}

// The same text goes to the file and to standard output.
void tst_logger::formatsLines()
{
    QFETCH(int, type);
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);

    // With a German default locale, a month name taken from QLocale would not read "Mar". The
    // locale goes back to C before the comparisons, so a failing case does not leave it set.
    QLocale::setDefault(QLocale(QLocale::German));
    openLogger(QtDebugMsg, QtDebugMsg);
    OutputCapture standardOutput(STDOUT_FILENO);
    logDirectly(QtMsgType(type), text, timestamp);
    const QByteArray stdoutText = standardOutput.text();
    QLocale::setDefault(QLocale::c());

    QCOMPARE(fileContents(logPath()), expected);
    QCOMPARE(stdoutText, expected);
}

void tst_logger::handlerWritesEveryLevelInOrder()
{
    openLogger(QtDebugMsg, QtInfoMsg);
    OutputCapture standardOutput(STDOUT_FILENO);
    // qDebug separates streamed items with a space ("one 1"). qCritical quotes the streamed
    // QString, as the fourth check expects.
    qDebug() << "one" << 1;
    qInfo().noquote().nospace() << "two";
    qWarning("three");
    qCritical() << QStringLiteral("four");
    const QList<QByteArray> stdoutLines = standardOutput.text().split('\n');

    const QList<QByteArray> fileLines = fileContents(logPath()).split('\n');
    // Splitting on '\n' leaves an empty last element, so four lines give five parts.
    QCOMPARE(fileLines.size(), 5);
    QVERIFY(fileLines.at(0).endsWith(" Debug     one 1"));
    QVERIFY(fileLines.at(1).endsWith(" Info      two"));
    QVERIFY(fileLines.at(2).endsWith(" Warning   three"));
    QVERIFY(fileLines.at(3).endsWith(" Critical  \"four\""));
    // The standard output level Info drops the Debug line, leaving the file's parts from index 1.
    QCOMPARE(stdoutLines, fileLines.mid(1));
}

void tst_logger::queuedMessagesFromOtherThreadsComeFirst()
{
    // Standard output at Fatal keeps the info lines out of it; only the file is checked.
    openLogger(QtInfoMsg, QtFatalMsg);
    QSignalSpy added(Logger::globalInstance(), &Logger::addedMessage);
    QThread *worker = QThread::create([] {
        for (int i = 1; i <= 3; ++i)
            qInfo().noquote() << QStringLiteral("worker %1").arg(i);
    });
    worker->start();
    QVERIFY(worker->wait(60000));
    delete worker;

    // Written only on the Logger's thread: nothing yet, as no event was processed.
    QVERIFY(!fileContents(logPath()).contains("worker"));
    // Makes the worker messages' timestamps strictly earlier than beforeDelivery. This shows
    // queued lines keep the time they were raised, not the time they were written.
    QThread::msleep(20);
    const QDateTime beforeDelivery = QDateTime::currentDateTime();
    // Per the checks below, the three worker lines are written before this one, in the order
    // raised.
    qInfo("main");

    const QList<QByteArray> lines = fileContents(logPath()).split('\n');
    QCOMPARE(lines.size(), 5);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(lines.at(i).endsWith(QString("worker %1").arg(i + 1).toUtf8()), lines.at(i).constData());
    QVERIFY(lines.at(3).endsWith("main"));
    QCOMPARE(added.count(), 4);
    for (int i = 0; i < 3; ++i)
        QVERIFY(added.at(i).at(2).toDateTime() < beforeDelivery);

    // The shutdown path delivers what is still queued without a new message.
    worker = QThread::create([] { qInfo("late worker"); });
    worker->start();
    QVERIFY(worker->wait(60000));
    delete worker;
    // Event type 0 delivers every event posted to the Logger; the late worker line must be written
    // by that alone.
    QCoreApplication::sendPostedEvents(Logger::globalInstance(), 0);
    QVERIFY(fileContents(logPath()).endsWith("late worker\n"));
}

void tst_logger::noStdoutSilencesStandardOutput()
{
    openLogger(QtDebugMsg, QtDebugMsg, false, true);
    OutputCapture standardOutput(STDOUT_FILENO);
    qDebug("quiet debug");
    qCritical("quiet critical");
    // Fatal goes through logDirectly because qFatal would end the process.
    logDirectly(QtFatalMsg, QStringLiteral("quiet fatal"), kFifthOfMarch);

    QCOMPARE(standardOutput.text(), QByteArray());
    // Standard output stays empty while the file still gets all three lines.
    QCOMPARE(fileContents(logPath()).count('\n'), 3);
}

void tst_logger::truncatesOrAppends_data()
{
    QTest::addColumn<bool>("append");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("truncate") << false << QByteArray("Mar 5 09:07:03.042 Info      second run\n");
    QTest::newRow("append") << true
                            << QByteArray("first run\nMar 5 09:07:03.042 Info      second run\n");
}

void tst_logger::truncatesOrAppends()
{
    QFETCH(bool, append);
    QFETCH(QByteArray, expected);

    QFile earlier(logPath());
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("first run\n");
    earlier.close();

    openLogger(QtInfoMsg, QtFatalMsg, append);
    logDirectly(QtInfoMsg, QStringLiteral("second run"), kFifthOfMarch);

    QCOMPARE(fileContents(logPath()), expected);
}

void tst_logger::unopenableDirectoryKeepsStandardOutput()
{
    // Neither "missing" nor "logs" exists below the case directory.
    const QString directory = mDirectory->path() + "/missing/logs";
    OutputCapture standardError(STDERR_FILENO);
    OutputCapture standardOutput(STDOUT_FILENO);
    Logger::globalInstance()->open(QtInfoMsg, QtInfoMsg, directory, kLogFileName, false, false);
    qInfo("still here");
    const QByteArray stdoutText = standardOutput.text();

    // Both failures are reported on standard error, the directory first and then the file.
    QCOMPARE(standardError.text(), "Unable to create directory for logfile " + directory.toUtf8() + "\n"
                                       + "Unable to open logfile " + directory.toUtf8() + "/" + kLogFileName.toUtf8()
                                       + "\n");
    QVERIFY(stdoutText.endsWith(" Info      still here\n"));
    // With no log file, messages still reach standard output, and no directory is left behind.
    QVERIFY(!QFileInfo::exists(directory));
}

// A daemon clears the file-creation mask; the log of a root service still must
// not be writable by others.
void tst_logger::createsFilesOnlyRootCanWrite()
{
    // A zero mask makes new files take exactly the mode they are created with, so the modes
    // checked below come from the Logger.
    const mode_t savedMask = ::umask(0);
    const QString directory = mDirectory->path() + "/logs";
    Logger::globalInstance()->open(QtInfoMsg, QtFatalMsg, directory, kLogFileName, false, false);
    // A log file that already exists before the Logger opens it.
    const QString earlierPath = mDirectory->path() + "/" + kLogFileName;
    QFile earlier(earlierPath);
    earlier.open(QIODevice::WriteOnly);
    earlier.close();
    // Shows the mask is cleared: QFile created this file with 0666.
    QCOMPARE(modeOf(earlierPath), mode_t(0666));
    openLogger(QtInfoMsg, QtFatalMsg);
    ::umask(savedMask);

    QCOMPARE(modeOf(directory), mode_t(0755));
    QCOMPARE(modeOf(directory + "/" + kLogFileName), mode_t(0644));
    // Opening an existing log file narrows its mode from 0666 to 0644.
    QCOMPARE(modeOf(earlierPath), mode_t(0644));
}

void tst_logger::clientTextIsEscapedAndCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // The "4096 characters" row below, 4096 − 3968, gives kClientTextLimit as 128.
    const QString limit(Logger::kClientTextLimit, QLatin1Char('n'));
    QTest::newRow("plain name") << "tun0" << "tun0";
    QTest::newRow("empty") << "" << "";
    // Escaping the line feed keeps client text from starting a new log line that looks like one
    // with its own level.
    QTest::newRow("line feed") << "x\nWarning   forged" << "x\\nWarning   forged";
    QTest::newRow("carriage return and tab") << "a\rb\tc" << "a\\rb\\tc";
    QTest::newRow("backslash") << "a\\n" << "a\\\\n";
    // The explicit length 8 keeps the embedded NUL. Controls below 0x20 and DEL become \x and two
    // lowercase hex digits.
    QTest::newRow("NUL, escape and DEL") << QString::fromLatin1("a\0b\x1b[2J\x7f", 8) << "a\\x00b\\x1b[2J\\x7f";
    QTest::newRow("C1 next line") << QString(QChar(0x85)) << "\\x85";
    QTest::newRow("line and paragraph separators") << QString(QChar(0x2028)) + QChar(0x2029) << "\\u2028\\u2029";
    QTest::newRow("right-to-left override") << QString(QChar(0x202e)) + "abc" << "\\u202eabc";
    // A lone surrogate is escaped, while the valid pair in the next row is kept.
    QTest::newRow("lone surrogate") << QString(QChar(0xd800)) + "a" << "\\ud800a";
    QTest::newRow("letters beyond Latin-1 and a surrogate pair stay")
        << QString::fromUtf8("\xc3\xa4\xf0\x9f\x98\x80") << QString::fromUtf8("\xc3\xa4\xf0\x9f\x98\x80");
    QTest::newRow("at the limit") << limit << limit;
    // Past the limit, the text is cut at the limit and followed by U+2026 and the count of
    // characters left out: limit + 1 leaves out 1.
    QTest::newRow("one over the limit") << limit + "x" << limit + QString(QChar(0x2026)) + "(1 more characters)";
    QTest::newRow("4096 characters") << QString(4096, QLatin1Char('n'))
                                     << limit + QString(QChar(0x2026)) + "(3968 more characters)";
    // Escaped, this text is limit + 1 characters long. The cut falls before the two-character "\n"
    // instead of inside it, and the count, 1, is of original characters left out.
    QTest::newRow("escape not split at the limit")
        << QString(Logger::kClientTextLimit - 1, QLatin1Char('n')) + "\n"
        << QString(Logger::kClientTextLimit - 1, QLatin1Char('n')) + QString(QChar(0x2026)) + "(1 more characters)";
}

void tst_logger::clientTextIsEscapedAndCut()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(Logger::clientText(text), expected);
}

// Lines raised within a budget's scope beyond its burst are counted instead
// of written; the count comes as one line before the next line that fits, or
// when the budget ends. However slow the machine, what is written stays
// within the burst plus the rate times the time taken.
void tst_logger::budgetSuppressesAndCountsLines()
{
    openLogger(QtInfoMsg, QtFatalMsg);
    // 14 + 86 = 100 characters per line.
    const QString line = QStringLiteral("flooding line ") + QString(86, QLatin1Char('x'));
    const int total = 2000;
    QElapsedTimer clock;
    clock.start();
    {
        // Each count line begins with this text, as the pattern below shows.
        logBudget budget(QStringLiteral("  Ix0000000000000001 "));
        // While the scope lives, this budget is the current one, as
        // budgetAppliesOnlyWithinItsScope checks with logBudget::current().
        const logBudget::scope scope(budget);
        for (int i = 0; i < total; ++i)
            qWarning().noquote() << line;
    }
    // Measured after the budget ends, so the final count line falls inside the timed interval.
    const double seconds = clock.nsecsElapsed() / 1e9;

    const QList<QByteArray> lines = fileContents(logPath()).split('\n');
    int written = 0;
    qint64 suppressed = 0;
    qint64 bytes = 0;
    // Every count line is summed; there can be several.
    const QRegularExpression count(QStringLiteral("  Ix0000000000000001 \u2026 ([0-9]+) lines suppressed$"));
    for (const QByteArray &bytesOfLine : lines) {
        if (bytesOfLine.isEmpty())
            continue;
        // The + 1 restores the newline removed by the split.
        bytes += bytesOfLine.size() + 1;
        if (bytesOfLine.contains("flooding line"))
            ++written;
        const QRegularExpressionMatch match = count.match(QString::fromUtf8(bytesOfLine));
        if (match.hasMatch())
            suppressed += match.captured(1).toLongLong();
    }
    QVERIFY(written > 0);
    QVERIFY(suppressed > 0);
    // Each raised line is either written or counted, never both or neither.
    QCOMPARE(written + suppressed, qint64(total));
    // The written bytes must stay within the burst plus the rate times the elapsed time, plus 512
    // bytes of slack.
    QVERIFY2(bytes <= logBudget::kBurstBytes + logBudget::kBytesPerSecond * seconds + 512,
             qPrintable(QStringLiteral("%1 bytes in %2 s").arg(bytes).arg(seconds)));
}

void tst_logger::budgetCutsLongLines()
{
    openLogger(QtInfoMsg, QtFatalMsg);
    {
        logBudget budget(QStringLiteral("  Ix0000000000000002 "));
        const logBudget::scope scope(budget);
        // One message of two lines. The first line is cut, the second passes whole.
        qWarning().noquote() << QString(5000, QLatin1Char('y')) + QStringLiteral("\nshort");
    }
    const QList<QByteArray> lines = fileContents(logPath()).split('\n');
    QCOMPARE(lines.size(), 3);
    // 5000 − 3976 leaves kMaxLineCharacters at 1024 kept 'y's, followed by U+2026 and the count.
    QVERIFY(lines.at(0).endsWith(QString(logBudget::kMaxLineCharacters, QLatin1Char('y')).toUtf8()
                                 + QString(QChar(0x2026)).toUtf8() + "(3976 more characters)"));
    QVERIFY(lines.at(1).endsWith("Warning   short"));
}

// Outside every scope nothing is counted or cut; a scope ends with its life.
void tst_logger::budgetAppliesOnlyWithinItsScope()
{
    openLogger(QtInfoMsg, QtFatalMsg);
    // Declared outside the block, so the budget outlives its scope.
    logBudget budget(QStringLiteral("  Ix0000000000000003 "));
    {
        const logBudget::scope scope(budget);
        QCOMPARE(logBudget::current(), &budget);
        // A line as long as the whole burst, raised within the scope.
        qWarning().noquote() << QString(int(logBudget::kBurstBytes), QLatin1Char('z'));
    }
    QCOMPARE(logBudget::current(), nullptr);
    // 100 lines of 208 characters, raised while no budget is current.
    for (int i = 0; i < 100; ++i)
        qWarning().noquote() << QStringLiteral("outside ") + QString(200, QLatin1Char('o'));
    const QByteArray text = fileContents(logPath());
    QCOMPARE(text.count("outside"), 100);
    // No count line appears. The budget was not current for these lines, and it still lives when
    // this check runs.
    QVERIFY(!text.contains("suppressed"));
}

QTEST_GUILESS_MAIN(tst_logger)
#include "tst_logger.moc"
