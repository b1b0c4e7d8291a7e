#include "logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <atomic>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Set when the instance has been destroyed at process exit; the handler then
// drops what still comes.
std::atomic<bool> gLoggerDestroyed{false};

// The log of a root service must not be writable by others, whatever the
// file-creation mask the process runs with (a daemon clears it).
constexpr mode_t kLogFileMode = 0644;
constexpr mode_t kLogDirectoryMode = 0755;

int severityRank(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 0;
    case QtInfoMsg:
        return 1;
    case QtWarningMsg:
        return 2;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 4;
    }
    return 4;
}

QString levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug     ");
    case QtInfoMsg:
        return QStringLiteral("Info      ");
    case QtWarningMsg:
        return QStringLiteral("Warning   ");
    case QtCriticalMsg:
        return QStringLiteral("Critical  ");
    case QtFatalMsg:
        return QStringLiteral("Fatal     ");
    }
    return QString();
}

void writeToStandardError(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Opens (creating or truncating) the log file with the mode above; returns the
// descriptor, or -1.
int openLogFile(const QString &path, bool append)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(QFile::encodeName(path).constData(), flags, kLogFileMode);
    if (fd >= 0)
        ::fchmod(fd, kLogFileMode);
    return fd;
}

} // namespace

Logger::Logger() : mLocale(QLocale::c()), mLogFile(new QFile(this))
{
    qRegisterMetaType<QtMsgType>();
}

Logger::~Logger()
{
    gLoggerDestroyed = true;
}

Logger *Logger::globalInstance()
{
    static Logger instance;
    return gLoggerDestroyed ? nullptr : &instance;
}

void Logger::open(QtMsgType journalLevel, QtMsgType stdoutLevel, QString directory, QString fileName,
                  bool append, bool noStdout)
{
    mJournalLogLevel = journalLevel;
    mStdoutLogLevel = stdoutLevel;
    mNoStdout = noStdout;

    if (!QDir(directory).exists() && ::mkdir(QFile::encodeName(directory).constData(), kLogDirectoryMode) != 0)
        writeToStandardError(QStringLiteral("Unable to create directory for logfile ") + directory + QStringLiteral("\n"));

    const QString path = directory + QStringLiteral("/") + fileName;
    mLogFile->close();
    const int fd = openLogFile(path, append);
    if (fd < 0 || !mLogFile->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        writeToStandardError(QStringLiteral("Unable to open logfile ") + path + QStringLiteral("\n"));

    qInstallMessageHandler(myMsgHandler);
    mOpened = true;
}

void Logger::myMsgHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    Logger *logger = globalInstance();
    if (!logger)
        return;
    if (!QCoreApplication::instance()) {
        logger->log(type, text, QDateTime::currentDateTime());
        return;
    }
    if (QThread::currentThread() != logger->thread()) {
        const QDateTime raised = QDateTime::currentDateTime();
        QMetaObject::invokeMethod(logger, [logger, type, text, raised] { logger->log(type, text, raised); },
                                  Qt::QueuedConnection);
        return;
    }
    // Messages queued from other threads were raised earlier: write them first.
    QCoreApplication::sendPostedEvents(logger, QEvent::MetaCall);
    logger->log(type, text, QDateTime::currentDateTime());
}

bool Logger::passes(QtMsgType type, QtMsgType minimumLevel)
{
    return severityRank(type) >= severityRank(minimumLevel);
}

bool Logger::isLogged(QtMsgType type)
{
    const Logger *logger = globalInstance();
    if (!logger || !logger->mOpened)
        return true;
    return (passes(type, logger->mJournalLogLevel) && logger->mLogFile->isOpen())
        || (!logger->mNoStdout && passes(type, logger->mStdoutLogLevel));
}

void Logger::log(QtMsgType aType, QString aMsg, QDateTime aTimestamp)
{
    emit addedMessage(aType, aMsg, aTimestamp);

    const bool toJournal = passes(aType, mJournalLogLevel) && mLogFile->isOpen();
    const bool toStdout = !mNoStdout && passes(aType, mStdoutLogLevel);
    if (!toJournal && !toStdout)
        return;

    const QString prefix = mLocale.toString(aTimestamp, QStringLiteral("MMM d hh:mm:ss.zzz ")) + levelName(aType);
    QString output;
    for (const QString &line : aMsg.split(QLatin1Char('\n')))
        output += prefix + line + QLatin1Char('\n');
    const QByteArray bytes = output.toUtf8();

    if (toJournal) {
        mLogFile->write(bytes);
        mLogFile->flush();
    }
    if (toStdout) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }
}
