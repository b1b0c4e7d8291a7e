#ifndef LOGGING_H
#define LOGGING_H

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QObject>
#include <QString>

class logBudget;

// Message types travel in queued calls to the Logger's thread.
Q_DECLARE_METATYPE(QtMsgType)

// The process-wide sink of every log message: stamps each message with the
// time it was raised and its level, and writes it to the log file and to
// standard output, each with its own minimum level.
class Logger : public QObject
{
    Q_OBJECT
public:
    ~Logger() override;

    static Logger *globalInstance();

    void open(QtMsgType journalLevel, QtMsgType stdoutLevel, QString directory,
              QString fileName, bool append, bool noStdout);

    static void myMsgHandler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    // Whether a message of type passes the minimum level, by severity rank.
    static bool passes(QtMsgType type, QtMsgType minimumLevel);

    // Client text (a device name, a parameter key or value) made safe for a
    // log line: control characters, line and paragraph separators, format
    // characters and lone surrogates appear as escapes ("\n", "\x1b",
    // "\u2028"), a backslash as "\\", so that no client text can start a
    // line of its own or hide what follows; longer than kClientTextLimit
    // characters once escaped, it is cut with a marker saying how much more
    // there was.
    static constexpr int kClientTextLimit = 128;
    static QString clientText(const QString &text);

    // Writes text at once, outside any connection's budget (a budget's last
    // count line).
    static void writeSummary(QtMsgType type, const QString &text);

    // Whether a message of type would be written anywhere; true before the
    // Logger is opened, when Qt's own handling applies. Code that would
    // compose many messages (plans of thousands of routes) asks first.
    static bool isLogged(QtMsgType type);

    // Connection interaction dumps (messages and traffic lines) are written only while set.
    bool mInteractionsDebug = false;

signals:
    void addedMessage(QtMsgType aType, QString aMsg, QDateTime aTimestamp);

private slots:
    void log(QtMsgType aType, QString aMsg, QDateTime aTimestamp);

private:
    Logger();

    // Writes one message; lines raised within a connection's scope count
    // against its budget (null: no budget).
    void write(QtMsgType type, const QString &text, const QDateTime &timestamp, logBudget *budget);
    bool writesAnywhere(QtMsgType type) const;
    QString linePrefix(QtMsgType type, const QDateTime &timestamp) const;
    void output(QtMsgType type, const QByteArray &bytes);

    QLocale mLocale;
    QFile *mLogFile;
    QtMsgType mJournalLogLevel = QtFatalMsg;
    QtMsgType mStdoutLogLevel = QtFatalMsg;
    bool mNoStdout = false;
    bool mOpened = false;
};

#endif
