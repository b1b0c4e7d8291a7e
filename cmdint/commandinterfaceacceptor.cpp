/*
 * Accepts connections on the command interface's local socket, checks each peer against the access
 * setting and the connection caps, and wraps each admitted connection in a
 * commandInterfaceInstance child. listen() arms a read notifier on the listening descriptor, and
 * each wake-up runs handleNewConnection. That handler accepts a batch and passes each descriptor
 * to takeUp, which either refuses it through refusalOf and logRefusal or creates an instance. Each
 * instance's destroyed signal gives its counts back through release and lets instanceFinished
 * finish a stop. Failed accepts pause the notifier on a timer, and failed listens are retried with
 * doubling pauses.
 */
#include "commandinterfaceacceptor.h"

#include "commandinterfaceinstance.h"
#include "peercredentials.h"
#include "tundevice.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QLocalSocket>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Connections taken up per wake-up, so that a flood of them cannot keep the
// event loop from serving the connections already there.
constexpr int kAcceptsPerWakeUp = 32;

// Socket file modes: any local user may connect with 0777, owner and group with 0660, and the
// owner only with 0600.
constexpr mode_t kEveryoneMode = 0777;
constexpr mode_t kGroupMode = 0660;
constexpr mode_t kRootOnlyMode = 0600;

// The soft open-file limit, or INT_MAX when it cannot be read or is unlimited, clamped into an
// int.
int descriptorLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    return int(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// The socket error a failed listen stands for, named as Qt names it.
QAbstractSocket::SocketError socketErrorOf(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return QAbstractSocket::SocketAccessError;
    case ELOOP:
    case ENOENT:
    case ENAMETOOLONG:
    case EROFS:
    case ENOTDIR:
        return QAbstractSocket::HostNotFoundError;
    case EADDRINUSE:
        return QAbstractSocket::AddressInUseError;
    default:
        return QAbstractSocket::UnknownSocketError;
    }
}

} // namespace

// mMaxConnectionsPerUid reads mMaxConnections, so it relies on that member being declared first.
// With a limit of 100 descriptors the caps are min(256, 25) = 25 in total and min(32, max(1, 3)) =
// 3 per uid.
commandInterfaceAcceptor::commandInterfaceAcceptor(QObject *parent)
    : QObject(parent),
      mMaxConnections(std::min(kMaxConnections, descriptorLimit() / 4)),
      mMaxConnectionsPerUid(std::min(kMaxConnectionsPerUid, std::max(1, mMaxConnections / 8)))
{
    mAcceptPauseTimer.setSingleShot(true);
    mAcceptPauseTimer.setInterval(kAcceptPauseMs);
    connect(&mAcceptPauseTimer, &QTimer::timeout, this, &commandInterfaceAcceptor::handleAcceptPauseOver);
    mListenRetryTimer.setSingleShot(true);
    connect(&mListenRetryTimer, &QTimer::timeout, this, &commandInterfaceAcceptor::handleListenRetry);
    mRefusalWindow.setSingleShot(true);
    mRefusalWindow.setInterval(kRefusalWindowMs);
    connect(&mRefusalWindow, &QTimer::timeout, this, &commandInterfaceAcceptor::handleRefusalWindowEnd);
    tunDevice::initEnvironment(nullptr);
}

commandInterfaceAcceptor::~commandInterfaceAcceptor()
{
    // The notifier goes before the descriptor it watches is closed.
    delete mNotifier;
    mListener.close();
}

void commandInterfaceAcceptor::restrictToGroup(const QString &groupName)
{
    // Kept for the text of group refusals.
    mGroupName = groupName;
    if (groupName.isEmpty()) {
        mAccess = access::everyone;
        return;
    }
    if (groupIdOf(groupName, &mGroup)) {
        mAccess = access::group;
        return;
    }
    mAccess = access::rootOnly;
    qCritical().nospace() << "The socket group " << groupName
                          << " does not exist: only root may connect to the command interface";
}

bool commandInterfaceAcceptor::startListening()
{
    // Each explicit start resets the backoff, so retries begin again at the first pause.
    mListenRetryTimer.stop();
    mListenRetryMs = kFirstListenRetryMs;
    if (listen())
        return true;
    qDebug() << "Unable to start listener for command interface connections (" << socketErrorOf(mListener.error())
             << ")";
    qWarning().noquote().nospace() << "Listening on " << kServerName << " failed (" << mListener.failure()
                                   << "); trying again with pauses growing to " << kMaxListenRetryMs << " ms";
    // Retries run through handleListenRetry; startListening itself reports only this first
    // attempt.
    mListenRetryTimer.start(mListenRetryMs);
    return false;
}

