#include "logging.h"

#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kLogFileName = QStringLiteral("orbis_tun_service.log");

// Redirects a standard descriptor into a file for the life of the object.
class OutputCapture
{
public:
    explicit OutputCapture(int fd) : mFd(fd)
    {
        mFile.open();
        std::fflush(nullptr);
        mSaved = ::dup(mFd);
        ::dup2(mFile.handle(), mFd);
    }
    ~OutputCapture() { restore(); }

    QByteArray text()
    {
        restore();
        mFile.seek(0);
        return mFile.readAll();
    }

private:
    void restore()
    {
        if (mSaved < 0)
            return;
        std::fflush(nullptr);
        ::dup2(mSaved, mFd);
        ::close(mSaved);
        mSaved = -1;
    }

    int mFd;
    int mSaved = -1;
    QTemporaryFile mFile;
};

QByteArray fileContents(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 07777;
}

void logDirectly(QtMsgType type, const QString &text, const QDateTime &timestamp)
{
    QVERIFY(QMetaObject::invokeMethod(Logger::globalInstance(), "log", Qt::DirectConnection, Q_ARG(QtMsgType, type),
                                      Q_ARG(QString, text), Q_ARG(QDateTime, timestamp)));
}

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

private:
    QString logPath() const { return mDirectory->path() + "/" + kLogFileName; }
    void openLogger(QtMsgType journalLevel, QtMsgType stdoutLevel, bool append = false, bool noStdout = false);

    QtMessageHandler mTestHandler = nullptr;
    QScopedPointer<QTemporaryDir> mDirectory;
};

void tst_logger::initTestCase()
{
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
    QSignalSpy added(Logger::globalInstance(), &Logger::addedMessage);
    OutputCapture standardOutput(STDOUT_FILENO);
    logDirectly(QtMsgType(type), QStringLiteral("routed"), kFifthOfMarch);

    const QByteArray stdoutText = standardOutput.text();
    QCOMPARE(fileContents(logPath()).contains("routed"), toFile);
    QCOMPARE(stdoutText.contains("routed"), toStdout);
    QCOMPARE(added.count(), 1);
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
    QTest::newRow("two lines") << int(QtInfoMsg) << kFifthOfMarch << "first\nsecond"
                               << QByteArray("Mar 5 09:07:03.042 Info      first\n"
                                             "Mar 5 09:07:03.042 Info      second\n");
    QTest::newRow("empty") << int(QtInfoMsg) << kFifthOfMarch << "" << QByteArray("Mar 5 09:07:03.042 Info      \n");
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
    qDebug() << "one" << 1;
    qInfo().noquote().nospace() << "two";
    qWarning("three");
    qCritical() << QStringLiteral("four");
    const QList<QByteArray> stdoutLines = standardOutput.text().split('\n');

    const QList<QByteArray> fileLines = fileContents(logPath()).split('\n');
    QCOMPARE(fileLines.size(), 5);
    QVERIFY(fileLines.at(0).endsWith(" Debug     one 1"));
    QVERIFY(fileLines.at(1).endsWith(" Info      two"));
    QVERIFY(fileLines.at(2).endsWith(" Warning   three"));
    QVERIFY(fileLines.at(3).endsWith(" Critical  \"four\""));
    QCOMPARE(stdoutLines, fileLines.mid(1));
}

void tst_logger::queuedMessagesFromOtherThreadsComeFirst()
{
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
    QThread::msleep(20);
    const QDateTime beforeDelivery = QDateTime::currentDateTime();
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
    QCoreApplication::sendPostedEvents(Logger::globalInstance(), 0);
    QVERIFY(fileContents(logPath()).endsWith("late worker\n"));
}

void tst_logger::noStdoutSilencesStandardOutput()
{
    openLogger(QtDebugMsg, QtDebugMsg, false, true);
    OutputCapture standardOutput(STDOUT_FILENO);
    qDebug("quiet debug");
    qCritical("quiet critical");
    logDirectly(QtFatalMsg, QStringLiteral("quiet fatal"), kFifthOfMarch);

    QCOMPARE(standardOutput.text(), QByteArray());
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
    const QString directory = mDirectory->path() + "/missing/logs";
    OutputCapture standardError(STDERR_FILENO);
    OutputCapture standardOutput(STDOUT_FILENO);
    Logger::globalInstance()->open(QtInfoMsg, QtInfoMsg, directory, kLogFileName, false, false);
    qInfo("still here");
    const QByteArray stdoutText = standardOutput.text();

    QCOMPARE(standardError.text(), "Unable to create directory for logfile " + directory.toUtf8() + "\n"
                                       + "Unable to open logfile " + directory.toUtf8() + "/" + kLogFileName.toUtf8()
                                       + "\n");
    QVERIFY(stdoutText.endsWith(" Info      still here\n"));
    QVERIFY(!QFileInfo::exists(directory));
}

// A daemon clears the file-creation mask; the log of a root service still must
// not be writable by others.
void tst_logger::createsFilesOnlyRootCanWrite()
{
    const mode_t savedMask = ::umask(0);
    const QString directory = mDirectory->path() + "/logs";
    Logger::globalInstance()->open(QtInfoMsg, QtFatalMsg, directory, kLogFileName, false, false);
    const QString earlierPath = mDirectory->path() + "/" + kLogFileName;
    QFile earlier(earlierPath);
    earlier.open(QIODevice::WriteOnly);
    earlier.close();
    QCOMPARE(modeOf(earlierPath), mode_t(0666));
    openLogger(QtInfoMsg, QtFatalMsg);
    ::umask(savedMask);

    QCOMPARE(modeOf(directory), mode_t(0755));
    QCOMPARE(modeOf(directory + "/" + kLogFileName), mode_t(0644));
    QCOMPARE(modeOf(earlierPath), mode_t(0644));
}

QTEST_GUILESS_MAIN(tst_logger)
#include "tst_logger.moc"
