/*
 * Sets up and runs the tunnel service process. The globals are filled in before application()
 * runs, and daemonize() may detach the process first. application() copies the interactions flag
 * into the Logger, logs the start, raises the descriptor limit and builds the command interface
 * acceptor, limited to gSocketGroup. It then wires SIGINT and SIGTERM to stopping that acceptor,
 * whose stopped signal quits the event loop, while SIGHUP is only logged. Once the loop returns,
 * queued log messages are delivered before the result goes back.
 */
#include "application.h"

#include "commandinterfaceacceptor.h"
#include "logging.h"
#include "signalhandler.h"
#include "version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

QDir gAppDirectory;
bool gIsDaemon = false;
QtMsgType gStdoutLogLevel = QtFatalMsg;
QtMsgType gJournalLogLevel = QtInfoMsg;
bool gIsEnabledInteractionsDebug = false;
QString gSocketGroup;

namespace {

const char kApplicationName[] = "OrbisClientTunService";
const char kPidFilePattern[] = "/var/run/%1.pid";

// A service manager signals the pid written here, so only root may change it.
constexpr mode_t kPidFileMode = 0644;

// Tools started by the service (resolvconf among them) create files as root; a
// cleared mask would leave those world-writable.
constexpr mode_t kDaemonFileCreationMask = 022;

// Writes the pid as decimal text and a newline. Failure to open is ignored, so the service still
// starts without a pid file.
void writePidFile(const QString &executableName)
{
    const QString path = QString::fromLatin1(kPidFilePattern).arg(executableName);
    // O_CREAT's mode applies only to a new file, so the fchmod below also resets a pid file left
    // with another mode.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode);
    if (fd < 0)
        return;
    ::fchmod(fd, kPidFileMode);
    // The QFile takes over the descriptor with AutoCloseHandle and closes it when it goes out of
    // scope.
    QFile file;
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        file.write(QString::fromLatin1("%1\n").arg(::getpid()).toLatin1());
}

// A service manager's default soft limit (1024) is within reach of one local
// user's connections; the hard limit is what the administrator allows.
void raiseDescriptorLimit()
{
    rlimit limit = {};
    // Nothing to do if the limits cannot be read or the soft limit already reaches the hard one.
    // For example, soft 1024 with hard 524288 becomes 524288.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        qDebug().nospace() << "Raised the descriptor limit from " << before << " to " << limit.rlim_cur;
    else
        qWarning().nospace() << "Unable to raise the descriptor limit from " << before << " to " << limit.rlim_max
                             << " (" << std::strerror(errno) << ")";
}

QString modeName()
{
    return gIsDaemon ? QStringLiteral("daemon") : QStringLiteral("application");
}

} // namespace

// Each extra verbosity step lowers the threshold one level: 0 gives fatal only, 3 gives info, and
// 4 or more (or a negative count) gives debug.
QtMsgType verbosityToLogLevel(int verbosity)
{
    switch (verbosity) {
    case 0:
        return QtFatalMsg;
    case 1:
        return QtCriticalMsg;
    case 2:
        return QtWarningMsg;
    case 3:
        return QtInfoMsg;
    default:
        return QtDebugMsg;
    }
}

// daemon(0, 0) forks, starts a new session, moves to the root directory and sends the standard
// streams to /dev/null. The second fork leaves a child that is not a session leader, so it cannot
// take a controlling terminal again. The pid file is written only after that fork so that it names
// the surviving process.
void daemonize(QString executableName)
{
    if (::daemon(0, 0) != 0)
        std::exit(1);
    // Terminal stop and background I/O signals are ignored so that they cannot suspend the
    // detached service.
    std::signal(SIGTSTP, SIG_IGN);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    const pid_t child = ::fork();
    if (child < 0)
        std::exit(1);
    if (child > 0)
        std::exit(0);
    ::umask(kDaemonFileCreationMask);
    writePidFile(executableName);
}

int application(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kServiceVersion));

    // Copied before any connection exists, so that the first interaction dumps already follow the
    // setting.
    Logger::globalInstance()->mInteractionsDebug = gIsEnabledInteractionsDebug;

    qInfo().noquote().nospace() << "OrbisClient tunnel service version " << kServiceBuildVersion << ", build with Qt "
                                << QT_VERSION_STR << " (" << QSysInfo::buildAbi() << ")"
                                << " at " << QStringLiteral("%1 %2").arg(QStringLiteral(__DATE__), QStringLiteral(__TIME__))
                                << ".";
    qInfo().noquote().nospace() << "Started in " << modeName() << " mode. Logging initiated.";

    raiseDescriptorLimit();
    // Parented to the application object, so it is destroyed with it after the loop ends.
    commandInterfaceAcceptor *acceptor = new commandInterfaceAcceptor(&app);
    QObject::connect(acceptor, &commandInterfaceAcceptor::stopped, &app, &QCoreApplication::quit);
    acceptor->restrictToGroup(gSocketGroup);

    // Handled before the socket is there: a client or a service manager may
    // send SIGTERM as soon as it sees the socket, and the default action
    // would end the service without any clean-up.
    SignalHandler *signalHandler = new SignalHandler(QList<int>{SIGINT, SIGTERM, SIGHUP}, &app);
    // SIGINT and SIGTERM do not quit directly: the loop ends only once the acceptor has stopped
    // and emitted stopped.
    QObject::connect(signalHandler, &SignalHandler::sigINT, &app, [acceptor] {
        qWarning().noquote().nospace() << "Got SIGINT, exiting...";
        acceptor->stop();
    });
    QObject::connect(signalHandler, &SignalHandler::sigTERM, &app, [acceptor] {
        qWarning().noquote().nospace() << "Got SIGTERM, exiting...";
        acceptor->stop();
    });
    QObject::connect(signalHandler, &SignalHandler::sigHUP, &app,
                     [] { qWarning().noquote().nospace() << "Got SIGHUP"; });

    // A listening failure is only logged; the event loop is still entered.
    if (!acceptor->startListening())
        qCritical().noquote().nospace() << "Unable to start. commandInterfaceAcceptor failed.";

    const int result = QCoreApplication::exec();

    qInfo().noquote().nospace() << "OrbisClient tunnel service stopped (" << modeName() << " mode).";
    // Messages raised on other threads wait as posted calls on the Logger. Delivering them here
    // writes them before the application object and its event queue go away.
    QCoreApplication::sendPostedEvents(Logger::globalInstance(), 0);
    return result;
}
