/*
 * Keeps the list of system changes in a JSON file and reads it back. Each add, forget or clear
 * edits the in-memory list and then write() rewrites the whole file: a non-empty list becomes one
 * compact object {"changes":[...]} written to a temporary file, synced and renamed over the
 * target, while an empty list removes the file. read() parses the file without touching memory and
 * checks each entry with fromJson and invalidField, so a damaged entry lands in skipped instead of
 * being acted on. Changes are matched by an identity string that leaves out the metric.
 */
#include "staterecord.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kDirectory[] = "/run/orbisclient";
const char kTemporarySuffix[] = ".tmp";
// Only root changes the system, so only root may say what to take back.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
// Far above what the largest configurations of many tunnels record.
constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;
// What every NetworkManager connection of the service is called.
const char kConnectionPrefix[] = "Orbis VPN Tunnel (";

// kindName indexes this array by enum value and kindFromName scans it up to UnreachableRoute, so
// the names must stay in the order of cChange::Kind, one per kind.
const char *const kKindNames[] = {"route", "resolver-record", "connection", "connection-route",
                                     "unreachable-route"};

QString kindName(stateRecord::cChange::Kind kind)
{
    return QString::fromLatin1(kKindNames[kind]);
}

bool kindFromName(const QString &name, stateRecord::cChange::Kind &kind)
{
    // A name that matches no entry returns false and leaves kind as it was.
    for (int index = 0; index <= stateRecord::cChange::UnreachableRoute; ++index) {
        if (name == QLatin1String(kKindNames[index])) {
            kind = stateRecord::cChange::Kind(index);
            return true;
        }
    }
    return false;
}

QString errnoText()
{
    return QString::fromLocal8Bit(strerror(errno));
}

