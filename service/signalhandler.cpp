/*
 * Relays Unix signals to the Qt event loop through a socket pair. The static handler writes each
 * signal number into sigFd[0]. A QSocketNotifier on sigFd[1] wakes handleSignals, which reads one
 * number per wake-up and emits the matching Qt signal, then the generic one. For SIGINT and
 * SIGTERM the handler also stores the monotonic time in a shared atomic, which handleSignals
 * clears; a repeat that finds a stamp four or more seconds old restores the saved previous action
 * and raises the signal again. The constructor installs the handlers only after the pair and the
 * notifier exist, and the destructor restores the saved actions before closing the pair.
 */
#include "signalhandler.h"

#include <QSocketNotifier>
#include <QtGlobal>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int SignalHandler::sigFd[2] = {0, 0};
struct sigaction SignalHandler::mOldHandlers[NSIG];
volatile sig_atomic_t SignalHandler::mHasOldHandler[NSIG];
std::atomic<qint64> SignalHandler::mSignalLastTimeRaisedAndNotYetProcessed{SignalHandler::kNoPendingSignal};

namespace {

constexpr qint64 kNanosecondsPerSecond = 1000000000;
constexpr qint64 kStuckLoopSeconds = 4;

qint64 monotonicNanoseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: 3 s and 250 ns give 3000000250.
    return qint64(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

void writeToStandardError(const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        // EINTR retries the same write; any other failure, or a write of zero bytes, drops the
        // rest of the text.
        if (written <= 0 && errno != EINTR)
            return;
        if (written > 0) {
            text += written;
            length -= size_t(written);
        }
    }
}

} // namespace

SignalHandler::SignalHandler(QList<int> signalNumbers, QObject *parent)
    : QObject(parent), mSignals(signalNumbers)
{
    // The stamp is static and would otherwise still hold a value left by an earlier instance.
    mSignalLastTimeRaisedAndNotYetProcessed = kNoPendingSignal;
    // Not inherited by the tools the service runs, which could fake signals.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sigFd) != 0)
        qFatal("Couldn't create socketpair");
    // A burst of signals that fills the pair must not block the signal
    // context (the numbers already written are enough to wake the loop), and
    // a spurious wake-up must not block the loop.
    for (int fd : sigFd)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    mNotifier = new QSocketNotifier(sigFd[1], QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &SignalHandler::handleSignals);
    // Installed last, so a signal that arrives at once already finds the pair and its notifier in
    // place.
    setupSignalHandlersPosix();
}

SignalHandler::~SignalHandler()
{
    restoreSignalHandlersPosix();
    delete mNotifier;
    mNotifier = nullptr;
    close(sigFd[0]);
    close(sigFd[1]);
}

int SignalHandler::setupSignalHandlersPosix()
{
    mAction = {};
    mAction.sa_handler = signalsHandlerPosix;
    sigemptyset(&mAction.sa_mask);
    mAction.sa_flags = SA_RESTART;
    for (int signo : qAsConst(mSignals)) {
        // Numbers outside 1..NSIG-1 would index past the static arrays, so they are skipped.
        if (signo <= 0 || signo >= NSIG)
            continue;
        struct sigaction previous = {};
        sigaction(signo, &mAction, &previous);
        // The previous action is kept per number, so both the destructor and the stuck-loop
        // fallback can put it back.
        mOldHandlers[signo] = previous;
        mHasOldHandler[signo] = 1;
    }
    return 0;
}

int SignalHandler::restoreSignalHandlersPosix()
{
    // Walks every number, not mSignals, and restores those that are marked; clearing the mark
    // makes a second call do nothing.
    for (int signo = 1; signo < NSIG; ++signo) {
        if (!mHasOldHandler[signo])
            continue;
        sigaction(signo, &mOldHandlers[signo], nullptr);
        mHasOldHandler[signo] = 0;
    }
    return 0;
}

// Signal context: only write(2), clock_gettime(2), sigaction(2), raise(3)
// and lock-free atomics.
void SignalHandler::signalsHandlerPosix(int signo)
{
    // write and clock_gettime may change errno under the code this handler interrupted.
    const int savedErrno = errno;
    const ssize_t written = write(sigFd[0], &signo, sizeof(signo));
    Q_UNUSED(written)
    if (signo == SIGINT || signo == SIGTERM) {
        const qint64 now = monotonicNanoseconds();
        qint64 pending = kNoPendingSignal;
        // The stamp is stored only when nothing is pending; otherwise pending receives the old
        // stamp. Example: stamp at 10.0 s and repeat at 14.2 s give 4200000000 / 1000000000 = 4,
        // so the fallback runs; a repeat at 13.9 s gives 3 and the old stamp stays.
        if (!mSignalLastTimeRaisedAndNotYetProcessed.compare_exchange_strong(pending, now)
            && (now - pending) / kNanosecondsPerSecond >= kStuckLoopSeconds) {
            static const char message[] =
                "Graceful shutdown as reaction to unix signal stuck, exiting with default signal handler...\n";
            writeToStandardError(message, sizeof(message) - 1);
            // While this handler runs, its own signal is blocked, so the raised signal stays
            // pending and is delivered under the restored action once the handler returns.
            sigaction(signo, &mOldHandlers[signo], nullptr);
            raise(signo);
        }
    }
    errno = savedErrno;
}

void SignalHandler::handleSignals()
{
    // Each activation reads one number. Disabling the notifier meanwhile keeps a slot that runs a
    // nested event loop from entering this method again.
    mNotifier->setEnabled(false);
    int signo = 0;
    const ssize_t got = read(sigFd[1], &signo, sizeof(signo));
    // A short or failed read, such as EAGAIN on a spurious wake-up, emits nothing.
    if (got == ssize_t(sizeof(signo))) {
        switch (signo) {
        case SIGHUP:
            emit sigHUP();
            break;
        case SIGINT:
            // Cleared before the emission, so a later SIGINT or SIGTERM starts a fresh four-second
            // window.
            mSignalLastTimeRaisedAndNotYetProcessed = kNoPendingSignal;
            emit sigINT();
            break;
        case SIGUSR1:
            emit sigUSR1();
            break;
        case SIGUSR2:
            emit sigUSR2();
            break;
        case SIGTERM:
            mSignalLastTimeRaisedAndNotYetProcessed = kNoPendingSignal;
            emit sigTERM();
            break;
        default:
            break;
        }
        emit signal(signo);
    }
    mNotifier->setEnabled(true);
}
