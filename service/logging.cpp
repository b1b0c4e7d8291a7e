/*
 * Routes every Qt message through one process-wide Logger, which writes prefixed lines to a log
 * file and to standard output, each filtered by its own threshold. The handler is installed by
 * open(); until then Qt's own handling applies. Messages raised on other threads are queued to the
 * log slot with the time they were raised. On the Logger's thread, queued messages are delivered
 * first to keep the order, then the message is written under the current connection's budget.
 * write() splits a message into lines, clips each line, charges it to the budget and puts a
 * suppression count line before the next line that fits.
 */
#include "logging.h"

#include "logbudget.h"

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
// Applied only when open() has to create the directory.
constexpr mode_t kLogDirectoryMode = 0755;

// Qt's enum values are not in severity order (QtInfoMsg has the highest value), so levels are
// compared by this rank; an unknown value ranks as fatal.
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

// Each name is padded to ten characters so that message text starts in the same column.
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

// The escape for a character that must not reach a log line as it is, or
// an empty text for one that may.
QString escapeOf(QChar c)
{
    switch (c.unicode()) {
    case '\\':
        return QStringLiteral("\\\\");
    case '\n':
        return QStringLiteral("\\n");
    case '\r':
        return QStringLiteral("\\r");
    case '\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    // C0 controls, DEL and C1 controls become two hex digits; for example ESC becomes "\x1b".
    const ushort code = c.unicode();
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f))
        return QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
    const QChar::Category category = c.category();
    if (category == QChar::Separator_Line || category == QChar::Separator_Paragraph || category == QChar::Other_Format
        || c.isSurrogate())
        return QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
    return QString();
}

// Bypasses the message handler, since it reports that the log itself could not be set up.
void writeToStandardError(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Opens (creating or truncating) the log file with the mode above; returns the
// descriptor, or -1.
int openLogFile(const QString &path, bool append)
{
    // append keeps the previous log; otherwise the file is truncated.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open(QFile::encodeName(path).constData(), flags, kLogFileMode);
    // The mode given to open applies only to a newly created file, so an existing one is reset
    // here as well.
    if (fd >= 0)
        ::fchmod(fd, kLogFileMode);
    return fd;
}

} // namespace

// The C locale keeps month names in the prefix independent of the system language.
Logger::Logger() : mLocale(QLocale::c()), mLogFile(new QFile(this))
{
    qRegisterMetaType<QtMsgType>();
}

Logger::~Logger()
{
    gLoggerDestroyed = true;
}

// A function-local static; once it has been destroyed at exit this returns null, and callers drop
// the message rather than touch the dead object.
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

    // mkdir creates only the last path component. Failure is reported but does not stop the rest;
    // the file open below then fails and is reported too.
    if (!QDir(directory).exists() && ::mkdir(QFile::encodeName(directory).constData(), kLogDirectoryMode) != 0)
        writeToStandardError(QStringLiteral("Unable to create directory for logfile ") + directory + QStringLiteral("\n"));

    const QString path = directory + QStringLiteral("/") + fileName;
    // Closing first lets a repeated open switch to a new file.
    mLogFile->close();
    const int fd = openLogFile(path, append);
    // Unbuffered means each write reaches the descriptor at once. On failure the file stays closed
    // and only standard output can receive lines.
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
    // Without an application object there is no event loop to queue to, so the message is written
    // directly on the calling thread.
    if (!QCoreApplication::instance()) {
        logger->write(type, text, QDateTime::currentDateTime(), logBudget::current());
        return;
    }
    // The raise time is captured here because writing happens later. Queued messages go through
    // log(), which writes them without any budget.
    if (QThread::currentThread() != logger->thread()) {
        const QDateTime raised = QDateTime::currentDateTime();
        QMetaObject::invokeMethod(logger, [logger, type, text, raised] { logger->log(type, text, raised); },
                                  Qt::QueuedConnection);
        return;
    }
    // Messages queued from other threads were raised earlier: write them first.
    QCoreApplication::sendPostedEvents(logger, QEvent::MetaCall);
    logger->write(type, text, QDateTime::currentDateTime(), logBudget::current());
}

bool Logger::passes(QtMsgType type, QtMsgType minimumLevel)
{
    return severityRank(type) >= severityRank(minimumLevel);
}