// What the kernel takes as an interface name, and what no tool can read as
// an option.
bool isInterfaceName(const QString &name)
{
    // The kernel limits interface names to 15 bytes plus the terminator; "tun0" passes, while
    // "-x", "eth0:1" or "a/b" fail.
    const QByteArray bytes = name.toLocal8Bit();
    if (bytes.isEmpty() || bytes.size() > 15 || bytes.startsWith('-') || bytes == "." || bytes == "..")
        return false;
    for (const char c : bytes) {
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

bool isAddress(const QString &text)
{
    // QHostAddress accepts IPv4 and IPv6 text; a leading '-' is refused so the value cannot reach
    // a tool as an option.
    return !text.startsWith(QLatin1Char('-')) && !QHostAddress(text).isNull();
}

// "<address>/<netmask>" or "<address>/<prefix length>".
bool isDestination(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2 || !isAddress(parts.at(0)))
        return false;
    bool isNumber = false;
    const int prefixLength = parts.at(1).toInt(&isNumber);
    return (isNumber && prefixLength >= 0 && prefixLength <= 128) || isAddress(parts.at(1));
}

// The reason a read change cannot be taken back, or an empty text.
QString invalidField(const stateRecord::cChange &change)
{
    using Change = stateRecord::cChange;
    // Each kind checks only the fields its own removal command uses.
    switch (change.kind) {
    case Change::Route:
        if (!isDestination(change.destination))
            return QStringLiteral("bad destination");
        if (!isAddress(change.gateway))
            return QStringLiteral("bad gateway");
        if (!isInterfaceName(change.device))
            return QStringLiteral("bad device");
        return QString();
    case Change::ResolverRecord:
        return isInterfaceName(change.device) ? QString() : QStringLiteral("bad device");
    case Change::Connection:
        // Only connections carrying the service's prefix are accepted, so the record can name
        // nothing else for deletion.
        return change.connection.startsWith(QLatin1String(kConnectionPrefix)) ? QString()
                                                                               : QStringLiteral("not a tunnel connection");
    case Change::ConnectionRoute:
        if (change.connection.isEmpty() || change.connection.startsWith(QLatin1Char('-')))
            return QStringLiteral("bad connection");
        if (!isInterfaceName(change.device))
            return QStringLiteral("bad device");
        return change.route.isEmpty() ? QStringLiteral("bad route") : QString();
    case Change::UnreachableRoute:
        return isDestination(change.destination) ? QString() : QStringLiteral("bad destination");
    }
    // Reached only for a kind value outside the enum.
    return QStringLiteral("unknown kind");
}

bool hasMetric(stateRecord::cChange::Kind kind)
{
    return kind == stateRecord::cChange::Route || kind == stateRecord::cChange::UnreachableRoute;
}

// An empty field is left out; fromJson reads a missing key as an empty string, so the round trip
// keeps it.
void insertIfSet(QJsonObject &object, const char *key, const QString &value)
{
    if (!value.isEmpty())
        object.insert(QLatin1String(key), value);
}

QJsonObject toJson(const stateRecord::cChange &change)
{
    QJsonObject object{{QStringLiteral("kind"), kindName(change.kind)}};
    insertIfSet(object, "owner", change.owner);
    insertIfSet(object, "destination", change.destination);
    insertIfSet(object, "gateway", change.gateway);
    insertIfSet(object, "device", change.device);
    insertIfSet(object, "connection", change.connection);
    insertIfSet(object, "route", change.route);
    // Other kinds write no metric, and fromJson sets theirs to 0.
    if (hasMetric(change.kind))
        object.insert(QStringLiteral("metric"), int(change.metric));
    return object;
}

// False with the reason for an entry that is no valid change.
bool fromJson(const QJsonValue &value, stateRecord::cChange &change, QString &reason)
{
    const QJsonObject object = value.toObject();
    if (!kindFromName(object.value(QStringLiteral("kind")).toString(), change.kind)) {
        reason = QStringLiteral("unknown kind");
        return false;
    }
    change.owner = object.value(QStringLiteral("owner")).toString();
    change.destination = object.value(QStringLiteral("destination")).toString();
    change.gateway = object.value(QStringLiteral("gateway")).toString();
    change.device = object.value(QStringLiteral("device")).toString();
    change.connection = object.value(QStringLiteral("connection")).toString();
    change.route = object.value(QStringLiteral("route")).toString();
    // A missing or non-integer metric reads as -1, which the range check refuses for the kinds
    // with a metric: 470 passes, 70000 gives "bad metric".
    const int metric = object.value(QStringLiteral("metric")).toInt(-1);
    const bool withMetric = hasMetric(change.kind);
    if (withMetric && (metric < 0 || metric > 0xffff)) {
        reason = QStringLiteral("bad metric");
        return false;
    }
    change.metric = withMetric ? static_cast<unsigned short>(metric) : 0;
    reason = invalidField(change);
    return reason.isEmpty();
}

// A key that is equal for changes that are the same (sameAs).
QString identity(const stateRecord::cChange &change)
{
    // The metric is left out, so the same route with metric 100 and with metric 200 gives one key;
    // the newline separator keeps neighbouring fields from running together.
    return QStringList{kindName(change.kind), change.owner, change.destination, change.gateway, change.device,
                       change.connection, change.route}
        .join(QLatin1Char('\n'));
}

bool makeDirectory(const QByteArray &directory)
{
    // Only the last path component is created; an existing directory is accepted as it is, without
    // changing its mode.
    if (::mkdir(directory.constData(), kDirectoryMode) == 0) {
        // The mode given to mkdir passes through the file-creation mask.
        ::chmod(directory.constData(), kDirectoryMode);
        return true;
    }
    return errno == EEXIST;
}

bool writeAll(int fd, const QByteArray &data)
{
    qint64 written = 0;
    while (written < data.size()) {
        // A write interrupted by a signal is retried; a zero-byte write counts as failure so the
        // loop cannot spin forever.
        const ssize_t result = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += result;
    }
    return true;
}

// Writes under the temporary name, then renames it over the file, so that the
// file always holds one whole list.
bool replaceFile(const QString &path, const QByteArray &data, QString &reason)
{
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + kTemporarySuffix;
    const QByteArray directory = QFile::encodeName(QFileInfo(path).path());
    if (!makeDirectory(directory)) {
        reason = QStringLiteral("cannot create ") + QFile::decodeName(directory) + QStringLiteral(": ") + errnoText();
        return false;
    }
    // O_NOFOLLOW keeps a symbolic link at the temporary path from being followed, and O_TRUNC
    // drops what an earlier interrupted write left there.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    if (fd < 0) {
        reason = errnoText();
        return false;
    }
    // fchmod sets the mode whatever the file-creation mask was; fsync puts the data on disk before
    // the rename makes it the live file.
    const bool written = ::fchmod(fd, kFileMode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    if (!written)
        reason = errnoText();
    // A failing close replaces the reason only when writing had succeeded, so the first error is
    // the one reported.
    if (::close(fd) != 0 && written) {
        reason = errnoText();
        ::unlink(temporary.constData());
        return false;
    }
    if (!written) {
        ::unlink(temporary.constData());
        return false;
    }
    // Within one directory the rename swaps the file in a single step, so a reader sees the old
    // list or the new one.
    if (::rename(temporary.constData(), target.constData()) != 0) {
        reason = errnoText();
        ::unlink(temporary.constData());
        return false;
    }
    return true;
}

bool removeFile(const QString &path, QString &reason)
{
    // A file that is already absent already means an empty list.
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    reason = errnoText();
    return false;
}

} // namespace

