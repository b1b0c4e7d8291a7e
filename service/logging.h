#ifndef LOGGING_H
#define LOGGING_H

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QObject>
#include <QString>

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

    QLocale mLocale;
    QFile *mLogFile;
    QtMsgType mJournalLogLevel = QtFatalMsg;
    QtMsgType mStdoutLogLevel = QtFatalMsg;
    bool mNoStdout = false;
    bool mOpened = false;
};

#endif
