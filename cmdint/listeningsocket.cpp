#include "listeningsocket.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kSocketFileName[] = "/s";

// A fresh directory next to the name, made with mkdtemp and so only root's;
// whatever is still inside when the guard goes is a socket that was not
// published: it is removed together with the directory.
class privateDirectory
{
public:
    explicit privateDirectory(const QByteArray &name) : mPath(name + ".XXXXXX")
    {
        if (!::mkdtemp(mPath.data()))
            mPath.clear();
    }
    ~privateDirectory()
    {
        if (mPath.isEmpty())
            return;
        ::unlink(socketPath().constData());
        ::rmdir(mPath.constData());
    }
    privateDirectory(const privateDirectory &) = delete;
    privateDirectory &operator=(const privateDirectory &) = delete;

    bool isValid() const { return !mPath.isEmpty(); }
    QByteArray socketPath() const { return mPath + kSocketFileName; }

private:
    QByteArray mPath;
};

// Tries to publish the socket this often before the listen counts as failed.
constexpr int kPublishAttempts = 8;

// Moves the directory at name to a fresh name beside it (an empty directory
// of root's that rename() replaces), so that its owner's files stay as they
// are and nothing in it is ever opened or followed.
bool moveDirectoryAside(const QByteArray &name)
{
    struct stat status = {};
    if (::lstat(name.constData(), &status) != 0)
        return false;
    QByteArray aside = name + ".moved.XXXXXX";
    if (!::mkdtemp(aside.data()))
        return false;
    if (::rename(name.constData(), aside.constData()) != 0) {
        const int error = errno;
        ::rmdir(aside.constData());
        errno = error;
        return false;
    }
    qWarning().noquote().nospace() << "A directory of uid " << status.st_uid << " held the command interface socket name "
                                   << name << "; moved it to " << aside;
    return true;
}

} // namespace

listeningSocket::~listeningSocket()
{
    close();
}

bool listeningSocket::listen(const QString &path, gid_t group, mode_t mode)
{
    close();
    mError = 0;
    mFailure.clear();
    mPath = QFile::encodeName(path);
    const privateDirectory directory(mPath);
    if (!directory.isValid())
        return fail("mkdtemp");
    const bool listening = bindPrivately(directory.socketPath(), group, mode) && publish(directory.socketPath());
    if (!listening) {
        ::close(mDescriptor);
        mDescriptor = -1;
        mInode = 0;
    }
    return listening;
}

void listeningSocket::close()
{
    if (mDescriptor < 0)
        return;
    ::close(mDescriptor);
    mDescriptor = -1;
    struct stat status = {};
    if (::lstat(mPath.constData(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == mDevice
        && status.st_ino == mInode)
        ::unlink(mPath.constData());
    mInode = 0;
}

int listeningSocket::accept()
{
    return ::accept4(mDescriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool listeningSocket::fail(const char *step)
{
    mError = errno;
    mFailure = QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(mError)));
    return false;
}

// Nobody but root can reach the socket inside the private directory, so it
// gets its group and mode before anyone can see it, and listens before it
// is published: a client never meets it half made.
bool listeningSocket::bindPrivately(const QByteArray &socketPath, gid_t group, mode_t mode)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(socketPath.size()) >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return fail("bind");
    }
    std::memcpy(address.sun_path, socketPath.constData(), size_t(socketPath.size()));
    mDescriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mDescriptor < 0)
        return fail("socket");
    if (::bind(mDescriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return fail("bind");
    if (::lchown(socketPath.constData(), uid_t(-1), group) != 0)
        return fail("chown");
    if (::chmod(socketPath.constData(), mode) != 0)
        return fail("chmod");
    struct stat status = {};
    if (::lstat(socketPath.constData(), &status) != 0)
        return fail("stat");
    mDevice = status.st_dev;
    mInode = status.st_ino;
    if (::listen(mDescriptor, SOMAXCONN) != 0)
        return fail("listen");
    return true;
}

// rename() replaces whatever non-directory holds the name in one step. A
// directory cannot be replaced so: it is renamed aside first, within the
// same directory (which needs no write access to the directory itself, so
// it works without any capability beyond root's ownership of /tmp). Someone
// who keeps making it again can only win the few microseconds between the
// two renames, and only a few times in a row.
bool listeningSocket::publish(const QByteArray &socketPath)
{
    for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
        if (::rename(socketPath.constData(), mPath.constData()) == 0)
            return true;
        if (errno != EISDIR || !moveDirectoryAside(mPath))
            return fail("rename");
    }
    errno = EISDIR;
    return fail("rename");
}