bool stateRecord::cChange::sameAs(const cChange &other) const
{
    return identity(*this) == identity(other);
}

QString stateRecord::cChange::description() const
{
    switch (kind) {
    case Route:
        return QStringLiteral("route %1 via %2 dev %3 metric %4").arg(destination, gateway, device).arg(metric);
    case ResolverRecord:
        return QStringLiteral("resolver record of %1").arg(device);
    case Connection:
        return QStringLiteral("NetworkManager connection (%1)").arg(connection);
    case ConnectionRoute:
        return QStringLiteral("route %1 of NetworkManager connection (%2) on %3").arg(route, connection, device);
    case UnreachableRoute:
        return QStringLiteral("IPv6 route unreachable %1 metric %2").arg(destination).arg(metric);
    }
    return QString();
}

stateRecord::stateRecord(const QString &path) : mPath(path)
{
}

// An executable named vpnd, for example, gives /run/orbisclient/vpnd.state.
QString stateRecord::processRecordPath()
{
    // Named after the executable like the pid file, so that differently
    // named installations keep apart.
    const QString executable = QFileInfo(QCoreApplication::arguments().value(0)).fileName();
    return QLatin1String(kDirectory) + QLatin1Char('/') + executable + QStringLiteral(".state");
}

stateRecord &stateRecord::processRecord()
{
    // Built on the first call, with the path of that moment; every later call returns the same
    // object.
    static stateRecord record(processRecordPath());
    return record;
}

bool stateRecord::add(const QList<cChange> &changes)
{
    // Nothing to add writes nothing and still reports success.
    if (changes.isEmpty())
        return true;
    mChanges += changes;
    return write();
}

bool stateRecord::forget(const QList<cChange> &changes)
{
    if (changes.isEmpty())
        return true;
    // Counts each identity so that every given change takes away at most one recorded match, the
    // earliest first: recorded A, A, B and forget A leave A, B.
    QHash<QString, int> toForget;
    for (const cChange &change : changes)
        ++toForget[identity(change)];
    QList<cChange> kept;
    for (const cChange &change : qAsConst(mChanges)) {
        const auto found = toForget.find(identity(change));
        if (found != toForget.end() && found.value() > 0)
            --found.value();
        else
            kept.append(change);
    }
    // When nothing matched, the file is left as it was.
    if (kept.size() == mChanges.size())
        return true;
    mChanges = kept;
    return write();
}

bool stateRecord::clear()
{
    mChanges.clear();
    return write();
}

bool stateRecord::write()
{
    QString reason;
    bool written;
    // With an empty list the file is removed, so its absence means nothing to take back.
    if (mChanges.isEmpty()) {
        written = removeFile(mPath, reason);
    } else {
        QJsonArray list;
        for (const cChange &change : qAsConst(mChanges))
            list.append(toJson(change));
        const QJsonDocument document(QJsonObject{{QStringLiteral("changes"), list}});
        written = replaceFile(mPath, document.toJson(QJsonDocument::Compact) + '\n', reason);
    }
    // Logs only the first failure of an episode; a successful write clears mWriteFailing, so a
    // later failure is logged again.
    if (!written && !mWriteFailing)
        qCritical().noquote().nospace() << "Unable to write state file " << mPath << " (" << reason
                                        << "); what is changed now stays in place if the service is killed";
    mWriteFailing = !written;
    return written;
}

stateRecord::ReadResult stateRecord::read(QList<cChange> &changes, QString &reason, QStringList &skipped) const
{
    QFile file(mPath);
    // A missing file is reported as Missing, apart from Unusable, since it is the normal state
    // after a clean run.
    if (!file.exists())
        return Missing;
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
        return Unusable;
    }
    // The size is checked before reading, and the read is capped at the same limit.
    if (file.size() > kMaxFileSize) {
        reason = QStringLiteral("larger than %1 bytes").arg(kMaxFileSize);
        return Unusable;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(kMaxFileSize), &error);
    // On a parse failure document.object() is empty, so reading list first is harmless; the error
    // decides just below.
    const QJsonValue list = document.object().value(QStringLiteral("changes"));
    if (error.error != QJsonParseError::NoError) {
        reason = error.errorString();
        return Unusable;
    }
    if (!list.isArray()) {
        reason = QStringLiteral("no list of changes");
        return Unusable;
    }
    // Valid entries are appended to the caller's list, which is not cleared first.
    for (const QJsonValue &value : list.toArray()) {
        cChange change;
        QString invalid;
        if (fromJson(value, change, invalid))
            changes.append(change);
        else
            skipped.append(invalid + QStringLiteral(": ")
                           + QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    }
    return Read;
}
