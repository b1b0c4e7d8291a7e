#ifndef SIGNALHANDLER_H
#define SIGNALHANDLER_H

#include <QList>
#include <QObject>
#include <atomic>
#include <signal.h>

class QSocketNotifier;

// Turns Unix signals into Qt signals emitted on the event loop. The handler
// proper only writes the signal number into a socket pair. A second SIGINT or
// SIGTERM four or more seconds after one the loop has not processed yet falls
// back to the signal's previous action, so a stuck loop cannot keep the
// process alive. Only one instance may exist at a time.
class SignalHandler : public QObject
{
    Q_OBJECT
public:
    SignalHandler(QList<int> signalNumbers, QObject *parent);
    ~SignalHandler() override;

signals:
    void sigINT();
    void sigTERM();
    void sigHUP();
    void sigUSR1();
    void sigUSR2();
    void signal(int signo);

public slots:
    void handleSignals();

private:
    static void signalsHandlerPosix(int signo);
    int setupSignalHandlersPosix();
    int restoreSignalHandlersPosix();

    QList<int> mSignals;
    struct sigaction mAction;
    QSocketNotifier *mNotifier = nullptr;

    // Element 0 is written in signal context, element 1 read on the event loop.
    static int sigFd[2];
    // Everything the signal context reads is a plain array or a lock-free
    // atomic: it may interrupt the event loop anywhere.
    static struct sigaction mOldHandlers[NSIG];
    static volatile sig_atomic_t mHasOldHandler[NSIG];
    // CLOCK_MONOTONIC nanoseconds of the SIGINT or SIGTERM raised and not yet
    // processed, or kNoPendingSignal.
    static constexpr qint64 kNoPendingSignal = -1;
    static std::atomic<qint64> mSignalLastTimeRaisedAndNotYetProcessed;
    static_assert(std::atomic<qint64>::is_always_lock_free, "the pending time is shared with signal context");
};

#endif