bool commandInterfaceAcceptor::listen()
{
    // The previous notifier is dropped before every attempt, so after a failed attempt mNotifier
    // is null, which handleAcceptPauseOver checks.
    delete mNotifier;
    mNotifier = nullptr;
    if (!mListener.listen(QLatin1String(kServerName), mAccess == access::group ? mGroup : gid_t(-1), socketMode()))
        return false;
    // Each readiness of the listening descriptor runs handleNewConnection.
    mNotifier = new QSocketNotifier(mListener.descriptor(), QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &commandInterfaceAcceptor::handleNewConnection);
    qDebug() << "Started listener for command interface connections";
    return true;
}

void commandInterfaceAcceptor::handleListenRetry()
{
    // A stop cancels retries for good; a successful listen ends them.
    if (mIsStopping || listen())
        return;
    // The pauses run 250, 500, 1000, 2000, 4000 and 8000 ms, then stay at 8000.
    mListenRetryMs = std::min(2 * mListenRetryMs, kMaxListenRetryMs);
    mListenRetryTimer.start(mListenRetryMs);
}

mode_t commandInterfaceAcceptor::socketMode() const
{
    // rootOnly, like any value the switch does not name, ends at 0600.
    switch (mAccess) {
    case access::everyone:
        return kEveryoneMode;
    case access::group:
        return kGroupMode;
    case access::rootOnly:
        break;
    }
    return kRootOnlyMode;
}

void commandInterfaceAcceptor::handleNewConnection()
{
    // Wake-ups during a stop, or while nothing is listening, are ignored.
    if (mIsStopping || !mListener.isListening())
        return;
    // Only accepted connections count toward the batch; EINTR and ECONNABORTED retry without
    // counting. Connections left after 32 keep the descriptor readable, so the notifier fires
    // again on a later pass of the event loop.
    for (int accepted = 0; accepted < kAcceptsPerWakeUp;) {
        const int descriptor = mListener.accept();
        if (descriptor >= 0) {
            // A success ends a failing run, so the next failure is logged again.
            mAcceptFailing = false;
            takeUp(descriptor);
            ++accepted;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        // An empty queue is the normal end of a batch and also ends a failing run.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            mAcceptFailing = false;
        else
            pauseAccepting(errno);
        return;
    }
}

// The connection waits in the kernel's queue meanwhile; the socket file and
// every other connection stay as they are.
void commandInterfaceAcceptor::pauseAccepting(int error)
{
    // The pending connection keeps the descriptor readable, so the notifier must be off or it
    // would wake at once again.
    mNotifier->setEnabled(false);
    mAcceptPauseTimer.start();
    // Only the first pause of a failing run is logged.
    if (mAcceptFailing)
        return;
    mAcceptFailing = true;
    qWarning().noquote().nospace() << "Unable to accept command interface connections (" << std::strerror(error)
                                   << "), pausing " << kAcceptPauseMs << " ms at a time until it works again";
}

void commandInterfaceAcceptor::handleAcceptPauseOver()
{
    // A stop, or a later listen that failed and left no notifier, keeps accepting off.
    if (!mIsStopping && mNotifier)
        mNotifier->setEnabled(true);
}

void commandInterfaceAcceptor::takeUp(int descriptor)
{
    // Credentials are read from the bare descriptor, so a refused peer costs only a close and
    // never a Qt object.
    const peerCredentials peer = peerCredentials::of(descriptor);
    const QString refusal = refusalOf(peer);
    if (!refusal.isEmpty()) {
        ::close(descriptor);
        logRefusal(peer, refusal);
        return;
    }
    // The socket starts with no parent; the instance's constructor makes itself its parent.
    auto *socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug() << "Unable to take up command interface connection (" << socket->error() << ")";
        ::close(descriptor);
        delete socket;
        return;
    }
    qDebug() << "Accepted new command interface connection";
    // On allocation failure the socket is freed through deleteLater, which ends the connection.
    auto *instance = new (std::nothrow) commandInterfaceInstance(socket, this);
    if (!instance) {
        qCritical() << "Unable to accept new command interface connection, memory allocation failed";
        socket->deleteLater();
        return;
    }
    // The counts rise only once an instance exists, and release lowers them again when that
    // instance is destroyed.
    ++mConnectionCount;
    ++mConnectionsPerUid[peer.uid];
    // The uid is copied into the lambda because peer is gone once takeUp returns.
    const uid_t uid = peer.uid;
    // Slots run in connection order, so the counts are released before instanceFinished checks for
    // a finished stop.
    connect(instance, &QObject::destroyed, this, [this, uid] { release(uid); });
    connect(instance, &QObject::destroyed, this, &commandInterfaceAcceptor::instanceFinished);
}

