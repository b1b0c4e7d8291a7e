#ifndef LOGBUDGET_H
#define LOGBUDGET_H

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

// The share of the log one client connection may fill. Every line raised on
// the Logger's thread while a scope of the budget is open counts against it:
// the connection's own lines and those of everything it runs (its device, the
// tools). A burst of kBurstBytes passes at once, then kBytesPerSecond; lines
// beyond that are counted instead of written, and the count is written as one
// line ("… N lines suppressed" after the connection's prefix) before the next
// line that fits, or when the budget ends with its connection. No line of a
// budget holds more than kMaxLineCharacters characters of text.
class logBudget
{
public:
    static constexpr qint64 kBurstBytes = 16 * 1024;
    static constexpr qint64 kBytesPerSecond = 16 * 1024;
    static constexpr int kMaxLineCharacters = 1024;

    // prefix starts the count line, so that it names the connection.
    explicit logBudget(const QString &prefix);
    ~logBudget();
    logBudget(const logBudget &) = delete;
    logBudget &operator=(const logBudget &) = delete;

    // Makes a budget the current one for the scope's life; scopes nest.
    class scope
    {
    public:
        explicit scope(logBudget &budget);
        ~scope();
        scope(const scope &) = delete;
        scope &operator=(const scope &) = delete;

    private:
        logBudget *mPrevious;
    };

    // The budget of the innermost open scope, or null. Only meaningful on the
    // Logger's thread, the one that opens scopes.
    static logBudget *current();

    // True when a line of bytes fits, and takes them; otherwise counts the
    // line as suppressed at level type.
    bool take(qint64 bytes, QtMsgType type);
    // Takes bytes whether they fit or not (the count line itself).
    void spend(qint64 bytes);
    // The count line for the lines suppressed since the last one, with its
    // level (the highest suppressed) in type; an empty text when none was.
    QString takeSummary(QtMsgType &type);

private:
    void refill();

    QString mPrefix;
    QElapsedTimer mClock;
    qint64 mRefilledNs = 0;
    double mBytes = kBurstBytes;
    qint64 mSuppressedLines = 0;
    QtMsgType mSuppressedType = QtDebugMsg;
};

#endif