bool Logger::isLogged(QtMsgType type)
{
    const Logger *logger = globalInstance();
    // True when the Logger is gone or not yet opened, because in those cases it does not filter.
    return !logger || !logger->mOpened || logger->writesAnywhere(type);
}

bool Logger::writesAnywhere(QtMsgType type) const
{
    return (passes(type, mJournalLogLevel) && mLogFile->isOpen()) || (!mNoStdout && passes(type, mStdoutLogLevel));
}

// Builds the safe text piece by piece and stops at the first piece that would pass the limit, so
// an escape or surrogate pair is never split. For example, 200 plain letters keep 128, followed by
// "…(72 more characters)". The count is of source characters left, not escaped ones.
QString Logger::clientText(const QString &text)
{
    QString safe;
    int taken = 0;
    while (taken < text.size()) {
        const QChar c = text.at(taken);
        const bool pair = c.isHighSurrogate() && taken + 1 < text.size() && text.at(taken + 1).isLowSurrogate();
        const QString escape = pair ? QString() : escapeOf(c);
        const QString piece = pair ? text.mid(taken, 2) : (escape.isEmpty() ? QString(c) : escape);
        if (safe.size() + piece.size() > kClientTextLimit)
            break;
        safe += piece;
        taken += pair ? 2 : 1;
    }
    if (taken < text.size())
        safe += QStringLiteral("\u2026(%1 more characters)").arg(text.size() - taken);
    return safe;
}

void Logger::writeSummary(QtMsgType type, const QString &text)
{
    if (Logger *logger = globalInstance())
        logger->write(type, text, QDateTime::currentDateTime(), nullptr);
}

void Logger::log(QtMsgType aType, QString aMsg, QDateTime aTimestamp)
{
    write(aType, aMsg, aTimestamp, nullptr);
}

void Logger::write(QtMsgType type, const QString &text, const QDateTime &timestamp, logBudget *budget)
{
    // Listeners receive every message, including those that neither destination will write.
    emit addedMessage(type, text, timestamp);
    if (!writesAnywhere(type))
        return;

    const QString prefix = linePrefix(type, timestamp);
    QByteArray bytes;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (!budget) {
            bytes += (prefix + line + QLatin1Char('\n')).toUtf8();
            continue;
        }
        // Only budgeted lines are clipped. For example, a 1500-character line keeps 1024
        // characters and gains "…(476 more characters)".
        if (line.size() > logBudget::kMaxLineCharacters)
            line = line.left(logBudget::kMaxLineCharacters)
                 + QStringLiteral("\u2026(%1 more characters)").arg(line.size() - logBudget::kMaxLineCharacters);
        const QByteArray lineBytes = (prefix + line + QLatin1Char('\n')).toUtf8();
        // A line that does not fit is dropped; take() has already counted it.
        if (!budget->take(lineBytes.size(), type))
            continue;
        QtMsgType summaryType;
        const QString summary = budget->takeSummary(summaryType);
        // Lines already gathered are written first, then the count line, then this line, so the
        // count appears where the gap was. The count line is charged with spend() even if it
        // overdraws.
        if (!summary.isEmpty()) {
            output(type, bytes);
            bytes.clear();
            const QByteArray summaryBytes = (linePrefix(summaryType, timestamp) + summary + QLatin1Char('\n')).toUtf8();
            budget->spend(summaryBytes.size());
            output(summaryType, summaryBytes);
        }
        bytes += lineBytes;
    }
    output(type, bytes);
}

QString Logger::linePrefix(QtMsgType type, const QDateTime &timestamp) const
{
    // An abbreviated month, the day, and the time to milliseconds, followed by the padded level
    // name.
    return mLocale.toString(timestamp, QStringLiteral("MMM d hh:mm:ss.zzz ")) + levelName(type);
}

void Logger::output(QtMsgType type, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    // Each destination checks its own threshold, and output is flushed after each write so that
    // lines are not held back.
    if (passes(type, mJournalLogLevel) && mLogFile->isOpen()) {
        mLogFile->write(bytes);
        mLogFile->flush();
    }
    if (!mNoStdout && passes(type, mStdoutLogLevel)) {
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    }
}
