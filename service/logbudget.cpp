/*
 * Implements a token bucket of log bytes for each connection, together with a chain of current
 * budgets. Opening a scope points the global at its budget and remembers the previous one, so
 * Logger::write finds the innermost through current(). take() first refills by elapsed time, then
 * either debits the line or counts it as suppressed. takeSummary() turns that count into one line
 * and resets it.
 */
#include "logbudget.h"

#include "logging.h"

#include <QDateTime>

namespace {

// Scopes are opened and closed on the Logger's thread only.
logBudget *gCurrentBudget = nullptr;

} // namespace

logBudget::logBudget(const QString &prefix) : mPrefix(prefix)
{
    mClock.start();
}

// What was suppressed since the last count line is counted now, as the
// connection ends.
logBudget::~logBudget()
{
    QtMsgType type;
    const QString summary = takeSummary(type);
    if (!summary.isEmpty())
        Logger::writeSummary(type, summary);
}

logBudget::scope::scope(logBudget &budget) : mPrevious(gCurrentBudget)
{
    gCurrentBudget = &budget;
}

logBudget::scope::~scope()
{
    gCurrentBudget = mPrevious;
}

logBudget *logBudget::current()
{
    return gCurrentBudget;
}

bool logBudget::take(qint64 bytes, QtMsgType type)
{
    refill();
    if (mBytes >= bytes) {
        mBytes -= bytes;
        return true;
    }
    // The first suppressed line sets the level; later lines replace it only at equal or higher
    // severity, so a warning followed by debug lines keeps warning.
    if (mSuppressedLines == 0 || Logger::passes(type, mSuppressedType))
        mSuppressedType = type;
    ++mSuppressedLines;
    return false;
}

void logBudget::spend(qint64 bytes)
{
    // This may drive the balance below zero, so following lines wait until the refill has covered
    // the debt.
    mBytes -= bytes;
}

QString logBudget::takeSummary(QtMsgType &type)
{
    if (mSuppressedLines == 0)
        return QString();
    type = mSuppressedType;
    const QString summary = mPrefix + QStringLiteral("\u2026 %1 lines suppressed").arg(mSuppressedLines);
    mSuppressedLines = 0;
    return summary;
}

void logBudget::refill()
{
    const qint64 now = mClock.nsecsElapsed();
    const qint64 elapsed = now - mRefilledNs;
    mRefilledNs = now;
    // Example: 500 ms at 16384 bytes per second adds 8192 bytes, but never beyond the 16384-byte
    // burst.
    mBytes = qMin(double(kBurstBytes), mBytes + double(elapsed) * kBytesPerSecond / 1e9);
}
