#ifndef LOGRECORDER_H
#define LOGRECORDER_H

// Records every log message while it exists and passes each one on to the
// handler that was installed before (Qt Test's, so QTest::ignoreMessage keeps
// working). For checking that a message was NOT logged, or the order of
// messages; exact expected texts are better checked with QTest::ignoreMessage.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class logRecorder
{
public:
    logRecorder()
    {
        records().clear();
        previous() = qInstallMessageHandler(&record);
    }
    ~logRecorder() { qInstallMessageHandler(previous()); }
    logRecorder(const logRecorder &) = delete;
    logRecorder &operator=(const logRecorder &) = delete;

    QStringList messages() const
    {
        QStringList texts;
        for (const auto &entry : records())
            texts << entry.second;
        return texts;
    }

    QStringList messages(QtMsgType type) const
    {
        QStringList texts;
        for (const auto &entry : records())
            if (entry.first == type)
                texts << entry.second;
        return texts;
    }

    // Messages that begin with the given text.
    QStringList messagesStartingWith(const QString &start) const
    {
        QStringList texts;
        for (const QString &text : messages())
            if (text.startsWith(start))
                texts << text;
        return texts;
    }

private:
    static QList<QPair<QtMsgType, QString>> &records()
    {
        static QList<QPair<QtMsgType, QString>> list;
        return list;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        records().append(qMakePair(type, text));
        if (previous())
            previous()(type, context, text);
    }
};

#endif