// Why the peer may not have this connection, or empty when it may.
QString commandInterfaceAcceptor::refusalOf(const peerCredentials &peer) const
{
    // The checks run in order: readable credentials, access, the per-uid cap, and then the total.
    if (!peer.valid)
        return QStringLiteral("its credentials cannot be read");
    if (mAccess == access::rootOnly && !peer.isRoot())
        return QStringLiteral("only root may connect");
    if (mAccess == access::group && !peer.isRoot() && !peer.isMemberOf(mGroup))
        return QStringLiteral("neither root nor a member of group \"%1\"").arg(mGroupName);
    const int held = mConnectionsPerUid.value(peer.uid);
    if (held >= mMaxConnectionsPerUid)
        return QStringLiteral("uid %1 holds %2 connections already").arg(peer.uid).arg(held);
    // Non-root peers stop short of the total by the per-uid cap. With 256 and 32, others are
    // refused from 224 open connections on, while root gets in up to 256.
    const int room = peer.isRoot() ? mMaxConnections : mMaxConnections - mMaxConnectionsPerUid;
    if (mConnectionCount >= room)
        return QStringLiteral("%1 connections are open already").arg(mConnectionCount);
    return {};
}

void commandInterfaceAcceptor::logRefusal(const peerCredentials &peer, const QString &reason)
{
    // A window opens at the first refusal after the last one ended, and its line count restarts.
    if (!mRefusalWindow.isActive()) {
        mRefusalWindow.start();
        mRefusalsLogged = 0;
    }
    // With 20 lines per 1000 ms window, the 21st refusal onward is only counted.
    if (mRefusalsLogged >= kRefusalLinesPerWindow) {
        ++mRefusalsNotLogged;
        return;
    }
    ++mRefusalsLogged;
    if (peer.valid)
        qWarning().noquote().nospace() << "Closed command interface connection of uid " << peer.uid << ", pid "
                                       << peer.pid << ": " << reason;
    else
        qWarning().noquote().nospace() << "Closed command interface connection of an unknown peer: " << reason;
}

void commandInterfaceAcceptor::handleRefusalWindowEnd()
{
    if (mRefusalsNotLogged > 0)
        qWarning().noquote().nospace() << "Closed " << mRefusalsNotLogged
                                       << " more command interface connections, not logged one by one";
    mRefusalsNotLogged = 0;
}

void commandInterfaceAcceptor::release(uid_t uid)
{
    --mConnectionCount;
    auto held = mConnectionsPerUid.find(uid);
    // An entry is erased when it reaches zero, so the hash holds only uids that still have
    // connections.
    if (held != mConnectionsPerUid.end() && --held.value() <= 0)
        mConnectionsPerUid.erase(held);
}

// Runs from the dying connection's destroyed signal. The connection is still
// a child then, but no longer a commandInterfaceInstance (its own destructor
// has run), so findChildren no longer counts it.
void commandInterfaceAcceptor::instanceFinished()
{
    // At that moment the dying connection no longer counts, so an empty result means it was the
    // last.
    if (mIsStopping && findChildren<commandInterfaceInstance *>().isEmpty())
        emit stopped();
}

void commandInterfaceAcceptor::stop()
{
    // Set first, so the handlers for new connections, listen retries and accept pauses cannot turn
    // accepting back on.
    mIsStopping = true;
    mListenRetryTimer.stop();
    if (mNotifier)
        mNotifier->setEnabled(false);
    const QList<commandInterfaceInstance *> instances = findChildren<commandInterfaceInstance *>();
    // With no connections left, stopped is emitted immediately, inside stop itself.
    if (instances.isEmpty()) {
        emit stopped();
        return;
    }
    // Each deletion fires destroyed, which runs release and instanceFinished; the last one emits
    // stopped.
    for (commandInterfaceInstance *instance : instances)
        instance->deleteLater();
}
